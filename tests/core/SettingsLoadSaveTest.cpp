/*
 * Follows the settings store through saving, restarting and loading Veskline.xml, with real files
 * in a temporary directory. The fixture creates the store and the log manager, attaches a recorder
 * to the log and a listener to the store, and takes everything down in reverse order. Some tests
 * write a document by hand and check what load() makes of it; others save, replace the store
 * through restart() and check what survived. Damaged files, refused documents, failed saves and a
 * process killed while saving are covered too, and results are judged by values, file contents,
 * listener events and log messages together.
 */
#include <torvane/CID.h>
#include <torvane/CoreUtil.h>
#include <torvane/LogManager.h>
#include <torvane/QueueItem.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/Version.h>

#include "support/DescriptorsUsedUp.h"
#include "support/TempConfigDirectory.h"

#include <boost/asio/ip/address_v6.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using History = std::vector<std::string>;

// Used both to build input files and to compare saved ones byte for byte, so it must match what
// the store writes, down to the line end.
const std::string header = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

// The first argument goes inside the Settings element, the second beside it, where the histories
// and the listener's own element belong. Callers that compare a saved file must supply the tabs
// and line ends themselves.
std::string settingsDocument(const std::string& settings, const std::string& rest = std::string()) {
    return header + "<Veskline>\r\n\t<Settings>\r\n" + settings + "\t</Settings>\r\n" + rest + "</Veskline>\r\n";
}

class LogRecorder : public LogManagerListener {
public:
    // The lock lets a message be logged on another thread while a test reads the list.
    void on(Message, const LogMessagePtr& message) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        texts.push_back(message->getText());
    }

    // Returns a copy made under the lock, so the caller can index it freely while further messages
    // arrive.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> l(cs);
        return texts;
    }

private:
    std::mutex cs;
    std::vector<std::string> texts;
};

// Records the store's events and takes part in the file like the managers that keep data in it.
class FileParticipant : public SettingsManagerListener {
public:
    // The event is counted even when the document has no Participant element; ownData then stays
    // empty.
    void on(Load, SimpleXML& xml) noexcept override {
        ++loads;
        if (xml.findChild("Participant"))
            ownData = xml.getChildData();
    }
    // One entry for each load, so a test sees both how often the event came and with what result.
    void on(Loaded, bool loaded) noexcept override { loadedResults.push_back(loaded); }
    // The element is added beside Settings, and therefore appears in the expected text of every
    // file saved by a store that has this listener.
    void on(Save, SimpleXML& xml) noexcept override { xml.addTag("Participant", "kept"); }

    int loads = 0;
    std::string ownData;
    std::vector<bool> loadedResults;
};

class SettingsLoadSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's members are constructed before this runs, so the temporary directory
        // already exists when the store is created.
        S::newInstance();
        LogManager::newInstance();
        LogManager::getInstance()->addListener(&log);
        settings().addListener(&participant);
    }

    // The listeners are members of the fixture and have to be detached while the store and the log
    // manager still exist.
    void TearDown() override {
        settings().removeListener(&participant);
        LogManager::getInstance()->removeListener(&log);
        LogManager::deleteInstance();
        S::deleteInstance();
    }

    // Asks for the instance each time, because restart() replaces it; a reference kept across a
    // restart would refer to the earlier store.
    static S& settings() { return *S::getInstance(); }

    // Loads the settings file, answering the bind-address question with the given answer.
    void load(bool answer = true) {
        // Each question is recorded before it is answered. The answer true gives up an address
        // that was not found and returns to the default, while false keeps it. The two flags are
        // not needed here.
        settings().load([this, answer](const std::string& message, bool, bool) {
            questions.push_back(message);
            return answer;
        });
    }

    // A fresh store, as after a restart, that reads what the last one saved.
    void restart() {
        // The listener must leave the old store before that store is replaced. Its counters start
        // again from zero with the assignment below, whereas the log and the questions are kept,
        // so tests that reuse them clear the questions themselves.
        settings().removeListener(&participant);
        S::newInstance();
        participant = FileParticipant();
        settings().addListener(&participant);
    }

    std::vector<std::string> corruptedCopies() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(config.path())) {
            // The prefix leaves out Veskline.xml itself, its backup and its temporary file.
            if (entry.path().filename().string().rfind("Veskline.xml.CORRUPTED_", 0) == 0)
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test::TempConfigDirectory config;
    LogRecorder log;
    FileParticipant participant;
    std::vector<std::string> questions;
};

