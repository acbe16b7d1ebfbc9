#include <torvane/AdcHub.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXMLReader.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/HubEvents.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"
#include "support/ScriptedNmdcHub.h"
#include "support/TestCertificates.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>

namespace vesk {
namespace {

// Hub clients of favourite hubs over a scripted hub: the entry's settings and password apply.
class FavoriteHubClientTest : public ::testing::Test {
protected:
    ~FavoriteHubClientTest() override { ClientManager::getInstance()->removeAllClients(); }

    static FavoriteManager& favorites() { return *FavoriteManager::getInstance(); }

    FavoriteHubEntryPtr addFavorite(bool autoConnect) {
        FavoriteHubEntryPtr entry(new FavoriteHubEntry());
        entry->setServer(hub.url());
        entry->setAutoConnect(autoConnect);
        entry->setPassword("stored");
        entry->getStr(HubSettings::Nick) = "favnick";
        EXPECT_TRUE(favorites().addFavoriteHub(entry));
        return entry;
    }

    bool sentOwnInfoWith(const std::string& field) const {
        const auto lines = hub.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("BINF ", 0) == 0 && line.find(" " + field) != std::string::npos;
        });
    }

    test::HubClientEnvironment env;
    test::ScopedInstances<FavoriteManager> instances;
    test::ScriptedAdcHub hub;
    test::HubEvents events;
};

