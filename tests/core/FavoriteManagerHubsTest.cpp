/*
 * Checks how the favourite hub list keeps its entries apart and in step with running hubs, share
 * profiles and the file. The fixture holds an environment with the managers and a listener that
 * records events as text, so a test changes the list or the client registry, then compares entry
 * states, recorded events and the dirty flag. Hubs are created in the registry but not connected
 * here; a connection is imitated by firing the registry's event by hand. Tests that count events
 * or look at the dirty flag first clear the record or save, so that setting up does not count. The
 * last test uses an entry alone, without the fixture.
 */
#include <torvane/Client.h>
#include <torvane/FavoriteManager.h>
#include <torvane/SimpleXML.h>

#include <gtest/gtest.h>

#include "support/FavoritesEnvironment.h"
#include "support/RunTogether.h"

#include <atomic>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Turns events into strings in the order they arrive, so one vector comparison checks kind,
// address, order and count together. The address is read when the event comes, so a later change
// of the entry does not alter what was recorded.
class FavoriteEvents : public FavoriteManagerListener {
public:
    std::vector<std::string> seen;

    void on(FavoriteHubAdded, const FavoriteHubEntryPtr& e) noexcept override { seen.push_back("added " + e->getServer()); }
    void on(FavoriteHubRemoved, const FavoriteHubEntryPtr& e) noexcept override {
        seen.push_back("removed " + e->getServer());
    }
    void on(FavoriteHubUpdated, const FavoriteHubEntryPtr& e) noexcept override {
        seen.push_back("updated " + e->getServer());
    }
    void on(FavoriteHubsUpdated) noexcept override { seen.push_back("hubs updated"); }
};

// The entry is not yet in the list: each test decides when, and whether, to add it. Auto-connect
// is set explicitly and is off unless asked for.
FavoriteHubEntryPtr makeEntry(const std::string& server, bool autoConnect = false) {
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer(server);
    entry->setAutoConnect(autoConnect);
    return entry;
}

class FavoriteManagerHubsTest : public ::testing::Test {
protected:
    // Registered before the test body runs, so the record also holds the events of a test's own
    // preparations.
    FavoriteManagerHubsTest() { favorites().addListener(&events); }
    ~FavoriteManagerHubsTest() override { favorites().removeListener(&events); }

    static FavoriteManager& favorites() { return test::FavoritesEnvironment::favorites(); }
    static ClientManager& registry() { return test::FavoritesEnvironment::registry(); }

    // Keeps the manager's own order, so comparing with a literal list checks the order of the
    // entries as well as their presence.
    std::vector<std::string> servers() const {
        std::vector<std::string> result;
        for (const auto& entry : favorites().getFavoriteHubs())
            result.push_back(entry->getServer());
        return result;
    }

    // Declared before the listener and so destroyed after it. The fixture's destructor body runs
    // before either goes, which lets it still reach the manager to unregister.
    test::FavoritesEnvironment env;
    FavoriteEvents events;
};

TEST_F(FavoriteManagerHubsTest, AUrlDifferingOnlyInCaseIsRefusedSilently) {
    ASSERT_TRUE(favorites().addFavoriteHub(makeEntry("adc://hub.example:1511")));
    EXPECT_TRUE(favorites().isDirty());
    // Drops the event of the first addition: the refused one has to leave the record empty.
    events.seen.clear();

    EXPECT_FALSE(favorites().addFavoriteHub(makeEntry("ADC://HUB.example:1511")));
    EXPECT_TRUE(events.seen.empty());
    // The spelling added first stays; the refused one does not overwrite it.
    EXPECT_EQ(servers(), std::vector<std::string>{"adc://hub.example:1511"});
    // Nothing is normalised: another spelling of the same place is another hub.
    EXPECT_TRUE(favorites().addFavoriteHub(makeEntry("adc://hub.example:1511/")));
}