// Has the 39 characters that a generated identity has too. A fixed one makes the saved text
// predictable.
const std::string fixedCid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

TEST_F(SettingsLoadSaveTest, SaveWritesExactlyTheSetSettingsAndTheIdentity) {
    settings().setStr(S::Nick, "tester");
    settings().setStr(S::CID, fixedCid);
    settings().setInt(S::Slots, 5);
    settings().setInt(S::DownloadSlots, -3);
    settings().setInt(S::ExtraSlots, 3, true);
    settings().setBool(S::AutoFollow, false);
    settings().setInt64(S::TotalUpload, 123456789012LL);
    settings().addHistoryItem("a<b", S::HISTORY_SEARCH);
    settings().addHistoryItem("/downloads/", S::HISTORY_DOWNLOAD_DIR);
    // This flag keeps the download directory added above out of the file, so the expected text
    // holds only the search history.
    settings().setBool(S::ClearDirHistory, true);

    ASSERT_TRUE(settings().save());

    // The order in the file does not follow the order of the calls: texts come first, then
    // integers, switches written as 0 or 1, and 64-bit numbers last. ConfigVersion, ConfigName and
    // ConfigBuildNumber were not set by the test; the save adds them. The listener's element
    // follows the histories.
    const std::string expected = settingsDocument(
        "\t\t<Nick type=\"string\">tester</Nick>\r\n"
        "\t\t<ConfigVersion type=\"string\">" + versionText() + "</ConfigVersion>\r\n"
        "\t\t<ConfigName type=\"string\">" + appIdentifier() + "</ConfigName>\r\n"
        "\t\t<CID type=\"string\">" + fixedCid + "</CID>\r\n"
        "\t\t<Slots type=\"int\">5</Slots>\r\n"
        "\t\t<DownloadSlots type=\"int\">-3</DownloadSlots>\r\n"
        "\t\t<ExtraSlots type=\"int\">3</ExtraSlots>\r\n"
        "\t\t<ConfigBuildNumber type=\"int\">" + std::to_string(buildNumber()) + "</ConfigBuildNumber>\r\n"
        "\t\t<AutoFollow type=\"int\">0</AutoFollow>\r\n"
        "\t\t<ClearDirHistory type=\"int\">1</ClearDirHistory>\r\n"
        "\t\t<TotalUpload type=\"int64\">123456789012</TotalUpload>\r\n",
        "\t<SearchHistory>\r\n"
        "\t\t<HistoryItem>a&lt;b</HistoryItem>\r\n"
        "\t</SearchHistory>\r\n"
        "\t<Participant>kept</Participant>\r\n");
    EXPECT_EQ(config.read("Veskline.xml"), expected);
}

TEST_F(SettingsLoadSaveTest, FirstStartGeneratesAnIdentityThatTheNextSaveKeeps) {
    // No file exists yet. That is no error: the result is false, the Load event does not come, and
    // nothing is logged or asked.
    load();
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{false}));
    EXPECT_EQ(participant.loads, 0);
    EXPECT_TRUE(log.received().empty());
    EXPECT_TRUE(questions.empty());

    const std::string cid = settings().getStr(S::CID);
    ASSERT_EQ(cid.size(), 39u);
    EXPECT_FALSE(CID(cid).isZero());
    // An unset UDPPort takes its default from InPort. Neither port was set, so neither appears in
    // the saved text below.
    EXPECT_EQ(settings().getDefault(S::UDPPort), settings().getInt(S::InPort));

    ASSERT_TRUE(settings().save());
    const std::string saved = config.read("Veskline.xml");
    EXPECT_EQ(saved, settingsDocument(
                         "\t\t<ConfigVersion type=\"string\">" + versionText() + "</ConfigVersion>\r\n"
                         "\t\t<ConfigName type=\"string\">" + appIdentifier() + "</ConfigName>\r\n"
                         "\t\t<CID type=\"string\">" + cid + "</CID>\r\n"
                         "\t\t<ConfigBuildNumber type=\"int\">" + std::to_string(buildNumber()) +
                         "</ConfigBuildNumber>\r\n",
                         "\t<Participant>kept</Participant>\r\n"));

    restart();
    load();
    // The identity now comes from the file; a newly generated one would differ.
    EXPECT_EQ(settings().getStr(S::CID), cid);
    EXPECT_EQ(participant.ownData, "kept");
    // The successful second load made the backup, as an exact copy of the file it read.
    EXPECT_EQ(config.read("Veskline.xml.bak"), saved);
}