TEST_F(FavoriteHubClientTest, TheEntrysNickAndPasswordLogIn) {
    const auto entry = addFavorite(false);
    test::ScriptedAdcHub::Login login;
    login.password = "stored";
    hub.login(login);
    const auto client = env.connectClient(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_TRUE(sentOwnInfoWith("NIfavnick"));
    EXPECT_TRUE(events.waitFor(events.statuses, "Stored password sent..."));
    EXPECT_EQ(client->getFavToken(), entry->getToken());

    // A switch changed on the hub goes into its entry.
    client->setHubSetting(HubSettings::ShowJoins, HubSettings::TRI_TRUE);
    EXPECT_EQ(entry->getBool(HubSettings::ShowJoins), HubSettings::TRI_TRUE);
    EXPECT_FALSE(client->saveFavorite());
}

TEST_F(FavoriteHubClientTest, AHubThatDropsShowsItsEntryConnectingAgain) {
    const auto entry = addFavorite(false);
    test::ScriptedAdcHub::Login login;
    login.password = "stored";
    hub.login(login).disconnect();
    const auto client = env.connectClient(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(test::eventually([&] { return client->getConnectState() == Client::STATE_DISCONNECTED; }));

    // The hub stays open and waits to reconnect.
    EXPECT_TRUE(test::eventually([&] { return entry->getConnectState() == FavoriteHubEntry::CONNECTING; }))
        << "the entry still shows " << entry->getConnectState();
    EXPECT_EQ(entry->getCurrentHubToken(), client->getClientId());
}

TEST_F(FavoriteHubClientTest, AutoConnectLogsInOnlyTheMissingHubs) {
    addFavorite(true);
    FavoriteHubEntryPtr off(new FavoriteHubEntry());
    off->setServer("adc://127.0.0.1:1");
    off->setAutoConnect(false);
    favorites().addFavoriteHub(off);
    test::ScriptedAdcHub::Login login;
    login.password = "stored";
    hub.login(login);

    favorites().autoConnect();
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_TRUE(sentOwnInfoWith("NIfavnick"));
    EXPECT_EQ(ClientManager::getInstance()->getClients().size(), 1u);
    // Already connected: nothing more is made.
    favorites().autoConnect();
    EXPECT_EQ(ClientManager::getInstance()->getClients().size(), 1u);
    EXPECT_TRUE(hub.waitForConnections(1));
}

// A password corrected in the entry changes no other setting: the next connect must still take it,
// also after the hub refused the old one and it was dropped.
TEST_F(FavoriteHubClientTest, APasswordChangedInTheEntryIsTakenAtTheNextConnect) {
    const auto entry = addFavorite(false);
    const auto client = ClientManager::getInstance()->createClient(hub.url());
    ASSERT_TRUE(client);
    // As each connect begins.
    client->reloadSettings(true);
    ASSERT_EQ(client->getPassword(), "stored");

    client->setPassword({});
    {
        WLock l(favorites().getFavoriteHubsLock());
        entry->setPassword("corrected");
    }
    favorites().onFavoriteHubUpdated(entry);
    client->reloadSettings(true);
    EXPECT_EQ(client->getPassword(), "corrected");

    // Refused too: not sent again at every reconnect until the entry's changes.
    client->setPassword({});
    client->reloadSettings(true);
    EXPECT_EQ(client->getPassword(), "");
}

// Stands for another creator's listener (the daemon connects every hub made while it runs) that gets
// to the new hub before the favourites do, and whose connection reaches the hub. It connects from a
// thread of its own, as the daemon does: connecting inside the event would fire the hub's events
// while the registry's are held.
class ConnectsNewHubs : public ClientManagerListener {
public:
    explicit ConnectsNewHubs(test::ScriptedAdcHub& hub) : hub(hub) { ClientManager::getInstance()->addListener(this); }
    ~ConnectsNewHubs() override { ClientManager::getInstance()->removeListener(this); }
    void on(ClientCreated, const ClientPtr& client) noexcept override {
        std::thread connecting([client] {
            if (client->getConnectState() == Client::STATE_DISCONNECTED)
                client->connect();
        });
        connecting.join();
        reached = hub.waitForConnections(1);
    }

    bool reached = false;

private:
    test::ScriptedAdcHub& hub;
};

TEST_F(FavoriteHubClientTest, AutoConnectLeavesAHubThatAnotherListenerConnectedAlready) {
    addFavorite(true);
    test::ScriptedAdcHub::Login login;
    login.password = "stored";
    hub.login(login);
    {
        ConnectsNewHubs other(hub);
        favorites().autoConnect();
        ASSERT_TRUE(other.reached);
    }
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_FALSE(hub.waitForConnections(2, std::chrono::milliseconds(300)));
}

// A hub names and describes itself: a text the favourites file could not take back would fail every
// later save. An overlong name is not taken at all; the description is cut for the file.
TEST_F(FavoriteHubClientTest, AHubSavedAsFavouriteWithAnOverlongNameIsStillSaved) {
    test::ScriptedAdcHub::Login login;
    login.hubName = std::string(SimpleXMLReader::MAX_ATTRIBUTE_SIZE + 10, 'h');
    hub.login(login);
    const auto client = env.connectClient(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    const auto description = std::string(SimpleXMLReader::MAX_ATTRIBUTE_SIZE + 10, 'd');
    hub.sendRaw("IINF DE" + description + "\n");
    // The script ends once the hub has sent its lines, maybe before we have read them.
    ASSERT_TRUE(test::eventually(
        [&] { return client->getHubIdentity().getDescription().size() == description.size(); }))
        << client->getHubIdentity().getDescription().size();
    EXPECT_EQ(client->getHubName(), hub.url());

    const auto entry = client->saveFavorite();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->getName(), hub.url());
    EXPECT_EQ(entry->getDescription().size(), SimpleXMLReader::MAX_ATTRIBUTE_SIZE);
    favorites().save();
    ASSERT_FALSE(favorites().isDirty());
    EXPECT_NE(env.config.read(FavoriteManager::fileName).find("Server=\"" + hub.url() + "\""), std::string::npos);
}

// A hub running with a favourite stored under another spelling of its address is a favourite
// already: a second entry would list it twice, and take the hub from the entry it runs with.
TEST_F(FavoriteHubClientTest, AHubRunningWithAFavouriteUnderAnotherSpellingIsNotSavedAgain) {
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer("dchub://hub.example:411");
    entry->setAutoConnect(false);
    ASSERT_TRUE(favorites().addFavoriteHub(entry));
    const auto client = ClientManager::getInstance()->createClient("hub.example:411");
    ASSERT_TRUE(client);
    client->reloadSettings(true);
    ASSERT_EQ(client->getFavToken(), entry->getToken());

    EXPECT_FALSE(client->saveFavorite());
    EXPECT_EQ(favorites().getFavoriteHubs().size(), 1u);
}

// NMDC hubs move us on by "host:port": a favourite stored under the hub's full address still logs
// in there with its nick and password, keeps its switches and shows the hub connecting.
TEST_F(FavoriteHubClientTest, AHubMovedToUnderAnotherSpellingOfAFavouritesAddressTakesItsSettings) {
    SettingsManager::getInstance()->setStr(SettingsManager::Nick, "tester");
    SettingsManager::getInstance()->setBool(SettingsManager::AutoFollow, true);
    test::ScriptedNmdcHub target;
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer(target.url());
    entry->setAutoConnect(false);
    entry->setPassword("stored");
    entry->getStr(HubSettings::Nick) = "favnick";
    ASSERT_TRUE(favorites().addFavoriteHub(entry));
    test::ScriptedNmdcHub::Login targetLogin;
    targetLogin.nick = "favnick";
    targetLogin.password = "stored";
    target.login(targetLogin);

    test::ScriptedNmdcHub mover;
    test::ScriptedNmdcHub::Login moverLogin;
    moverLogin.nick = "tester";
    mover.login(moverLogin);
    const auto id = env.connectClient(mover.url(), events)->getClientId();
    ASSERT_TRUE(mover.waitForScript()) << mover.failure();
    mover.send("$ForceMove 127.0.0.1:" + target.getPort());

    ASSERT_TRUE(target.waitForScript()) << target.failure();
    const auto moved = ClientManager::getInstance()->findClient(id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getHubUrl(), "127.0.0.1:" + target.getPort());
    EXPECT_EQ(moved->getFavToken(), entry->getToken());
    EXPECT_NE(entry->getConnectState(), FavoriteHubEntry::DISCONNECTED);
    EXPECT_EQ(entry->getCurrentHubToken(), id);
    moved->setHubSetting(HubSettings::ShowJoins, HubSettings::TRI_TRUE);
    EXPECT_EQ(entry->getBool(HubSettings::ShowJoins), HubSettings::TRI_TRUE);
}

// A favourite pinned to the hub's keyprint, and an impostor on its port showing another
// certificate, which asks for the password the way the hub would.
class FavoriteHubPinTest : public FavoriteHubClientTest {
protected:
    FavoriteHubPinTest() {
        CryptoManager::getInstance()->setupCertificates();
        entry->setServer(pinnedUrl());
        entry->setAutoConnect(false);
        entry->setPassword("stored");
        EXPECT_TRUE(favorites().addFavoriteHub(entry));
        test::ScriptedAdcHub::Login login;
        login.password = "stored";
        impostor.login(login);
    }

    std::string pinnedUrl() const { return impostor.url() + "/?kp=" + hubCertificate.keyprint(); }

    // The impostor's certificate fails the pin before it sees a line of ours.
    void expectPinnedOut(const ClientPtr& client) {
        EXPECT_TRUE(test::eventually([&] {
            return client->getConnectState() == Client::STATE_DISCONNECTED && client->isKeyprintMismatch();
        }));
        const auto lines = impostor.lines();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.rfind("HPAS ", 0) == 0; }));
    }

    const test::TestCertificate hubCertificate = test::makeTestCertificate(env.config.path(), "hub");
    const test::TestCertificate impostorCertificate = test::makeTestCertificate(env.config.path(), "impostor");
    test::ScriptedAdcHub impostor{&impostorCertificate};
    FavoriteHubEntryPtr entry{new FavoriteHubEntry()};
};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Spellings of the pinned address that find the favourite, so they must pin as it does.
struct PinnedSpelling {
    const char* name;
    std::string (*spell)(const std::string& hubUrl, const std::string& keyprint);
};