TEST_F(FavoriteManagerHubsTest, UniquenessOfAUrlBeforeItIsChanged) {
    const auto held = makeEntry("adc://a.example");
    ASSERT_TRUE(favorites().addFavoriteHub(held));
    // The token names the entry about to take the address. With the holder's own token the match
    // is the entry itself, so changing only letter case is allowed; token + 1 stands for a
    // different entry and the same address is refused.
    const struct {
        std::string url;
        int token;
        bool unique;
    } cases[] = {
        {"adc://free.example", 0, true},
        {"adc://A.example", held->getToken(), true},
        {"adc://a.example", held->getToken() + 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(favorites().isUnique(c.url, c.token), c.unique) << c.url;
}

TEST_F(FavoriteManagerHubsTest, RemovingTheMiddleEntryKeepsTheOrderAndTokensAreDistinct) {
    const auto a = makeEntry("adc://a"), b = makeEntry("adc://b"), c = makeEntry("adc://c");
    // Equal tokens are drawn again on the way in.
    b->setToken(a->getToken());
    // Zero is not kept as a token either: the entry gets another one when it is added.
    c->setToken(0);
    for (const auto& entry : {a, b, c})
        ASSERT_TRUE(favorites().addFavoriteHub(entry));
    EXPECT_NE(a->getToken(), b->getToken());
    EXPECT_NE(c->getToken(), 0);

    // An unknown token is reported as false and takes nothing out, which the list of two entries
    // left after the next removal confirms.
    EXPECT_FALSE(favorites().removeFavoriteHub(-5));
    EXPECT_TRUE(favorites().removeFavoriteHub(b->getToken()));
    EXPECT_EQ(servers(), (std::vector<std::string>{"adc://a", "adc://c"}));
    EXPECT_EQ(events.seen.back(), "removed adc://b");
    // Both lookups must still work after an entry before this one is gone: by token, and by
    // address without regard to letter case.
    EXPECT_EQ(favorites().getFavoriteHubEntry(c->getToken()), c);
    EXPECT_EQ(favorites().getFavoriteHubEntry("ADC://C"), c);
    EXPECT_FALSE(favorites().getFavoriteHubEntry("adc://b"));
}

TEST_F(FavoriteManagerHubsTest, HubConnectionsDriveTheStateWithoutASave) {
    const auto entry = makeEntry("adc://hub.example:1511");
    ASSERT_TRUE(favorites().addFavoriteHub(entry));
    // Clears the dirty flag set by the addition, so the check at the end sees only what the
    // connection events do.
    favorites().save();
    events.seen.clear();

    const auto client = registry().createClient("adc://hub.example:1511");
    ASSERT_TRUE(client);
    // Creating the client is enough to show the entry as connecting; nothing has called connect.
    EXPECT_EQ(entry->getConnectState(), FavoriteHubEntry::CONNECTING);
    EXPECT_EQ(entry->getCurrentHubToken(), client->getClientId());
    registry().fire(ClientManagerListener::ClientConnected(), client);
    EXPECT_EQ(entry->getConnectState(), FavoriteHubEntry::CONNECTED);
    registry().removeClient(client);
    EXPECT_EQ(entry->getConnectState(), FavoriteHubEntry::DISCONNECTED);
    EXPECT_EQ(entry->getCurrentHubToken(), 0u);

    // One update each for the creation, the connection and the removal. The state is shown to
    // listeners but is nothing to save, so the list stays clean.
    EXPECT_EQ(events.seen, std::vector<std::string>(3, "updated adc://hub.example:1511"));
    EXPECT_FALSE(favorites().isDirty());
}

TEST_F(FavoriteManagerHubsTest, ARedirectBetweenFavouritesMovesTheConnectingState) {
    const auto from = makeEntry("adc://from"), to = makeEntry("adc://to");
    favorites().addFavoriteHub(from);
    favorites().addFavoriteHub(to);
    ASSERT_TRUE(registry().createClient("adc://from"));
    // The client moves to the new address, so the old entry must let go of it while the new one
    // takes it up.
    ASSERT_TRUE(registry().redirect("adc://from", "adc://to"));
    EXPECT_EQ(from->getConnectState(), FavoriteHubEntry::DISCONNECTED);
    EXPECT_EQ(to->getConnectState(), FavoriteHubEntry::CONNECTING);
}

// NMDC hubs move us to "host:port": a hub open under another spelling of an entry's address runs
// with that entry, so an edit or an addition of the entry shows the hub as its events do. An entry
// the hub does not take stays apart.
TEST_F(FavoriteManagerHubsTest, AnEntryOfAHubOpenUnderAnotherSpellingShowsItAfterAnEditOrAnAddition) {
    const auto entry = makeEntry("dchub://hub.example:411");
    ASSERT_TRUE(favorites().addFavoriteHub(entry));
    // The address has no scheme, unlike the entry's, yet the client is matched to the entry as
    // soon as it is created.
    const auto client = registry().createClient("hub.example:411");
    ASSERT_TRUE(client);
    ASSERT_EQ(entry->getConnectState(), FavoriteHubEntry::CONNECTING);

    // Reporting an edit works the state out again. A search by exact address alone would miss this
    // hub and show the entry as disconnected.
    favorites().onFavoriteHubUpdated(entry);
    EXPECT_EQ(entry->getConnectState(), FavoriteHubEntry::CONNECTING);
    EXPECT_EQ(entry->getCurrentHubToken(), client->getClientId());
    // Without a port the address means 411, the usual NMDC port, so this too is a spelling of the
    // running hub. It stays disconnected because that hub already runs with the first entry.
    const auto second = makeEntry("dchub://hub.example");
    ASSERT_TRUE(favorites().addFavoriteHub(second));
    EXPECT_EQ(second->getConnectState(), FavoriteHubEntry::DISCONNECTED) << "the hub has its entry";

    // Here the hub is open before any entry fits it, so the entry added afterwards takes it and
    // shows its client id.
    const auto other = registry().createClient("other.example:411");
    ASSERT_TRUE(other);
    const auto added = makeEntry("dchub://other.example");
    ASSERT_TRUE(favorites().addFavoriteHub(added));
    EXPECT_EQ(added->getConnectState(), FavoriteHubEntry::CONNECTING);
    EXPECT_EQ(added->getCurrentHubToken(), other->getClientId());

    registry().removeClient(client);
    EXPECT_EQ(entry->getConnectState(), FavoriteHubEntry::DISCONNECTED);
    registry().removeClient(other);
    EXPECT_EQ(added->getConnectState(), FavoriteHubEntry::DISCONNECTED);
}

// An entry spelled like the hub's address, added while the hub runs with one of another spelling,
// takes the hub from it: neither shows the hub open once it is gone.
TEST_F(FavoriteManagerHubsTest, AnEntryWhoseHubWentToAnEntrySpelledLikeItShowsItGoneWithTheHub) {
    const auto first = makeEntry("dchub://hub.example:411");
    ASSERT_TRUE(favorites().addFavoriteHub(first));
    const auto client = registry().createClient("hub.example:411");
    ASSERT_TRUE(client);
    ASSERT_EQ(first->getConnectState(), FavoriteHubEntry::CONNECTING);
    const auto spelled = makeEntry("hub.example:411");
    ASSERT_TRUE(favorites().addFavoriteHub(spelled));
    // From here a lookup by the client's address gives the new entry. Were only that entry updated
    // when the hub goes, the first would go on showing a hub that no longer exists.
    ASSERT_EQ(favorites().getFavoriteHubEntry(client->getHubUrl()), spelled);

    registry().removeClient(client);
    EXPECT_EQ(spelled->getConnectState(), FavoriteHubEntry::DISCONNECTED);
    EXPECT_EQ(first->getConnectState(), FavoriteHubEntry::DISCONNECTED);
    EXPECT_EQ(first->getCurrentHubToken(), 0u);
}

// Two API requests on one entry: one changes its address under the entries' lock, as the API does,
// while the other's change is reported. The report must read the address under that lock too.
TEST_F(FavoriteManagerHubsTest, AnUpdateReportedWhileAnotherRequestChangesTheAddressReadsItWhole) {
    // Long enough to live on the heap, so that a change frees what a reader may be reading.
    const std::string connected = "adc://connected.example:1511/" + std::string(64, 'c');
    const std::string other = "adc://other.example:1511/" + std::string(96, 'o');
    const auto entry = makeEntry(connected);
    ASSERT_TRUE(favorites().addFavoriteHub(entry));
    // An open hub at one of the two addresses gives each report something to look for, and a known
    // state to end in.
    ASSERT_TRUE(registry().createClient(connected));
    // It reads the address outside the lock.
    favorites().removeListener(&events);

    // Relaxed, so that the counting orders nothing between the threads.
    constexpr int rounds = 200;
    std::atomic<int> changes{0}, reports{0};
    // Both threads go on until each has done its 200 rounds, so the faster one keeps working
    // against the slower instead of leaving it to finish alone.
    const auto bothDone = [&] {
        return changes.load(std::memory_order_relaxed) >= rounds && reports.load(std::memory_order_relaxed) >= rounds;
    };
    std::atomic<int> turn{0};
    test::runTogether(2, [&] {
        // The atomic increment gives zero to exactly one caller, which becomes the changer; the
        // other one reports.
        const bool changer = turn++ == 0;
        for (int i = 0; !bothDone(); ++i) {
            if (changer) {
                // Taken anew in each round and released at its end, so reports can get in between
                // two changes. Even rounds set the other address, odd rounds the connected one.
                WLock l(favorites().getFavoriteHubsLock());
                entry->setServer(i % 2 == 0 ? other : connected);
                changes.fetch_add(1, std::memory_order_relaxed);
            } else {
                favorites().onFavoriteHubUpdated(entry);
                reports.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return true;
    });

    {
        // The loop may have stopped on either address. Putting back the connected one and
        // reporting it once more makes the final state certain.
        WLock l(favorites().getFavoriteHubsLock());
        entry->setServer(connected);
    }
    favorites().onFavoriteHubUpdated(entry);
    EXPECT_EQ(entry->getConnectState(), FavoriteHubEntry::CONNECTING);
}

TEST_F(FavoriteManagerHubsTest, ShareProfileEventsFollowTheEntries) {
    // Two entries use profile 2, one ADC and one NMDC, and a third uses profile 5, so each event
    // below should reach some entries and pass over others.
    const auto adc = makeEntry("adc://adc"), nmdc = makeEntry("dchub://nmdc"), other = makeEntry("dchub://other");
    adc->getInt(HubSettings::ShareProfile) = 2;
    nmdc->getInt(HubSettings::ShareProfile) = 2;
    other->getInt(HubSettings::ShareProfile) = 5;
    for (const auto& entry : {adc, nmdc, other})
        favorites().addFavoriteHub(entry);
    favorites().save();
    events.seen.clear();

    // The default moves from 2 to 3. The NMDC entry follows it, the ADC entry keeps its 2, and the
    // entry with 5 gets no update.
    ShareManager::getInstance()->fire(ShareManagerListener::DefaultProfileChanged(), 2, 3);
    EXPECT_EQ(adc->getInt(HubSettings::ShareProfile), 2);
    EXPECT_EQ(nmdc->getInt(HubSettings::ShareProfile), 3);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"updated dchub://nmdc", "hubs updated"}));

    events.seen.clear();
    ShareManager::getInstance()->fire(ShareManagerListener::ProfileRemoved(), 5);
    EXPECT_EQ(other->getInt(HubSettings::ShareProfile), HubSettings::INT_UNSET);
    // No entry uses profile 9, so no single entry is reported, but the event for the whole list
    // still comes. That is the second "hubs updated" in the record.
    ShareManager::getInstance()->fire(ShareManagerListener::ProfileRemoved(), 9);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"updated dchub://other", "hubs updated", "hubs updated"}));
    EXPECT_FALSE(favorites().isDirty());
}

