/*
 * Checks how the favourites are read from Favorites.xml and written back, from the exact bytes to
 * failed and interrupted writes. Most tests put a document into the environment's configuration
 * directory, restart the environment so that the manager reads it, and then look at the manager or
 * at the file it saves. A save writes the file when a change is pending, so the tests steer that
 * state by making a change first or by checking isDirty(). The later tests drive the timer with a
 * controlled clock, block the temporary file, or kill a process that is saving.
 */
#include <torvane/Client.h>
#include <torvane/FavoriteManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include "support/FavoritesEnvironment.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk {
namespace {

// Both have the 39 characters of a CID in base32 and differ in the first one, so they stand for
// two users.
const std::string cidA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
const std::string cidB = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
const std::string ownPid = "PIDPIDPIDPIDPIDPIDPIDPIDPIDPIDPIDPIDPID";

std::string document(const std::string& body) { return SimpleXML::utf8Header + "<Favorites>" + body + "</Favorites>"; }

class FavoritesFileTest : public ::testing::Test {
protected:
    // Set before a test loads or saves, so that the file written carries a known <CID> that can be
    // compared.
    FavoritesFileTest() { SettingsManager::getInstance()->setStr(SettingsManager::CID, ownPid); }

    static FavoriteManager& favorites() { return test::FavoritesEnvironment::favorites(); }
    static ClientManager& registry() { return test::FavoritesEnvironment::registry(); }

    // Writing the file alone has no effect on the manager; the restart makes it read the new text
    // and drops what it held before.
    void loadFile(const std::string& text) {
        env.config.write("Favorites.xml", text);
        env.restart();
    }
    // Something to write, so that save() writes the file.
    static void touch() { favorites().setFavoriteDirs(favorites().getFavoriteDirectories()); }
    // touch() sets the directories to what they already are: this counts as a change but leaves
    // the content alone, so the result can be compared with what was loaded.
    std::string savedFile() {
        touch();
        favorites().save();
        return env.config.read("Favorites.xml");
    }