TEST_F(SettingsLoadSaveTest, ReadingRulesClampsAndTypesOnLoad) {
    // Each element breaks or strains one reading rule: repeated, empty, with the wrong type
    // attribute or none, unknown, not a number, or out of range. The load must still succeed as a
    // whole.
    config.write("Veskline.xml",
                 settingsDocument("<Slots type=\"int\">0</Slots>"
                                  "<Slots type=\"int\">9</Slots>"
                                  "<Nick type=\"string\"></Nick>"
                                  "<AutoFollow type=\"int\">2</AutoFollow>"
                                  "<KeepLists type=\"int\">yes</KeepLists>"
                                  "<ExtraSlots type=\"string\">  7 slots</ExtraSlots>"
                                  "<Description type=\"int\">12</Description>"
                                  "<TotalDownload>-5</TotalDownload>"
                                  "<NoSuchSetting>1</NoSuchSetting>"
                                  "<CID>" + fixedCid + "</CID>"
                                  "<InPort>4000</InPort>"
                                  "<MaxCommandLength>99999999999</MaxCommandLength>"
                                  "<UploadSpeed>fast</UploadSpeed>"
                                  "<SearchHistoryMax>0</SearchHistoryMax>",
                                  "<SearchHistory><HistoryItem>lost</HistoryItem></SearchHistory>"
                                  "<ExcludeHistory><HistoryItem>x</HistoryItem><HistoryItem>y</HistoryItem>"
                                  "<HistoryItem>x</HistoryItem></ExcludeHistory>"));
    load();

    // The first of two equal elements counts. Its 0 is raised to the minimum of 1, and the later 9
    // is ignored.
    EXPECT_EQ(settings().getInt(S::Slots), 1);
    EXPECT_TRUE(settings().isSet(S::Slots));
    // An empty element leaves the setting unset instead of storing an empty text.
    EXPECT_FALSE(settings().isSet(S::Nick));
    // Any number other than zero would do for a switch; 2 reads as true.
    EXPECT_TRUE(settings().getBool(S::AutoFollow));
    // Text without digits reads as 0, hence false, but the setting still counts as set.
    EXPECT_FALSE(settings().getBool(S::KeepLists));
    EXPECT_TRUE(settings().isSet(S::KeepLists));
    // The setting's own type decides, not the attribute: this one is an integer in spite of
    // "string". Leading spaces are skipped and reading stops after the digits, so "  7 slots"
    // gives 7.
    EXPECT_EQ(settings().getInt(S::ExtraSlots), 7);
    // The same rule the other way round: a text setting keeps "12" as text although the attribute
    // says int.
    EXPECT_EQ(settings().getStr(S::Description), "12");
    EXPECT_EQ(settings().getInt64(S::TotalDownload), -5);
    EXPECT_EQ(settings().getStr(S::CID), fixedCid);
    // Not in the file, so it follows the InPort of 4000 while remaining unset, as checked below.
    EXPECT_EQ(settings().getInt(S::UDPPort), 4000);
    // 99999999999 does not fit into an int and is held at the largest value instead of wrapping
    // round.
    EXPECT_EQ(settings().getInt(S::MaxCommandLength), std::numeric_limits<int>::max());
    EXPECT_FALSE(settings().isSet(S::UDPPort));
    // UploadSpeed is a text setting, yet it does not keep a word that is no speed.
    EXPECT_EQ(settings().getStr(S::UploadSpeed), "0.1");
    // A maximum of 0 leaves no room for the one item in the file.
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_SEARCH).empty());
    // The items arrive as x, y, x. The repeated x moves to the end instead of being listed twice,
    // which gives y, x.
    EXPECT_EQ(settings().getHistoryItems(S::HISTORY_EXCLUDE), (History{"y", "x"}));
    EXPECT_EQ(participant.loads, 1);
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{true}));
}