TEST_F(FavoriteManagerHubsTest, GroupThenEntryOverlayTheGivenSettings) {
    env.config.write("Favorites.xml", SimpleXML::utf8Header +
                                          "<Favorites><Hubs><Group Name=\"g\" Nick=\"groupnick\" Email=\"g@x\"/>"
                                          "<Hub Server=\"adc://in\" Group=\"g\" Nick=\"own\"/>"
                                          "<Hub Server=\"adc://lost\" Group=\"missing\" Nick=\"own\"/>"
                                          "<Hub Server=\"adc://case\" Group=\"G\"/></Hubs></Favorites>");
    env.restart();
    // The given settings are the lowest layer, the group goes over them and the entry over both; a
    // value left unset above lets the one below through. For the first hub, the nick "own" beats
    // "groupnick", the email comes from the group, and the description stays "global".
    const auto merged = [](const std::string& url) {
        HubSettings settings;
        settings.getStr(HubSettings::Email) = "global@x";
        settings.getStr(HubSettings::UserDescription) = "global";
        favorites().mergeHubSettings(favorites().getFavoriteHubEntry(url), settings);
        return settings;
    };
    const auto in = merged("adc://in");
    EXPECT_EQ(in.getStr(HubSettings::Nick), "own");
    EXPECT_EQ(in.getStr(HubSettings::Email), "g@x");
    EXPECT_EQ(in.getStr(HubSettings::UserDescription), "global");
    EXPECT_EQ(merged("adc://lost").getStr(HubSettings::Email), "global@x");
    // Group names are exact in the group map, not in the listing by group.
    EXPECT_EQ(merged("adc://case").getStr(HubSettings::Email), "global@x");
    // The listing ignores letter case, so it counts both the entry in "g" and the one in "G".
    EXPECT_EQ(favorites().getFavoriteHubsByGroup("G").size(), 2u);
}