class FavoriteHubPinSpellingTest : public FavoriteHubPinTest, public ::testing::WithParamInterface<PinnedSpelling> {};

TEST_P(FavoriteHubPinSpellingTest, AnAddressFindingAPinnedFavouritePinsItsKeyprint) {
    const auto url = GetParam().spell(impostor.url(), hubCertificate.keyprint());
    ASSERT_EQ(favorites().getFavoriteHubEntry(url), entry) << url;
    expectPinnedOut(env.connectClient(url, events));
}

std::string asStored(const std::string& url, const std::string& kp) { return url + "/?kp=" + kp; }
std::string inCapitals(const std::string& url, const std::string& kp) { return upperCase(asStored(url, kp)); }
std::string withCapitalKey(const std::string& url, const std::string& kp) { return url + "/?Kp=" + kp; }
std::string withSmallKeyprint(const std::string& url, const std::string& kp) { return asStored(url, lowerCase(kp)); }

INSTANTIATE_TEST_SUITE_P(Spellings, FavoriteHubPinSpellingTest,
                         ::testing::Values(PinnedSpelling{"AsStored", &asStored},
                                           PinnedSpelling{"CapitalLetters", &inCapitals},
                                           PinnedSpelling{"CapitalKey", &withCapitalKey},
                                           PinnedSpelling{"SmallKeyprint", &withSmallKeyprint}),
                         [](const ::testing::TestParamInfo<PinnedSpelling>& info) { return std::string(info.param.name); });