// A hand-edited segment count below one would leave every manual-segment download without a segment.
TEST_F(SettingsLoadSaveTest, SegmentCountsBelowOneLoadAsOne) {
    for (const char* written : {"0", "-1", "-256"}) {
        restart();
        config.write("Veskline.xml", settingsDocument("<SegmentsManual type=\"int\">1</SegmentsManual>"
                                                      "<NumberOfSegments type=\"int\">" +
                                                      std::string(written) + "</NumberOfSegments>"));
        load();
        EXPECT_EQ(settings().getInt(S::NumberOfSegments), 1) << written;
        // The queue must see the corrected number as well, since the manual count is switched on
        // in the file.
        EXPECT_EQ(static_cast<int>(QueueItem::getMaxSegments(100)), 1) << written;
    }
}

TEST_F(SettingsLoadSaveTest, ProfileInTheFileSetsTheDefaultsOfUnsetSettings) {
    struct Case {
        int profile;
        std::string extra;
        bool multiChunk;
        int searchInterval;
    };
    // A profile changes defaults only. Profile 1 turns MultiChunk off, but the third case sets it
    // in the file, and the explicit value wins while the search interval of 10 still comes from
    // the profile.
    const Case cases[] = {
        {0, "", true, 15},
        {1, "", false, 10},
        {1, "<MultiChunk>1</MultiChunk>", true, 10},
        {2, "", true, 10},
        {5, "", true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        restart();
        config.write("Veskline.xml",
                     settingsDocument("<SettingsProfile>" + std::to_string(c.profile) + "</SettingsProfile>" + c.extra));
        load();
        EXPECT_EQ(settings().getBool(S::MultiChunk), c.multiChunk);
        EXPECT_EQ(settings().getInt(S::MinimumSearchInterval), c.searchInterval);
        // The interval is a default taken from the profile, so it must not count as set by the
        // user.
        EXPECT_FALSE(settings().isSet(S::MinimumSearchInterval));
    }
}

// The ports' defaults are drawn anew at every start: a port that the user gives the value shown
// (this run's draw, say to forward it in a router) must not be drawn again at the next start.
TEST_F(SettingsLoadSaveTest, APortWrittenEqualToThisRunsDrawIsKeptAtTheNextStart) {
    for (const auto port : {S::InPort, S::UDPPort, S::TLSPort}) {
        SCOPED_TRACE(S::storedNames[port]);
        restart();
        // Only the identity is in the file, so the port read next is this run's draw.
        config.write("Veskline.xml", settingsDocument("<CID>" + fixedCid + "</CID>"));
        load();
        const int shown = settings().getInt(port);
        // The value equals the current default, but the call must still mark the port as set, or
        // the save would leave it out.
        settings().setInt(port, shown);
        ASSERT_TRUE(settings().save());

        restart();
        load();
        // Checked beside the value, because a new draw could match the old one by chance.
        EXPECT_TRUE(settings().isSet(port));
        EXPECT_EQ(settings().getInt(port), shown);
    }
}

// An unset port is drawn at every start, also beside the port that the other listener was given in
// the file; both cannot listen on one port.
TEST_F(SettingsLoadSaveTest, AnUnsetTransferPortIsNeverDrawnEqualToTheOneInTheFile) {
    const uint32_t seed = 4711;
    // The same seed before each restart repeats the same draws, which makes a rare collision
    // happen on demand. The ports are drawn when the store is created, so their defaults can be
    // read here without a load.
    Util::seedRand(seed);
    restart();
    const int drawnTransfers = settings().getDefault(S::InPort);
    const int drawnEncrypted = settings().getDefault(S::TLSPort);

    struct Case {
        S::IntSetting written;
        int value;
        S::IntSetting drawn;
    };
    // Each case writes for one listener exactly the number that the seed would draw for the other.
    // In the first, InPort gets the number drawn for TLSPort, and TLSPort is left unset.
    for (const auto& c : {Case{S::InPort, drawnEncrypted, S::TLSPort}, Case{S::TLSPort, drawnTransfers, S::InPort}}) {
        SCOPED_TRACE(S::storedNames[c.written]);
        config.write("Veskline.xml", settingsDocument("<CID>" + fixedCid + "</CID><" + S::storedNames[c.written] +
                                                      ">" + std::to_string(c.value) + "</" +
                                                      S::storedNames[c.written] + ">"));
        // Seeding must come directly before the restart; random numbers used in between would
        // shift the draws and the collision would not occur.
        Util::seedRand(seed);
        restart();
        load();
        EXPECT_EQ(settings().getInt(c.written), c.value);
        EXPECT_FALSE(settings().isSet(c.drawn));
        // The unset port has to give way, and the replacement must still lie in the range from
        // 10000 to 31999.
        EXPECT_NE(settings().getInt(c.drawn), c.value);
        EXPECT_GE(settings().getInt(c.drawn), 10000);
        EXPECT_LE(settings().getInt(c.drawn), 31999);
        // Holds in both cases, whether InPort was written in the file or drawn.
        EXPECT_EQ(settings().getInt(S::UDPPort), settings().getInt(S::InPort));
    }
}

TEST_F(SettingsLoadSaveTest, OtherDocumentElementIsAFailedLoad) {
    // The document is well formed and holds Slots 9, while the backup holds 8, so the number shows
    // which of them was used.
    const std::string other = header + "<Other><Settings><Slots>9</Slots></Settings></Other>\r\n";
    const std::string good = settingsDocument("<Slots>8</Slots>");
    config.write("Veskline.xml", other);
    config.write("Veskline.xml.bak", good);
    load();
    EXPECT_EQ(settings().getInt(S::Slots), 8);
    EXPECT_EQ(config.read("Veskline.xml.bak"), good);
    EXPECT_EQ(config.read("Veskline.xml"), good);
    ASSERT_EQ(corruptedCopies().size(), 1u);
    EXPECT_EQ(config.read(corruptedCopies()[0]), other);
    // A recovery from the backup counts as a successful load for the listeners.
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{true}));
    const auto messages = log.received();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("Expecting the document element Veskline"), std::string::npos) << messages[0];
}