TEST_F(FavoriteManagerHubsTest, SwitchesFromTheHubGoIntoTheEntryAndOutlastARestart) {
    const auto entry = makeEntry("adc://hub");
    favorites().addFavoriteHub(entry);
    favorites().save();
    // An address without an entry is ignored: no favourite is made for it and nothing becomes
    // dirty.
    favorites().setHubSetting("adc://nofavourite", HubSettings::LogMainChat, true);
    EXPECT_FALSE(favorites().isDirty());
    favorites().setHubSetting("adc://HUB", HubSettings::LogMainChat, false);
    EXPECT_EQ(entry->getBool(HubSettings::LogMainChat), HubSettings::TRI_FALSE);

    // The test makes no save of its own after the switch, so the value has to reach the file
    // without one. The entry is then looked up again to read what was loaded.
    env.restart();
    const auto loaded = favorites().getFavoriteHubEntry("adc://hub");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getBool(HubSettings::LogMainChat), HubSettings::TRI_FALSE);
}

TEST_F(FavoriteManagerHubsTest, IncomingModeZeroOnAnyEntry) {
    EXPECT_FALSE(favorites().hasHubWithIncomingMode0());
    const auto entry = makeEntry("adc://hub");
    entry->getInt(HubSettings::IncomingConnections) = 1;
    favorites().addFavoriteHub(entry);
    EXPECT_FALSE(favorites().hasHubWithIncomingMode0());
    // Changed directly on the entry already in the list, without a report: the answer must come
    // from current values. A zero in the second field is enough, though the first is 1.
    entry->getInt(HubSettings::IncomingConnections6) = 0;
    EXPECT_TRUE(favorites().hasHubWithIncomingMode0());
}

} // namespace
} // namespace vesk

namespace vesk {
namespace {

TEST(FavoriteHubEntryTest, TheShareProfileTextFallsBackToTheDefaultProfile) {
    test::FavoritesEnvironment env;
    const auto profiles = ShareManager::getInstance()->getProfiles();
    // With two or more profiles the loop covers at least one that is not the default, so always
    // giving the default's name would fail.
    ASSERT_GE(profiles.size(), 2u);
    const int defaultToken = SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile);
    const auto defaultProfile = ShareManager::getInstance()->getShareProfile(defaultToken);
    ASSERT_TRUE(defaultProfile);

    FavoriteHubEntry entry;
    for (const auto& profile : profiles) {
        entry.getInt(HubSettings::ShareProfile) = profile->token;
        EXPECT_EQ(entry.getShareProfileText(), profile->getDisplayName());
    }
    // A token that is expected to match no profile, as when an entry's profile is gone: the text
    // names the default profile instead of staying empty.
    entry.getInt(HubSettings::ShareProfile) = 12345;
    EXPECT_EQ(entry.getShareProfileText(), defaultProfile->getDisplayName());
}

} // namespace
} // namespace vesk