    test::FavoritesEnvironment env;
};

// Every field in its written form: attribute orders, flags, CR LF and tabs.
std::string fullFile() {
    // The second hub lists no optional settings, because those that are unset aren't written. The
    // text must follow the writer exactly: one attribute in another place fails the comparison.
    return SimpleXML::utf8Header +
    "<Favorites>\r\n"
    "\t<CID>" + ownPid + "</CID>\r\n"
    "\t<Hubs>\r\n"
    "\t\t<Group Name=\"Work\" Nick=\"worker\" ShowJoins=\"1\" MinSearchInterval=\"20\"/>\r\n"
    "\t\t<Hub Name=\"A &amp; B\" Connect=\"1\" Description=\"desc\" Password=\"secret\" Server=\"adcs://hub.example:1511\" "
    "Group=\"Work\" ChatUserSplit=\"7\" UserListState=\"0\" Nick=\"own\" AwayMessage=\"away\" FavShowJoins=\"2\" "
    "LogMainChat=\"1\" IncomingConnections=\"0\" ShareProfile=\"1\"/>\r\n"
    "\t\t<Hub Name=\"\" Connect=\"0\" Description=\"\" Password=\"\" Server=\"dchub://nmdc.example\" Group=\"\" "
    "ChatUserSplit=\"0\" UserListState=\"1\"/>\r\n"
    "\t</Hubs>\r\n"
    "\t<Users>\r\n"
    "\t\t<User LastSeen=\"4102444800\" GrantSlot=\"1\" SuperUser=\"0\" UserDescription=\"fast\" Nick=\"amy\" "
    "URL=\"adc://hub\" CID=\"" + cidA + "\" Favorite=\"1\"/>\r\n"
    "\t</Users>\r\n"
    "\t<UserCommands>\r\n"
    "\t\t<UserCommand Type=\"1\" Context=\"3\" Name=\"Menu//Path\" Command=\"HMSG !x %[userNI]\\n\" To=\"\" Hub=\"adc://\"/>\r\n"
    "\t</UserCommands>\r\n"
    "\t<FavoriteDirs Version=\"2\">\r\n"
    "\t\t<Directory Name=\"Music\">\r\n"
    "\t\t\t<Target>/data/a/</Target>\r\n"
    "\t\t\t<Target>/data/b/</Target>\r\n"
    "\t\t</Directory>\r\n"
    "\t</FavoriteDirs>\r\n"
    "</Favorites>\r\n";
}

TEST_F(FavoritesFileTest, AFullFileIsReadAndWrittenBackByteForByte) {
    loadFile(fullFile());
    const auto hubs = favorites().getFavoriteHubs();
    ASSERT_EQ(hubs.size(), 2u);
    // The file holds "A &amp; B"; the entity is resolved on reading and has to be put back on
    // writing.
    EXPECT_EQ(hubs[0]->getName(), "A & B");
    EXPECT_EQ(hubs[0]->getPassword(), "secret");
    EXPECT_EQ(hubs[0]->getChatUserSplit(), 7);
    EXPECT_FALSE(hubs[0]->getUserListState());
    // The three states are stored as numbers: 2 means off, 1 on and 0 unset.
    EXPECT_EQ(hubs[0]->getBool(HubSettings::FavShowJoins), HubSettings::TRI_FALSE);
    EXPECT_EQ(hubs[0]->getInt(HubSettings::IncomingConnections), 0);
    EXPECT_FALSE(hubs[1]->getAutoConnect());
    const auto amy = favorites().getFavoriteUser(registry().getUser(CID(cidA)));
    ASSERT_TRUE(amy);
    // Above 2147483647, the largest value of a signed 32-bit integer, so the time must pass
    // through reading and writing in a wider type.
    EXPECT_EQ(amy->lastSeen, 4102444800);
    EXPECT_TRUE(amy->isSet(FavoriteUser::FLAG_GRANTSLOT));

    EXPECT_EQ(savedFile(), fullFile());
    // The second round starts from the file the manager wrote itself, which shows that saving and
    // loading again loses nothing.
    env.restart();
    EXPECT_EQ(savedFile(), fullFile());
}

TEST_F(FavoritesFileTest, OlderAndBrokenElementsAsTheyAreRead) {
    loadFile(document("<Hubs>"
                      "<Group Name=\"\" Nick=\"skipped\"/>"
                      "<Hub Server=\"adc://a;adc://b\" Connect=\"1x\" ShowJoins=\"0\" FavShowJoins=\"5\"/>"
                      "<Hub Name=\"no server\"/>"
                      "<Hub Server=\"dchub://hidden\" HideShare=\"1\"/>"
                      "<Hub Server=\"adc://gone\" HideShare=\"1\" ShareProfile=\"7\"/>"
                      "<Hub Server=\"adc://default\" ShareProfile=\"0\"/>"
                      "<Hub Server=\"dchub://nmdc\" ShareProfile=\"3\"/>"
                      "<Hub Server=\"ADC://A\"/>"
                      "</Hubs>"
                      "<Users>"
                      "<User CID=\"SHORT\" Nick=\"x\" URL=\"adc://h\"/>"
                      "<User CID=\"" + cidA + "\" Nick=\"amy\" URL=\"adc://h\" LastSeen=\"1700000000\"/>"
                      "<User CID=\"" + cidB + "\" Nick=\"bob\" URL=\"adc://h\" Favorite=\"0\" LastSeen=\"5\"/>"
                      "</Users>"
                      "<FavoriteDirs><Directory Name=\"Music\">/data/music/</Directory>"
                      "<Directory>/data/unnamed/</Directory></FavoriteDirs>"));

    const auto hubs = favorites().getFavoriteHubs();
    // Seven hub elements are given, and the one without a server is dropped.
    ASSERT_EQ(hubs.size(), 6u);
    EXPECT_EQ(hubs[0]->getServer(), "adc://a");
    // Connect is "1x": the leading number counts and the rest is ignored.
    EXPECT_TRUE(hubs[0]->getAutoConnect());
    EXPECT_EQ(hubs[0]->getBool(HubSettings::ShowJoins), HubSettings::TRI_UNSET);
    // The file says 5, which is none of the three states and is read as off.
    EXPECT_EQ(hubs[0]->getBool(HubSettings::FavShowJoins), HubSettings::TRI_FALSE);
    const struct {
        std::string server;
        int profile;
    } profiles[] = {{"dchub://hidden", 1},
                    {"adc://gone", HubSettings::INT_UNSET},
                    {"adc://default", 0},
                    {"dchub://nmdc", HubSettings::INT_UNSET}};
    for (const auto& c : profiles)
        EXPECT_EQ(favorites().getFavoriteHubEntry(c.server)->getInt(HubSettings::ShareProfile), c.profile) << c.server;
    // Equal URLs both come from the file; a later add is refused.
    EXPECT_EQ(hubs[5]->getServer(), "ADC://A");
    FavoriteHubEntryPtr third(new FavoriteHubEntry());
    third->setServer("adc://a");
    EXPECT_FALSE(favorites().addFavoriteHub(third));

    // Amy's element has no Favorite attribute and counts as a favourite. Bob's says 0, so he
    // becomes an offline record in the registry and no favourite.
    const auto amy = registry().getUser(CID(cidA)), bob = registry().getUser(CID(cidB));
    ASSERT_TRUE(favorites().getFavoriteUser(amy));
    EXPECT_EQ(favorites().getLastSeen(amy), 1700000000);
    EXPECT_FALSE(favorites().getFavoriteUser(bob));
    ASSERT_TRUE(registry().findOfflineUser(CID(cidB)));
    EXPECT_EQ(registry().findOfflineUser(CID(cidB))->nick, "bob");

    // In the older form the path is the text of the Directory element itself; a missing name is
    // kept as an empty one.
    EXPECT_EQ(favorites().getFavoriteDirectories(),
              (FavoriteManager::FavoriteDirectoryMap{{"/data/music/", "Music"}, {"/data/unnamed/", ""}}));
    // The file is written in the newer form, grouped by name. The empty name sorts before "Music",
    // although in the map, which is ordered by path, /data/music/ comes first.
    const auto written = savedFile();
    EXPECT_NE(written.find("\t<FavoriteDirs Version=\"2\">\r\n\t\t<Directory Name=\"\">\r\n"
                           "\t\t\t<Target>/data/unnamed/</Target>\r\n\t\t</Directory>\r\n"
                           "\t\t<Directory Name=\"Music\">\r\n\t\t\t<Target>/data/music/</Target>\r\n"),
              std::string::npos)
        << written;
    // The unnamed path survives the next start too.
    env.restart();
    EXPECT_EQ(favorites().getFavoriteDirectories(),
              (FavoriteManager::FavoriteDirectoryMap{{"/data/music/", "Music"}, {"/data/unnamed/", ""}}));
}

// The API adds a directory with its closing separator: one read without it would be a second
// entry of the same directory, and a reset name would be its parent's.
TEST_F(FavoritesFileTest, ADirectoryReadWithoutItsClosingSeparatorGetsIt) {
    // One case for the older form, one for the newer, and one where the same directory appears in
    // both spellings. There the two meet in one entry, and the later name "Music" replaces "Old".
    for (const auto* section :
         {"<FavoriteDirs><Directory Name=\"Music\">/data/music</Directory></FavoriteDirs>",
          "<FavoriteDirs Version=\"2\"><Directory Name=\"Music\"><Target>/data/music</Target></Directory></FavoriteDirs>",
          "<FavoriteDirs Version=\"2\"><Directory Name=\"Old\"><Target>/data/music/</Target></Directory>"
          "<Directory Name=\"Music\"><Target>/data/music</Target></Directory></FavoriteDirs>"}) {
        SCOPED_TRACE(section);
        loadFile(document(section));
        EXPECT_EQ(favorites().getFavoriteDirectories(), (FavoriteManager::FavoriteDirectoryMap{{"/data/music/", "Music"}}));
    }
}

// A path the API adds has single separators: one read with a doubled separator would be a second
// entry of the same directory, whose reset name would be empty.
TEST_F(FavoritesFileTest, ADirectoryReadWithDoubledSeparatorsIsTheOneTheApiAdds) {
    // Repeated separators shrink to one and a missing closing one is added, so "/data//music"
    // becomes "/data/music/". A pair at the very start is kept, as in "//server/music//", which
    // just loses its doubled end.
    const struct {
        const char* read;
        const char* stored;
    } cases[] = {
        {"/data/music//", "/data/music/"},
        {"/data/music///", "/data/music/"},
        {"/data//music", "/data/music/"},
        {"/", "/"},
        {"//", "//"},
        {"//server/music//", "//server/music/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        loadFile(document(std::string("<FavoriteDirs Version=\"2\"><Directory Name=\"Music\"><Target>") + c.read +
                          "</Target></Directory></FavoriteDirs>"));
        EXPECT_EQ(favorites().getFavoriteDirectories(), (FavoriteManager::FavoriteDirectoryMap{{c.stored, "Music"}}));
        // Ties reading to Util::validatePath(): if the two ever gave different results, a path
        // from the file and the same path added later would become two entries.
        EXPECT_EQ(Util::validatePath(c.read, true), c.stored);
    }
}

