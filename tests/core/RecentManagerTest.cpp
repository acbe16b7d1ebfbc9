/*
 * Drives RecentManager with hub, private chat and file list activity and checks the entries it
 * hands out, the events it fires and the Recents.xml it writes and reads. The fixture keeps one
 * listener registered, and take() drains what it recorded, so an expectation covers only the
 * events since the previous drain. Changes stay in memory until save() or saveIfDirty() is called.
 * Tests that need the reading side call reload(), which replaces the singleton; a reference or
 * pointer to the old manager must not be kept across it.
 */
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/RecentManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>

#include <gtest/gtest.h>

#include "support/PrivateChatEnvironment.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using Lines = std::vector<std::string>;

// 39 base32 characters carry 195 bits, three more than the 192 of a CID. The final A stands for
// zero, so no set bit is lost and toBase32() gives back the same text.
const std::string cidA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

// Records the entry events as "added name", "removed name", "updated name".
class RecentEvents : public RecentManagerListener {
public:
    void on(RecentAdded, const RecentEntryPtr& entry, RecentEntry::Type) noexcept override { lines.push_back("added " + entry->name); }
    void on(RecentRemoved, const RecentEntryPtr& entry, RecentEntry::Type) noexcept override {
        lines.push_back("removed " + entry->name);
    }
    void on(RecentUpdated, const RecentEntryPtr& entry, RecentEntry::Type) noexcept override {
        lines.push_back("updated " + entry->name);
    }
    // The exchange leaves an empty list behind, so the next call returns only later events.
    Lines take() { return std::exchange(lines, {}); }

private:
    Lines lines;
};

// The environment is a base class, so it is complete before the managers in the instances member
// are made, and it outlives them.
class RecentManagerTest : public ::testing::Test, protected test::PrivateChatEnvironment {
protected:
    RecentManagerTest() { recents().addListener(&recentEvents); }
    // Runs before any member is destroyed. recentEvents dies before instances, so without this the
    // manager would be left holding a pointer to a dead listener.
    ~RecentManagerTest() override { recents().removeListener(&recentEvents); }

    static RecentManager& recents() { return *RecentManager::getInstance(); }
    static Lines names(RecentEntry::Type type) {
        Lines found;
        for (const auto& entry : recents().getRecents(type))
            found.push_back(entry->name);
        return found;
    }
    // Restarts the manager on what it wrote.
    void reload() {
        // The listener has to leave the old instance before that is deleted, and it joins the new
        // one only after load(), so nothing fired while loading is recorded.
        recents().removeListener(&recentEvents);
        RecentManager::deleteInstance();
        RecentManager::newInstance();
        recents().load();
        recents().addListener(&recentEvents);
    }

    // The recents are made after the file lists, as at start-up.
    test::ScopedInstances<DirectoryListingManager, RecentManager> instances;
    RecentEvents recentEvents;
};

// The URL identifies a hub: opening it a second time replaces the entry, seen as a removal
// followed by an addition, instead of adding a duplicate. Until the hub has sent a name, the URL
// serves as the name too.
TEST_F(RecentManagerTest, AHubIsRecordedOnceAndNamedByItsIdentity) {
    auto& registry = *ClientManager::getInstance();
    auto first = registry.createClient("adc://hub.example:1");
    registry.removeClient(first);
    auto second = registry.createClient("adc://hub.example:1");
    EXPECT_EQ(recentEvents.take(),
              (Lines{"added adc://hub.example:1", "removed adc://hub.example:1", "added adc://hub.example:1"}));

    // NI becomes the entry's name and DE its description. The update event is fired by hand, since
    // no hub is connected to send one.
    second->getHubIdentity().setField("NI", "Example");
    second->getHubIdentity().setField("DE", "for tests");
    registry.fire(ClientManagerListener::ClientUpdated(), second);
    const auto entries = recents().getRecents(RecentEntry::HUB);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->name, "Example");
    EXPECT_EQ(entries[0]->description, "for tests");
    EXPECT_EQ(entries[0]->url, "adc://hub.example:1");
    EXPECT_EQ(recentEvents.take(), Lines{"updated Example"});
    registry.removeClient(second);
}