TEST_F(SettingsLoadSaveTest, BrokenFileWithoutBackupIsKeptBeforeTheNextSave) {
    const std::string other = header + "<Other/>\r\n";
    config.write("Veskline.xml", other);
    load();
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{false}));
    // Nothing was read, so this is the default.
    EXPECT_EQ(settings().getInt(S::Slots), 2);
    // This save writes a new Veskline.xml. The refused content must survive it under the other
    // name.
    ASSERT_TRUE(settings().save());
    ASSERT_EQ(corruptedCopies().size(), 1u);
    EXPECT_EQ(config.read(corruptedCopies()[0]), other);
}

// The reader refuses longer texts, so a setting that took one would save and then cost the user
// the whole file at the next start.
TEST_F(SettingsLoadSaveTest, TextsLongerThanTheReaderTakesAreCutWhenSet) {
    const size_t limit = SimpleXMLReader::MAX_TEXT_SIZE;
    settings().setStr(S::CID, fixedCid);
    settings().setStr(S::DefaultAwayMessage, std::string(limit + 10, 'a'));
    EXPECT_EQ(settings().getStr(S::DefaultAwayMessage), std::string(limit, 'a'));
    // Not inside a character: "\xC3\xA9" would straddle the limit.
    settings().setStr(S::DownloadDirectory, std::string(limit - 1, 'd') + "\xC3\xA9");
    // The text was limit - 1 bytes plus a character of two, one byte too many in all. Cutting at
    // the limit would leave half of that character, so it is dropped whole and limit - 1 bytes
    // remain.
    EXPECT_EQ(settings().getStr(S::DownloadDirectory), std::string(limit - 1, 'd'));
    // A history item is refused when too long, not cut as a setting is. The limit itself is still
    // allowed, as the next line shows.
    EXPECT_FALSE(settings().addHistoryItem(std::string(limit + 1, 'h'), S::HISTORY_SEARCH));
    EXPECT_TRUE(settings().addHistoryItem(std::string(limit, 'h'), S::HISTORY_SEARCH));
    ASSERT_TRUE(settings().save());

    restart();
    load();
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{true}));
    EXPECT_EQ(settings().getStr(S::CID), fixedCid);
    // A text of exactly the limit survives saving and loading, so the cut is not one byte too
    // generous.
    EXPECT_EQ(settings().getStr(S::DefaultAwayMessage), std::string(limit, 'a'));
    EXPECT_EQ(settings().getHistoryItems(S::HISTORY_SEARCH), (History{std::string(limit, 'h')}));
}