// The hub registry connects an address trimmed: one kept with the blanks of an older or hand-written
// file would never meet its hub.
TEST_F(FavoritesFileTest, AHubAddressIsReadWithoutTheBlanksAroundIt) {
    // An address that is nothing but the cut or blanks is none: the entry would connect to no hub.
    loadFile(document("<Hubs><Hub Name=\"Hub\" Server=\" adc://hub.example:1511\t;adc://b\"/>"
                      "<Hub Name=\"cut\" Server=\";adc://b\"/><Hub Name=\"blank\" Server=\" \t \"/></Hubs>"));
    const auto hubs = favorites().getFavoriteHubs();
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0]->getServer(), "adc://hub.example:1511");
    const auto client = registry().createClient(hubs[0]->getServer());
    ASSERT_TRUE(client);
    // The hub takes its settings from the entry it finds by its own address.
    EXPECT_EQ(favorites().getFavoriteHubEntry(client->getHubUrl()), hubs[0]);
    // The entry changes state because the new client found it by address; with the blanks kept it
    // would not have been found.
    EXPECT_EQ(hubs[0]->getConnectState(), FavoriteHubEntry::CONNECTING);
}

// The next start reads a saved user's nick back only together with a hub: a user online when the
// file is written must not come back nameless.
TEST_F(FavoritesFileTest, ASavedUserKeepsItsNickAndHubWhetherOnlineOrOffline) {
    // Amy is known through her connection alone and bob through his offline record alone, so the
    // two saved lines show both sources of nick and hub.
    const auto hub = registry().createClient("adc://hub");
    const auto online = env.join(hub, cidA, "amy", 1);
    registry().loadUser(cidB, "adc://old", "bob", 1700000000);
    favorites().addSavedUser(online->getUser());
    favorites().addSavedUser(registry().getUser(CID(cidB)));

    const auto written = savedFile();
    // LastSeen is 0 for a user who is online at the time of the save.
    EXPECT_NE(written.find("<User LastSeen=\"0\" Nick=\"amy\" URL=\"adc://hub\" CID=\"" + cidA + "\" Favorite=\"0\"/>"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("<User LastSeen=\"1700000000\" Nick=\"bob\" URL=\"adc://old\" CID=\"" + cidB +
                           "\" Favorite=\"0\"/>"),
              std::string::npos)
        << written;
}

// Ignoring a user registers it as a saved user; a hub may give it a nick the file could not hold.
TEST_F(FavoritesFileTest, AHubNickTooLongForTheFileIsCutAndTheRestIsStillWritten) {
    const auto hub = registry().createClient("adc://hub");
    // One character over what the reader takes for an attribute, the smallest length that has to
    // be cut.
    const std::string longNick(SimpleXMLReader::MAX_ATTRIBUTE_SIZE + 1, 'n');
    favorites().addFavoriteUser(HintedUser(env.join(hub, cidA, longNick, 1)->getUser(), "adc://hub"));
    favorites().addSavedUser(env.join(hub, cidB, longNick, 2)->getUser());
    // The directories stand after the users in the file, so finding this one after the restart
    // shows that writing went on past the long nicks.
    favorites().setFavoriteDir("/kept/", "Kept");
    favorites().save();
    // The save counts as done: a nick from a hub must not keep the favourites from being written.
    EXPECT_FALSE(favorites().isDirty());
    const auto written = env.config.read("Favorites.xml");
    EXPECT_NE(written.find("CID=\"" + cidB + "\" Favorite=\"0\""), std::string::npos);

    env.restart();
    EXPECT_TRUE(favorites().hasFavoriteDir("/kept/"));
    const auto record = favorites().getFavoriteUser(registry().getUser(CID(cidA)));
    ASSERT_TRUE(record);
    // Cut to the limit itself, so exactly one character is lost.
    EXPECT_EQ(record->nick, longNick.substr(0, SimpleXMLReader::MAX_ATTRIBUTE_SIZE));
}

TEST_F(FavoritesFileTest, BuiltInCommandsComeFirstAndAreNeverWritten) {
    loadFile(document("<UserCommands><UserCommand Type=\"1\" Context=\"2\" Name=\"Mine\" Command=\"x\" Hub=\"op\"/>"
                      "</UserCommands>"));
    const auto commands = favorites().getUserCommands();
    ASSERT_EQ(commands.size(), 4u);
    // The built-in commands take the ids 0 to 2 on each load, and those from the file follow from
    // 3. FLAG_NOSAVE keeps them out of the file; otherwise the next start would find them twice.
    for (int id = 0; id < 3; ++id) {
        EXPECT_EQ(commands[id].getId(), id);
        EXPECT_TRUE(commands[id].isSet(UserCommand::FLAG_NOSAVE));
        EXPECT_EQ(commands[id].getHub(), "op");
    }
    EXPECT_EQ(commands[0].getName(), "Kick user(s)");
    EXPECT_EQ(commands[3].getId(), 3);
    EXPECT_EQ(commands[3].getName(), "Mine");

    const auto written = savedFile();
    EXPECT_EQ(written.find("Kick"), std::string::npos);
    EXPECT_NE(written.find("Name=\"Mine\""), std::string::npos);
}

TEST_F(FavoritesFileTest, TheFileCarriesThePrivateIdAcrossRestarts) {
    EXPECT_NE(savedFile().find("<CID>" + ownPid + "</CID>"), std::string::npos);
    SettingsManager::getInstance()->setStr(SettingsManager::CID, "");
    SimpleXML settingsDocument;
    // Loading empty settings is played by firing the event by hand with an empty document. The
    // manager answers it by putting back the identity from the favourites file, so the file must
    // have been saved before this.
    SettingsManager::getInstance()->fire(SettingsManagerListener::Load(), settingsDocument);
    EXPECT_EQ(SettingsManager::getInstance()->getStr(SettingsManager::CID), ownPid);
}

// A settings file that is gone (deleted, or broken without a backup) fires no load event: the
// identity of the favourites must still win over a new one drawn for the empty settings.
TEST_F(FavoritesFileTest, TheFileCarriesThePrivateIdWhenTheSettingsFileIsMissing) {
    env.config.write("Favorites.xml", document("<CID>" + ownPid + "</CID>"));
    auto& settings = *SettingsManager::getInstance();
    // A precondition: with a settings file present, load() would take the other path, the one the
    // event covers.
    ASSERT_FALSE(Util::fileExists(env.config.file(SettingsManager::settingsFileName)));
    settings.setStr(SettingsManager::CID, "");
    settings.load([](const std::string&, bool, bool) { return false; });
    EXPECT_EQ(settings.getStr(SettingsManager::CID), ownPid);
    // The registry must have taken up the restored identity too, not just the settings.
    EXPECT_EQ(registry().getOwnPid(), CID(ownPid));
}

// A hand-edited or damaged identity in the favourites would cost the one the settings hold:
// a new identity would be drawn in its place.
TEST_F(FavoritesFileTest, AnIdentityThatIsNoneLeavesTheSettingsOne) {
    // An empty text, one that is too short and one of full length: the right number of characters
    // alone doesn't make an identity that is accepted.
    for (const std::string& cid : {std::string(), std::string("SHORT"), std::string(39, 'A')}) {
        // Set again in each round, so that a failure in one case doesn't carry over to the next.
        SettingsManager::getInstance()->setStr(SettingsManager::CID, ownPid);
        env.config.write("Favorites.xml", document("<CID>" + cid + "</CID>"));
        SimpleXML settingsDocument;
        SettingsManager::getInstance()->fire(SettingsManagerListener::Load(), settingsDocument);
        EXPECT_EQ(SettingsManager::getInstance()->getStr(SettingsManager::CID), ownPid) << cid;
    }
}

TEST_F(FavoritesFileTest, ChangesAreWrittenOnceMoreThanFifteenSecondsAfterTheLastSave) {
    TimerManager::getInstance()->start();
    // The timer thread has to be waiting on the test clock before the clock is moved, or a step
    // could pass it by.
    ASSERT_TRUE(env.clock.waitUntilIdle());
    // Commands from the file count as a change: the file is written again after the load.
    loadFile(document("<UserCommands><UserCommand Type=\"1\" Context=\"2\" Name=\"Mine\" Command=\"x\"/></UserCommands>"));
    const auto modified = [this] { return std::filesystem::last_write_time(env.config.file("Favorites.xml")); };
    // The text is one the manager would not write, so any save shows by its disappearance.
    env.config.write("Favorites.xml", "marker");

    // Exactly fifteen seconds aren't enough; the sixteenth brings the write.
    ASSERT_TRUE(env.clock.advanceAndWait(std::chrono::seconds(15)));
    EXPECT_EQ(env.config.read("Favorites.xml"), "marker");
    ASSERT_TRUE(env.clock.advanceAndWait(std::chrono::seconds(1)));
    EXPECT_NE(env.config.read("Favorites.xml"), "marker");
    EXPECT_FALSE(favorites().isDirty());

    // Changes in between go together into one later write.
    env.config.write("Favorites.xml", "marker");
    const auto before = modified();
    favorites().setFavoriteDir("/a/", "A");
    ASSERT_TRUE(env.clock.advanceAndWait(std::chrono::seconds(5)));
    favorites().setFavoriteDir("/b/", "B");
    ASSERT_TRUE(env.clock.advanceAndWait(std::chrono::seconds(5)));
    // Ten seconds after the last save, the file still has its old time, though two changes are
    // pending.
    EXPECT_EQ(modified(), before);
    // Now 5 + 5 + 6 = 16 seconds have passed since the last save. The time runs from that save and
    // not from the latest change, which is just 11 seconds old, so steady changes can't put the
    // write off.
    ASSERT_TRUE(env.clock.advanceAndWait(std::chrono::seconds(6)));
    const auto written = env.config.read("Favorites.xml");
    EXPECT_NE(written.find("/a/"), std::string::npos);
    EXPECT_NE(written.find("/b/"), std::string::npos);
    // Stops the timer before the fixture takes the environment down.
    TimerManager::getInstance()->shutdown();
}

TEST_F(FavoritesFileTest, AFailedWriteStaysPendingForTheNextSave) {
    // A directory under the name of the temporary file makes it impossible to open that file for
    // writing.
    std::filesystem::create_directory(env.config.file("Favorites.xml.tmp"));
    favorites().setFavoriteDir("/kept/", "Kept");
    favorites().save();
    // The failed save must not clear the pending state, or the change would be lost without notice
    // at shutdown.
    EXPECT_TRUE(favorites().isDirty());
    EXPECT_FALSE(Util::fileExists(env.config.file("Favorites.xml")));

    std::filesystem::remove(env.config.file("Favorites.xml.tmp"));
    // shutdown() saves what is pending, so no further change is needed once the way is free.
    favorites().shutdown();
    EXPECT_FALSE(favorites().isDirty());
    EXPECT_NE(env.config.read("Favorites.xml").find("/kept/"), std::string::npos);
}

TEST_F(FavoritesFileTest, ADocumentThatWouldNotLoadLeavesTheLastFileAndStaysPending) {
    favorites().setFavoriteDir("/kept/", "Kept");
    favorites().save();
    const auto kept = env.config.read("Favorites.xml");

    const auto entry = FavoriteHubEntryPtr(new FavoriteHubEntry());
    entry->setServer("adc://hub");
    // A description of this length gives a document that the reader would refuse, so the save has
    // to fail before it replaces the good file.
    entry->setDescription(std::string(SimpleXMLReader::MAX_TEXT_SIZE, 'd'));
    favorites().addFavoriteHub(entry);
    favorites().save();
    EXPECT_TRUE(favorites().isDirty());
    EXPECT_EQ(env.config.read("Favorites.xml"), kept);

    // The manager holds this same entry, so the shorter text reaches its list directly. The next
    // save has something to write because the failed one left the change pending.
    entry->setDescription("short");
    favorites().save();
    EXPECT_FALSE(favorites().isDirty());
    env.restart();
    ASSERT_EQ(favorites().getFavoriteHubs().size(), 1u);
    EXPECT_EQ(favorites().getFavoriteHubs()[0]->getDescription(), "short");
}

TEST_F(FavoritesFileTest, NothingChangedWritesNothingAndShutdownWritesWhatIsPending) {
    favorites().save();
    // Without a change save() doesn't even create the file.
    EXPECT_FALSE(Util::fileExists(env.config.file("Favorites.xml")));
    const auto entry = FavoriteHubEntryPtr(new FavoriteHubEntry());
    entry->setServer("adc://hub");
    favorites().addFavoriteHub(entry);
    favorites().shutdown();
    EXPECT_NE(env.config.read("Favorites.xml").find("adc://hub"), std::string::npos);
}

TEST_F(FavoritesFileTest, AKillDuringSavesLeavesAWholePrivateFile) {
    // Each path is over 100 characters long, which makes a file of more than 200000 bytes. A save
    // then takes long enough for a kill to fall into the middle of it.
    for (int i = 0; i < 2000; ++i)
        favorites().setFavoriteDir("/data/" + std::string(100, 'd') + std::to_string(i) + "/", "Name");
    // A complete file must be there before the first kill, or the first round might find none.
    favorites().save();

    for (int round = 0; round < 6; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it can't return into the test framework; just
            // the kill ends it. The name changes with each pass, so each save has something to
            // write.
            for (int i = 0;; ++i) {
                favorites().setFavoriteDir("/round/", std::to_string(i));
                favorites().save();
            }
        }
        // The delay grows from 20 to 175 milliseconds over the six rounds, so the kills fall on
        // different points of a save.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 31 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Makes sure that the child was ended by the signal and hadn't stopped earlier for a
        // reason of its own.
        ASSERT_TRUE(WIFSIGNALED(status));

        SimpleXML whole;
        EXPECT_NO_THROW(whole.fromXML(env.config.read("Favorites.xml"))) << "round " << round;
        for (const auto* name : {"Favorites.xml", "Favorites.xml.bak"}) {
            struct stat info {};
            // The backup may not exist, so a name that can't be looked up is passed over. Where a
            // file exists, just its owner may read and write it, since hub passwords and the
            // private id are stored there.
            if (::stat(env.config.file(name).c_str(), &info) == 0) {
                EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
            }
        }
        env.restart();
        // At least 2000, because /round/ adds one more entry once a save of a child has gone
        // through.
        EXPECT_GE(favorites().getFavoriteDirectories().size(), 2000u) << "round " << round;
    }
}

// The text is well-formed XML, so parsing succeeds and just the name of the root element gives it
// away. The manager then has to turn to the backup as it does for a broken file.
TEST_F(FavoritesFileTest, AnotherKindOfDocumentInTheFileLeavesTheFavouritesOfTheBackup) {
    const std::string backup =
        document("<FavoriteDirs Version=\"2\"><Directory Name=\"Music\"><Target>/data/music/</Target>"
                 "</Directory></FavoriteDirs>");
    env.config.write("Favorites.xml.bak", backup);
    loadFile(SimpleXML::utf8Header + "<Recents/>");
    EXPECT_EQ(favorites().getFavoriteDirectories(), (FavoriteManager::FavoriteDirectoryMap{{"/data/music/", "Music"}}));
    // The backup is the last good copy: the refused document must not have been moved over it
    // during the load.
    EXPECT_EQ(env.config.read("Favorites.xml.bak"), backup);
}

} // namespace
} // namespace vesk