// The API reads handed-out entries without the manager's lock while a hub's updates arrive on its
// socket thread, so an update must not write into an entry already handed out.
TEST_F(RecentManagerTest, AnUpdatedHubComesAsANewEntryAndLeavesHandedOutOnesAsTheyWere) {
    auto& registry = *ClientManager::getInstance();
    auto client = registry.createClient("adc://hub.example:1");
    const auto before = recents().getRecents(RecentEntry::HUB);
    ASSERT_EQ(before.size(), 1u);
    // Drops the "added" line, so that the last check sees the update alone.
    recentEvents.take();

    client->getHubIdentity().setField("NI", "Example");
    client->getHubIdentity().setField("DE", "for tests");
    registry.fire(ClientManagerListener::ClientUpdated(), client);
    EXPECT_EQ(before[0]->name, "adc://hub.example:1");
    EXPECT_EQ(before[0]->description, "");

    const auto after = recents().getRecents(RecentEntry::HUB);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->name, "Example");
    // An update is not a new opening, so the replacement entry takes over the old time.
    EXPECT_EQ(after[0]->lastOpened, before[0]->lastOpened);
    EXPECT_EQ(recentEvents.take(), Lines{"updated Example"});
    registry.removeClient(client);
}

TEST_F(RecentManagerTest, TheOldestChatGoesSilentlyBeyondTheLimit) {
    // With room for two, the third chat pushes out amy. The events below hold no "removed amy":
    // dropping an entry for the limit is not announced.
    S::getInstance()->setInt(S::MaxRecentPrivateChats, 2);
    const auto bob = hub.join("bob");
    const auto carl = hub.join("carl");
    for (const auto& user : {amy, bob, carl})
        openChat(user);
    EXPECT_EQ(names(RecentEntry::PRIVATE_CHAT), (Lines{"bob", "carl"}));
    EXPECT_EQ(recentEvents.take(), (Lines{"added amy", "added bob", "added carl"}));

    // Opened again, bob's entry moves to the end.
    chats().removeChat(bob->getUser());
    openChat(bob);
    EXPECT_EQ(names(RecentEntry::PRIVATE_CHAT), (Lines{"carl", "bob"}));
    // Unlike the drop at the limit, moving an entry is announced, as a removal and an addition.
    // The count never passes two here, so carl stays.
    EXPECT_EQ(recentEvents.take(), (Lines{"removed bob", "added bob"}));
}

TEST_F(RecentManagerTest, FileListsOfOthersOnAHubAreRecorded) {
    const auto offline = ClientManager::getInstance()->loadUser(cidA, "adc://gone:1", "ghost", 0);
    // Neither of these may leave an entry: the first is flagged true, the second has no hub
    // address.
    recents().listingCreated(hinted(amy), true);
    recents().listingCreated(HintedUser(amy->getUser(), ""), false);
    EXPECT_TRUE(recents().getRecents(RecentEntry::FILELIST).empty());

    // The share size in SS becomes the description, as formatted bytes. The offline user has no
    // such field, so its description stays empty, while its name comes from the nick given to
    // loadUser().
    amy->getIdentity().setField("SS", "2048");
    recents().listingCreated(hinted(amy), false);
    recents().listingCreated(HintedUser(offline, "adc://gone:1"), false);
    const auto entries = recents().getRecents(RecentEntry::FILELIST);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->name, "amy");
    EXPECT_EQ(entries[0]->description, Util::formatBytes(2048));
    EXPECT_EQ(entries[1]->name, "ghost");
    EXPECT_EQ(entries[1]->description, "");
}

// Opens the lists through DirectoryListingManager instead of calling listingCreated() directly, so
// the link between the two managers is covered as well. The own list, opened first, leaves neither
// an entry nor an event.
TEST_F(RecentManagerTest, FileListsOpenedThroughTheFileListManagerAreRecorded) {
    auto& lists = *DirectoryListingManager::getInstance();
    ASSERT_TRUE(lists.openOwnList(0, "/"));
    ASSERT_TRUE(lists.openLocalFileList(hinted(amy), "", "/", true));
    EXPECT_EQ(names(RecentEntry::FILELIST), Lines{"amy"});
    EXPECT_EQ(recentEvents.take(), Lines{"added amy"});
    lists.removeList(me->getUser());
    lists.removeList(amy->getUser());
}