// Spellings of one address match without letter case, so two "kp" keys in other letters must pin
// as the favourite does, and a pin after a parameter without a value is still asked for.
TEST_F(FavoriteHubPinTest, AnAddressWithTwoKeyprintsFindingAFavouriteInOtherLettersPinsAsIt) {
    ASSERT_TRUE(favorites().removeFavoriteHub(entry->getToken()));
    const auto& hubKeyprint = hubCertificate.keyprint();
    const auto& otherKeyprint = impostorCertificate.keyprint();
    FavoriteHubEntryPtr twice(new FavoriteHubEntry());
    twice->setServer(impostor.url() + "/?KP=" + otherKeyprint + "&kp=" + hubKeyprint);
    twice->setAutoConnect(false);
    twice->setPassword("stored");
    ASSERT_TRUE(favorites().addFavoriteHub(twice));

    const auto url = impostor.url() + "/?kp=" + otherKeyprint + "&KP=" + hubKeyprint;
    ASSERT_EQ(favorites().getFavoriteHubEntry(url), twice) << url;
    expectPinnedOut(env.connectClient(url, events));
}

TEST_F(FavoriteHubPinTest, AKeyprintAfterAParameterWithoutAValueIsPinned) {
    expectPinnedOut(env.connectClient(impostor.url() + "/?ref&kp=" + hubCertificate.keyprint(), events));
}

// Endings after which the address's query is empty: what looked like the favourite's "kp" is then
// part of the path, and the address pins nothing.
class FavoriteHubUnpinnedSpellingTest : public FavoriteHubPinTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FavoriteHubUnpinnedSpellingTest, AnAddressPinningNoKeyprintGetsNoPasswordOfAPinnedFavourite) {
    const auto url = pinnedUrl() + GetParam();
    EXPECT_FALSE(favorites().getFavoriteHubEntry(url)) << url;
    const auto client = env.connectClient(url, events);
    EXPECT_TRUE(events.waitFor(events.passwordRequests, "asked"));
    EXPECT_EQ(client->getFavToken(), 0);
    const auto lines = impostor.lines();
    EXPECT_TRUE(
        std::none_of(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("HPAS ", 0) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Endings, FavoriteHubUnpinnedSpellingTest, ::testing::Values("?", "?#", "/?"));

// A hub may move us to the favourite's address in capitals: the moved connection pins too.
TEST_F(FavoriteHubPinTest, AHubMovingUsToAPinnedFavouriteInCapitalsPinsItsKeyprint) {
    SettingsManager::getInstance()->setBool(SettingsManager::AutoFollow, true);
    hub.login();
    const auto id = env.connectClient(hub.url(), events)->getClientId();
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    hub.send("IQUI AAAB RD" + AdcCommand::escape(upperCase(pinnedUrl()), false));

    ClientPtr moved;
    ASSERT_TRUE(test::eventually([&] {
        moved = ClientManager::getInstance()->findClient(id);
        return moved && moved->getHubUrl() == upperCase(pinnedUrl());
    }));
    EXPECT_EQ(moved->getFavToken(), entry->getToken());
    expectPinnedOut(moved);
}

// The API writes an entry's fields under the favourites' lock while a hub may reload its settings
// from it. Long texts, so that every write replaces heap buffers the reload may be copying.
TEST_F(FavoriteHubClientTest, TheEntryCanChangeWhileTheHubReloadsFromIt) {
    const auto entry = addFavorite(false);
    const auto client = ClientManager::getInstance()->createClient(hub.url());
    ASSERT_TRUE(client);
    const std::string texts[] = {"a_text_long_enough_for_the_heap_0", "another_text_long_enough_for_the_heap_1"};
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread apiThread([&] {
        for (int i = 0; !stop; ++i) {
            {
                WLock l(favorites().getFavoriteHubsLock());
                entry->setPassword(texts[i % 2]);
                entry->getStr(HubSettings::UserDescription) = texts[(i + 1) % 2];
            }
            ++writes;
        }
    });
    while (writes == 0)
        std::this_thread::yield();
    // Every write gives the two fields different texts; a reload that mixed two writes shows one twice.
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        client->reloadSettings(false);
        if (client->getPassword() == client->getStr(HubSettings::UserDescription))
            ++mixed;
    }
    stop = true;
    apiThread.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace
} // namespace vesk