TEST_F(SettingsLoadSaveTest, TextSplitByACommentIsCutAndSavedReadably) {
    const size_t limit = SimpleXMLReader::MAX_TEXT_SIZE;
    // Each half is below the limit on its own, but the two joined by the reader make 2 * limit -
    // 200 characters. The comment between them is what lets such a text through the reader.
    const std::string half(limit - 100, 'x');
    config.write("Veskline.xml",
                 settingsDocument("<CID>" + fixedCid + "</CID><DefaultAwayMessage>" + half + "<!-- c -->" + half +
                                  "</DefaultAwayMessage>",
                                  "<SearchHistory><HistoryItem>" + half + "<!-- c -->" + half +
                                      "</HistoryItem></SearchHistory>"));
    load();
    // The joined setting is cut to the limit and the joined history item dropped, the same rules
    // as for values set by a call.
    EXPECT_EQ(settings().getStr(S::DefaultAwayMessage).size(), limit);
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_SEARCH).empty());
    // Saved now, the text is a single piece without the comment, so it would be refused at the
    // next load had it not been cut.
    ASSERT_TRUE(settings().save());

    restart();
    load();
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{true}));
    EXPECT_EQ(settings().getStr(S::CID), fixedCid);
    EXPECT_EQ(settings().getStr(S::DefaultAwayMessage).size(), limit);
}

TEST_F(SettingsLoadSaveTest, DocumentTheReaderWouldRefuseIsNotWritten) {
    settings().setInt(S::Slots, 6);
    ASSERT_TRUE(settings().save());
    const std::string saved = config.read("Veskline.xml");

    // A document built directly does not pass through setStr(), which would have cut the text, so
    // only the check made on saving can stop it.
    SimpleXML xml;
    xml.addTag("Veskline");
    xml.stepIn();
    xml.addTag("Participant", std::string(SimpleXMLReader::MAX_TEXT_SIZE + 1, 'p'));
    // Without an error function the message goes to the log, where it is looked for below.
    EXPECT_FALSE(S::saveSettingFile(xml, Util::UserConfig, "Veskline.xml", nullptr));
    EXPECT_EQ(config.read("Veskline.xml"), saved);
    const auto messages = log.received();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Failed to save the file " + config.file("Veskline.xml") + ": ", 0), 0u);
    // This form takes a finished document, and its reason reads differently from the one that the
    // form with a writer function gives for a text that is too long.
    EXPECT_NE(messages[0].find("Buffer overflow"), std::string::npos) << messages[0];
}

TEST_F(SettingsLoadSaveTest, CorruptFileIsRecoveredFromBackupThroughTheLog) {
    const std::string good = settingsDocument("<Slots>8</Slots>");
    // Half of the document ends before its closing tags, so it cannot be taken as complete.
    config.write("Veskline.xml", good.substr(0, good.size() / 2));
    config.write("Veskline.xml.bak", good);

    load();
    EXPECT_EQ(settings().getInt(S::Slots), 8);
    EXPECT_EQ(config.read("Veskline.xml"), good);
    EXPECT_EQ(corruptedCopies().size(), 1u);

    const auto messages = log.received();
    ASSERT_EQ(messages.size(), 2u);
    // The failure is logged first and the recovery second, so the log tells the events in order.
    EXPECT_EQ(messages[0].rfind("Failed to load the file " + config.file("Veskline.xml") + ": ", 0), 0u);
    EXPECT_EQ(messages[1].rfind("Settings were recovered from the file " + config.file("Veskline.xml.bak"), 0), 0u);
    EXPECT_EQ(participant.loadedResults, (std::vector<bool>{true}));
}