TEST_F(RecentManagerTest, SearchingMatchesEveryTermOfTheName) {
    for (const auto& nick : {"alpha one", "beta", "alpha two", "alphabet"})
        openChat(hub.join(nick));
    // Hides the fixture's names(), which takes a type and not a list of results.
    const auto names = [](const RecentManager::RecentEntryList& entries) {
        Lines found;
        for (const auto& entry : entries)
            found.push_back(entry->name);
        return found;
    };
    // Letter case is ignored and a term may match inside a word, which is why "alphabet" is found.
    EXPECT_EQ(names(recents().searchRecents(RecentEntry::PRIVATE_CHAT, "ALPHA", 10)),
              (Lines{"alpha one", "alpha two", "alphabet"}));
    // The text is split at the space and both terms must occur: "alpha one" has the first but not
    // the second.
    EXPECT_EQ(names(recents().searchRecents(RecentEntry::PRIVATE_CHAT, "alpha two", 10)), Lines{"alpha two"});
    // Three entries match, and the last argument cuts them to two. Zero means no results, not an
    // unlimited number.
    EXPECT_EQ(recents().searchRecents(RecentEntry::PRIVATE_CHAT, "alpha", 2).size(), 2u);
    EXPECT_TRUE(recents().searchRecents(RecentEntry::PRIVATE_CHAT, "alpha", 0).empty());
}

TEST_F(RecentManagerTest, ClearingAnnouncesEveryEntryAndTheFileKeepsAnEmptyContainer) {
    for (const auto& nick : {"one", "two", "three"})
        openChat(hub.join(nick));
    recentEvents.take();
    recents().clearRecents(RecentEntry::PRIVATE_CHAT);
    EXPECT_EQ(recentEvents.take(), (Lines{"removed one", "removed two", "removed three"}));
    EXPECT_TRUE(recents().getRecents(RecentEntry::PRIVATE_CHAT).empty());
    recents().saveIfDirty();
    // A type without entries is still written, as an empty element, and the order of the three
    // containers is fixed.
    EXPECT_EQ(env.config.read("Recents.xml"), SimpleXML::utf8Header +
                                                  "<Recents>\r\n\t<Hubs/>\r\n\t<PrivateChats/>\r\n\t<Filelists/>\r\n"
                                                  "</Recents>\r\n");
}

// The input holds entries that must be dropped and has its containers in another order than the
// manager writes, so the saved file differs from it in known ways.
TEST_F(RecentManagerTest, TheFileIsReadBackAsWritten) {
    const std::string file = SimpleXML::utf8Header +
                             "<Recents>\r\n"
                             "\t<PrivateChats>\r\n"
                             "\t\t<User Name=\"amy\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"4102444800\" "
                             "CID=\"" + cidA + "\"/>\r\n"
                             "\t</PrivateChats>\r\n"
                             "\t<Hubs>\r\n"
                             "\t\t<Hub Name=\"\" Description=\"\" Server=\"adc://skipped:1\" LastOpened=\"1\"/>\r\n"
                             "\t\t<Hub Name=\"*\" Description=\"\" Server=\"adc://skipped:2\" LastOpened=\"1\"/>\r\n"
                             "\t\t<Hub Name=\"Old\" Description=\"d\" Server=\"adc://old:1\" LastOpened=\"5\"/>\r\n"
                             "\t\t<Hub Name=\"New\" Description=\"d\" Server=\"adc://new:1\" LastOpened=\"6\"/>\r\n"
                             "\t</Hubs>\r\n"
                             "\t<Filelists>\r\n"
                             "\t\t<User Name=\"broken\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"1\" CID=\"XYZ\"/>\r\n"
                             "\t</Filelists>\r\n"
                             "</Recents>\r\n";
    env.config.write("Recents.xml", file);
    // Set before loading, because the limit applies to what is read. Hubs with an empty name or
    // "*" are skipped; of Old and New, the later one in the file stays.
    S::getInstance()->setInt(S::MaxRecentHubs, 1);
    reload();
    EXPECT_EQ(names(RecentEntry::HUB), Lines{"New"});
    // "XYZ" is too short to be a CID, so this entry is dropped without stopping the rest of the
    // load.
    EXPECT_TRUE(recents().getRecents(RecentEntry::FILELIST).empty());
    const auto chatsRead = recents().getRecents(RecentEntry::PRIVATE_CHAT);
    ASSERT_EQ(chatsRead.size(), 1u);
    // After 2038 as well.
    EXPECT_EQ(chatsRead[0]->lastOpened, 4102444800LL);
    EXPECT_EQ(chatsRead[0]->user->getCID().toBase32(), cidA);
    EXPECT_TRUE(recentEvents.take().empty());

    recents().save();
    EXPECT_EQ(env.config.read("Recents.xml"),
              SimpleXML::utf8Header +
                  "<Recents>\r\n"
                  "\t<Hubs>\r\n"
                  "\t\t<Hub Name=\"New\" Description=\"d\" Server=\"adc://new:1\" LastOpened=\"6\"/>\r\n"
                  "\t</Hubs>\r\n"
                  "\t<PrivateChats>\r\n"
                  "\t\t<User Name=\"amy\" Description=\"\" Server=\"adc://a:1\" LastOpened=\"4102444800\" CID=\"" +
                  cidA + "\"/>\r\n"
                  "\t</PrivateChats>\r\n"
                  "\t<Filelists/>\r\n"
                  "</Recents>\r\n");
}