TEST_F(SettingsLoadSaveTest, MissingBindAddressIsAskedAboutOnce) {
    // The IPv4 address is one that the machine is expected not to have. The IPv6 entry stands for
    // every interface and raises no question.
    const std::string file = settingsDocument("<BindAddress>10.255.254.253</BindAddress><BindAddress6>::</BindAddress6>");
    config.write("Veskline.xml", file);
    load(false);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("The IPv4 bind address 10.255.254.253 doesn't appear"), std::string::npos);
    // The answer was false, so the address stays although no interface has it.
    EXPECT_EQ(settings().getStr(S::BindAddress), "10.255.254.253");

    restart();
    questions.clear();
    // Written again so that both answers start from the same file.
    config.write("Veskline.xml", file);
    load(true);
    EXPECT_EQ(questions.size(), 1u);
    // The answer true removes the setting, and the default for every interface shows through.
    EXPECT_FALSE(settings().isSet(S::BindAddress));
    EXPECT_EQ(settings().getStr(S::BindAddress), "0.0.0.0");
}

// A system that cannot list its interfaces (no descriptor left, no netlink in a sandbox) proves
// no address missing: the user's choice is kept and nobody is asked.
TEST_F(SettingsLoadSaveTest, BindAddressIsKeptWhenTheInterfacesCannotBeListed) {
    settings().setStr(S::BindAddress, "10.255.254.253");
    settings().setStr(S::BindAddress6, "fd00::253");
    // Once with interfaces first: the sanitizers' type checks need a descriptor the first time.
    load(false);
    // Shows that both addresses really are unknown here; otherwise the silence below would prove
    // nothing.
    ASSERT_EQ(questions.size(), 2u);
    questions.clear();
    {
        test::DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.active);
        // If a question were asked, this answer would drop the addresses, so the unchanged values
        // confirm that none was.
        load(true);
    }
    EXPECT_TRUE(questions.empty()) << questions.front();
    EXPECT_EQ(settings().getStr(S::BindAddress), "10.255.254.253");
    EXPECT_EQ(settings().getStr(S::BindAddress6), "fd00::253");
}

// The loopback interface is no adapter of the list, but it is always there: dropping the setting would
// open the listeners on every interface.
TEST_F(SettingsLoadSaveTest, LoopbackBindAddressesAreKept) {
    for (const auto& [v4, v6] : {std::pair<std::string, std::string>{"127.0.0.1", "::1"}, {"127.1.2.3", "::1"}}) {
        restart();
        questions.clear();
        config.write("Veskline.xml", settingsDocument("<BindAddress>" + v4 + "</BindAddress><BindAddress6>" + v6 +
                                                      "</BindAddress6>"));
        load(true);
        EXPECT_TRUE(questions.empty()) << questions.front();
        EXPECT_EQ(settings().getStr(S::BindAddress), v4);
        EXPECT_EQ(settings().getStr(S::BindAddress6), v6);
    }
}

// The address as a user may write it by hand: upper case, every group in four digits.
std::string writtenOut(const std::string& v6) {
    // The 16 bytes come with the high byte first, so each pair forms one group: fe80::1 becomes
    // FE80:0000:0000:0000:0000:0000:0000:0001.
    const auto bytes = boost::asio::ip::make_address_v6(v6).to_bytes();
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // A colon, four digits and the terminating zero take 6 of the 8 characters.
        char group[8];
        std::snprintf(group, sizeof(group), i == 0 ? "%04X" : ":%04X", bytes[i] << 8 | bytes[i + 1]);
        text += group;
    }
    return text;
}

TEST_F(SettingsLoadSaveTest, AnAdapterAddressSpelledOtherwiseIsKept) {
    const auto adapters = CoreUtil::getNetworkAdapters(true);
    if (adapters.empty())
        GTEST_SKIP() << "This machine has no IPv6 address besides the loopback one";
    // Takes a real address of this machine, so only the spelling can make it look unknown.
    const auto written = writtenOut(adapters.front().address);
    config.write("Veskline.xml", settingsDocument("<BindAddress6>" + written + "</BindAddress6>"));
    // Comparing the texts would find no match, and this answer would then remove the setting.
    load(true);
    EXPECT_TRUE(questions.empty()) << questions.front();
    // The spelling in the file is kept; it is not replaced by the short form.
    EXPECT_EQ(settings().getStr(S::BindAddress6), written);
}

TEST_F(SettingsLoadSaveTest, ClearOnExitKeepsHistoriesOutOfTheFile) {
    settings().addHistoryItem("search", S::HISTORY_SEARCH);
    settings().addHistoryItem("word", S::HISTORY_EXCLUDE);
    settings().addHistoryItem("/dir/", S::HISTORY_DOWNLOAD_DIR);
    // Going by what is expected below, this flag clears the search history in spite of its name.
    // The download directories stay, because ClearDirHistory, the flag for them, is not set.
    settings().setBool(S::ClearDirectoryHistory, true);
    settings().setBool(S::ClearExcludeHistory, true);
    ASSERT_TRUE(settings().save());

    restart();
    load();
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_SEARCH).empty());
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_EXCLUDE).empty());
    EXPECT_EQ(settings().getHistoryItems(S::HISTORY_DOWNLOAD_DIR), (History{"/dir/"}));
}

TEST_F(SettingsLoadSaveTest, FailedSaveLeavesThePreviousSettingsReadable) {
    settings().setInt(S::Slots, 6);
    ASSERT_TRUE(settings().save());
    // A directory in the place of the temporary file makes the next save fail before Veskline.xml
    // is touched.
    std::filesystem::create_directory(config.file("Veskline.xml.tmp"));

    // Exists only in memory, so the restart must bring back the 6 that was saved before.
    settings().setInt(S::Slots, 9);
    EXPECT_FALSE(settings().save());
    const auto messages = log.received();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Failed to save the file " + config.file("Veskline.xml"), 0), 0u);

    restart();
    load();
    EXPECT_EQ(settings().getInt(S::Slots), 6);
}

TEST_F(SettingsLoadSaveTest, ProcessKilledWhileSavingLeavesWholeSettings) {
    // Large enough that a save takes a while, so the kills land inside writes.
    settings().setInt(S::SearchHistoryMax, 3000);
    for (int i = 0; i < 3000; ++i)
        settings().addHistoryItem("search text number " + std::to_string(i) + std::string(200, 'x'), S::HISTORY_SEARCH);
    // Saved once before the first kill, so each round has a whole file to fall back on. The
    // children count from 2 upwards.
    settings().setInt(S::Slots, 1, true);
    ASSERT_TRUE(settings().save());

    // The waits are 30, 67, 104, 141, 178 and 215 milliseconds.
    for (int round = 0; round < 6; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot return into the test framework and
            // run the remaining tests a second time.
            for (int slots = 2;; ++slots) {
                settings().setInt(S::Slots, slots);
                settings().save();
            }
        }
        // Kill it at a different moment of its saves each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 37 * round));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure that it has stopped writing before the parent reads the
        // directory.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Confirms that the child was ended by the signal and did not exit by itself.
        ASSERT_TRUE(WIFSIGNALED(status));

        // The parent's store is replaced by what the file holds, and the next child starts from
        // that.
        restart();
        load();
        // All 3000 items must be there, since a partly written file would lack some of them.
        EXPECT_EQ(settings().getHistoryItems(S::HISTORY_SEARCH).size(), 3000u) << "round " << round;
        // How many saves the child finished is unknown, so any number from the first save onwards
        // will do.
        EXPECT_GE(settings().getInt(S::Slots), 1);
        // The main file itself has to be whole every time; a recovery from the backup would have
        // left a copy here.
        EXPECT_TRUE(corruptedCopies().empty());
    }
}

} // namespace
} // namespace vesk