// The main file is well-formed XML with the wrong root element, so a parser error alone would not
// reveal it. The manager has to turn to the .bak file.
TEST_F(RecentManagerTest, AnotherKindOfDocumentInTheFileLeavesTheRecentsOfTheBackup) {
    const std::string backup = SimpleXML::utf8Header +
                               "<Recents>\r\n"
                               "\t<Hubs>\r\n"
                               "\t\t<Hub Name=\"Kept\" Description=\"d\" Server=\"adc://kept:1\" LastOpened=\"6\"/>\r\n"
                               "\t</Hubs>\r\n"
                               "</Recents>\r\n";
    env.config.write("Recents.xml", SimpleXML::utf8Header + "<Favorites/>\r\n");
    env.config.write("Recents.xml.bak", backup);
    reload();
    EXPECT_EQ(names(RecentEntry::HUB), Lines{"Kept"});
    // Loading must not copy the wrong document over the only good one.
    EXPECT_EQ(env.config.read("Recents.xml.bak"), backup);
    recents().save();
    EXPECT_NE(env.config.read("Recents.xml").find("adc://kept:1"), std::string::npos);
}

TEST_F(RecentManagerTest, AFailedWriteStaysPendingForTheNextSave) {
    openChat(hub.join("kept"));
    // A directory under the temporary file's name makes opening that file for writing fail.
    std::filesystem::create_directory(env.config.file("Recents.xml.tmp"));
    recents().saveIfDirty();
    EXPECT_FALSE(Util::fileExists(env.config.file("Recents.xml")));

    std::filesystem::remove(env.config.file("Recents.xml.tmp"));
    // Nothing has changed since the failed attempt, so this call writes only if the failure left
    // the changes marked as unsaved.
    recents().saveIfDirty();
    EXPECT_NE(env.config.read("Recents.xml").find("kept"), std::string::npos);
}

// A hub user chooses its own nick: one longer than the file can take back must not keep every
// later change of the recent entries from being written.
TEST_F(RecentManagerTest, AnEntryTheFileCannotHoldIsLeftOutOfItAndTheRestIsWritten) {
    // One character above the limit, the shortest nick that the reader would reject.
    openChat(hub.join(std::string(SimpleXMLReader::MAX_ATTRIBUTE_SIZE + 1, 'n')));
    openChat(hub.join("kept"));
    // The long entry is left out of the file only; in memory both remain until the restart.
    ASSERT_EQ(recents().getRecents(RecentEntry::PRIVATE_CHAT).size(), 2u);
    recents().saveIfDirty();
    EXPECT_NE(env.config.read("Recents.xml").find("kept"), std::string::npos);

    reload();
    EXPECT_EQ(names(RecentEntry::PRIVATE_CHAT), Lines{"kept"});
}

} // namespace
} // namespace vesk
