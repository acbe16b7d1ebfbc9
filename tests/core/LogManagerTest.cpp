/*
 * Drives the log manager against a temporary directory and checks the files it writes, the
 * messages it caches and the events its listeners hear. The fixture creates the settings, points
 * the log directory at the temporary folder and then starts the log, so a test sets file names and
 * formats, logs something and stops the log before reading files back. Stopping matters because
 * lines go through a queue that another thread writes; the cache, the listener and computed paths
 * are checked while the log still runs. Failed writes come back as messages to the same listener,
 * which a test can keep across several starts of the log.
 */
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/FileSizeLimit.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Records the events of the log; the write queue's failure reports arrive on its own thread.
class RecordingListener : public LogManagerListener {
public:
    void on(Message, const LogMessagePtr& message) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        messages.push_back(message);
    }
    void on(MessagesRead) noexcept override { ++readEvents; }
    void on(MessagesCleared) noexcept override { ++clearedEvents; }

    // Hands out a copy, so a test can walk through the messages without holding the lock while the
    // writer thread may still add a failure report.
    std::vector<LogMessagePtr> received() {
        std::lock_guard<std::mutex> l(cs);
        return messages;
    }

    // The counters are kept outside the mutex. The test that reads them compares them right after
    // its own markMessagesRead and clearMessages calls, so those events must have fired by the
    // time the calls return.
    int readEvents = 0;
    int clearedEvents = 0;

private:
    std::mutex cs;
    std::vector<LogMessagePtr> messages;
};

class LogManagerTest : public ::testing::Test {
protected:
    // The directory is set before the log starts, so that no line can be written anywhere but in
    // the temporary folder.
    void SetUp() override {
        SettingsManager::newInstance();
        setStr(SettingsManager::LogDirectory, logs.path());
        startLog();
    }

    // The log goes before the settings, in the reverse order of SetUp. Many tests have already
    // stopped the log by now, so stopLog must bear being called a second time.
    void TearDown() override {
        stopLog();
        SettingsManager::deleteInstance();
    }

    // A new log knows no listeners, so each start registers the fixture's own again. Its messages
    // add up over restarts, as it is not emptied here.
    void startLog() {
        LogManager::newInstance();
        log().addListener(&listener);
    }

    // Deleting the log writes every line still queued, so the files are complete afterwards; the
    // listener outlives the log and hears the failures of those last writes too.
    static void stopLog() { LogManager::deleteInstance(); }

    // Dereferences the instance, so it must not be called between stopLog and the next startLog.
    static LogManager& log() { return *LogManager::getInstance(); }
    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static void setStr(SettingsManager::StrSetting key, const std::string& value) { settings().setStr(key, value); }

    // The name expected for the system log when its file setting is left alone: year, month and a
    // fixed ending, with the date fields filled in from the current time.
    static std::string thisMonthsSystemLog() { return Util::formatTime("%Y-%m-system.log", std::time(nullptr)); }

    bool exists(const std::string& relative) const { return std::filesystem::exists(logs.file(relative)); }

    test::TempDirectory logs;
    RecordingListener listener;
};

TEST_F(LogManagerTest, SystemMessagesAreWrittenAsStampedLines) {
    log().postMessage("first", LogMessage::SEV_INFO, "Share");
    log().postMessage("second\r\nline", LogMessage::SEV_ERROR, "");
    log().postMessage("only for listeners", LogMessage::SEV_NOTIFY, "");
    log().postMessage("third", LogMessage::SEV_VERBOSE, "");
    stopLog();

    const auto lines = logs.read(thisMonthsSystemLog());
    // The whole file has to match, so a line for the SEV_NOTIFY message would fail the test. A
    // line break inside a message stays CR LF in the file and gets no stamp of its own.
    const boost::regex expected(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d\] first\r\n)"
                                R"(\[\d{4}-\d\d-\d\d \d\d:\d\d\] second\r\nline\r\n)"
                                R"(\[\d{4}-\d\d-\d\d \d\d:\d\d\] third\r\n)");
    EXPECT_TRUE(boost::regex_match(lines, expected)) << lines;

    const auto received = listener.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0]->getLabel(), "Share");
    // The message object carries the break as a bare LF, although it was posted, and written to
    // the file, as CR LF.
    EXPECT_EQ(received[1]->getText(), "second\nline");
    EXPECT_EQ(received[2]->getSeverity(), LogMessage::SEV_NOTIFY);
    EXPECT_EQ(received[3]->getType(), LogMessage::TYPE_SYSTEM);
    // Ids grow in the order of posting.
    EXPECT_LT(received[0]->getId(), received[3]->getId());
}

TEST_F(LogManagerTest, NotificationsReachOnlyTheListeners) {
    log().postMessage("note", LogMessage::SEV_NOTIFY, "");
    // Checked before the log is stopped: the listener must have been called by the time
    // postMessage returns, and a notification must leave no trace in the cache.
    EXPECT_EQ(log().getCache().size(), 0u);
    EXPECT_EQ(listener.received().size(), 1u);
    stopLog();
    EXPECT_FALSE(exists(thisMonthsSystemLog()));
}

TEST_F(LogManagerTest, WithoutSystemLogMessagesAreStillCachedAndDelivered) {
    // Switches off the file alone; the cache and the listeners do not depend on this setting.
    settings().setBool(SettingsManager::LogSystem, false);
    log().postMessage("warned", LogMessage::SEV_WARNING, "");
    EXPECT_EQ(log().getCache().size(), 1u);
    EXPECT_EQ(listener.received().size(), 1u);
    stopLog();
    EXPECT_FALSE(exists(thisMonthsSystemLog()));
}

TEST_F(LogManagerTest, CacheKeepsTheLastMessagesUpToItsLimit) {
    // With room for 3, the fourth message pushes out the oldest: after "1" to "4" the cache holds
    // "2", "3" and "4", in that order.
    settings().setInt(SettingsManager::LogMessageCache, 3);
    for (const char* text : { "1", "2", "3", "4" })
        log().postMessage(text, LogMessage::SEV_INFO, "");

    std::string cached;
    for (const auto& message : log().getCache().getLogMessages())
        cached += message->getText();
    EXPECT_EQ(cached, "234");
}

TEST_F(LogManagerTest, ReadAndClearedFireOnlyWhenSomethingChanged) {
    // On an empty cache there is nothing to mark or to clear, so neither event may fire.
    log().markMessagesRead();
    log().clearMessages();
    EXPECT_EQ(listener.readEvents, 0);
    EXPECT_EQ(listener.clearedEvents, 0);

    log().postMessage("a", LogMessage::SEV_INFO, "");
    log().postMessage("b", LogMessage::SEV_WARNING, "");
    // SEV_LAST asks for the unread messages of all severities together: one info and one warning
    // make 2.
    EXPECT_EQ(log().getCache().countUnreadLogMessages(LogMessage::SEV_LAST), 2);
    log().markMessagesRead();
    // The first call left nothing unread, so the second must stay silent and the count of events
    // remains 1.
    log().markMessagesRead();
    EXPECT_EQ(listener.readEvents, 1);
    EXPECT_EQ(log().getCache().countUnreadLogMessages(LogMessage::SEV_LAST), 0);

    log().clearMessages();
    log().clearMessages();
    EXPECT_EQ(listener.clearedEvents, 1);
    EXPECT_EQ(log().getCache().size(), 0u);
}

TEST_F(LogManagerTest, ParametersCannotAddDirectoriesButTheSettingCan) {
    setStr(SettingsManager::LogFileMainChat, "Hubs/%[hubURL].log");
    setStr(SettingsManager::LogFormatMainChat, "<%[nick]> %[message]");
    log().logToArea(LogManager::CHAT, { { "hubURL", "adc://hub.example/../x" }, { "nick", "a/b" }, { "message", "hi" } });
    EXPECT_EQ(log().getPath(LogManager::CHAT, { { "hubURL", "a/b" } }), logs.file("Hubs/a_b.log"));
    stopLog();

    // The replacement is for file names alone: the nick "a/b" appears unchanged in the line.
    EXPECT_EQ(logs.read("Hubs/adc:__hub.example_.._x.log"), "<a/b> hi\r\n");
}

// A settings file edited by hand may name the folder without its final slash.
TEST_F(LogManagerTest, LogDirectoryWithoutItsFinalSlashStillHoldsTheLogs) {
    setStr(SettingsManager::LogDirectory, logs.file("Logs"));
    EXPECT_EQ(log().getPath(LogManager::DOWNLOAD, {}), logs.file("Logs/Downloads.log"));
    log().postMessage("inside", LogMessage::SEV_INFO, "");
    stopLog();

    EXPECT_TRUE(exists("Logs/" + thisMonthsSystemLog()));
    // Joining the setting and the file name without a slash between them would create this file
    // next to the folder instead of inside it.
    EXPECT_FALSE(exists("Logs" + thisMonthsSystemLog()));
}

// Hubs and peers can put a zero byte into a name or a message; it must not cut off what
// follows it, in the line or in the file name (extension and CID included).
TEST_F(LogManagerTest, ZeroBytesInNamesAndLinesCutNothingOff) {
    using namespace std::string_literals;
    setStr(SettingsManager::LogFileMainChat, "%[hubNI].log");
    setStr(SettingsManager::LogFormatMainChat, "<%[message]>");
    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    // The s suffix keeps the text behind the zero byte, where a plain literal would end at it. The
    // two hubs differ only after that byte, so a cut would send both lines into one file named
    // "hub".
    log().logToArea(LogManager::CHAT, { { "hubNI", "hub\0one"s }, { "message", "first\0line"s } });
    log().logToArea(LogManager::CHAT, { { "hubNI", "hub\0two"s }, { "message", "second"s } });

    const CID cid = CID::generate();
    const ParameterMap pm { { "userNI", "nick\0tail"s }, { "userCID", cid.toBase32() } };
    // In the file name the zero byte turns into an underscore, and the CID and extension still
    // follow.
    EXPECT_EQ(log().getPmLogPath(cid, false, pm, false), logs.file("PM/nick_tail." + cid.toBase32() + ".log"));
    stopLog();

    // The line keeps its zero byte as it came, so this comparison needs a string with a length as
    // well.
    EXPECT_EQ(logs.read("hub_one.log"), "<first\0line>\r\n"s);
    EXPECT_EQ(logs.read("hub_two.log"), "<second>\r\n");
    EXPECT_FALSE(exists("hub"));
}

// A file system takes at most 255 bytes per name; hubs and users choose longer names.
TEST_F(LogManagerTest, NamesTooLongForTheFileSystemAreShortened) {
    setStr(SettingsManager::LogFileMainChat, "%[hubNI]/%[userNI].log");
    setStr(SettingsManager::LogFormatMainChat, "%[message]");
    // 100 characters of 3 bytes each, 300 bytes in all. Next to ".log" 251 bytes are left, and 83
    // whole characters fill 249 of them; going up to 251 would split the next one.
    std::string euros;
    for (int i = 0; i < 100; ++i)
        euros += "\xE2\x82\xAC";
    const std::string longHub(300, 'h');
    // 251 bytes and the 4 of ".log" make exactly 255, the longest name that must pass uncut.
    const std::string fitting(251, 'n');

    // A cut keeps whole characters and the extension; a name that fits stays as it is.
    EXPECT_EQ(log().getPath(LogManager::CHAT, { { "hubNI", longHub }, { "userNI", euros } }),
              logs.file(std::string(255, 'h') + "/" + euros.substr(0, 249) + ".log"));
    EXPECT_EQ(log().getPath(LogManager::CHAT, { { "hubNI", "hub" }, { "userNI", fitting } }),
              logs.file("hub/" + fitting + ".log"));

    log().logToArea(LogManager::CHAT, { { "hubNI", longHub }, { "userNI", euros }, { "message", "kept" } });
    const CID cid = CID::generate();
    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    const ParameterMap pm { { "userNI", euros }, { "userCID", cid.toBase32() }, { "message", "private" } };
    // The nick gives way to the CID, which tells the user's log apart.
    const auto pmName = "PM/" + euros.substr(0, 210) + "." + cid.toBase32() + ".log";
    // The dot, the 39 characters of the CID and ".log" take 44 bytes and leave 211 for the nick,
    // which is 70 whole characters or 210 bytes.
    EXPECT_EQ(log().getPmLogPath(cid, false, pm, false), logs.file(pmName));
    log().logPrivateChat(cid, false, pm);
    stopLog();

    EXPECT_EQ(logs.read(std::string(255, 'h') + "/" + euros.substr(0, 249) + ".log"), "kept\r\n");
    // The private chat format is left at its default, which puts a stamp in front, so the search
    // is for the end of the line.
    EXPECT_NE(logs.read(pmName).find("] private\r\n"), std::string::npos);
    // Failed writes are reported with SEV_NOTIFY; finding none shows that the file system accepted
    // the shortened names.
    for (const auto& message : listener.received())
        EXPECT_NE(message->getSeverity(), LogMessage::SEV_NOTIFY) << message->getText();
}

// Cleaning takes the slash after a ".." away, so a hub named ".." joins its folder to the name
// after it; the joined name must fit as well, and keep the CID of a private chat.
TEST_F(LogManagerTest, ANameJoinedByCleaningIsShortenedToo) {
    setStr(SettingsManager::LogFileMainChat, "%[hubNI]/%[userNI].log");
    setStr(SettingsManager::LogFormatMainChat, "%[message]");
    setStr(SettingsManager::LogFilePrivateChat, "%[hubNI]/%[userNI].log");
    setStr(SettingsManager::LogFormatPrivateChat, "%[message]");
    // With ".log" this nick is one byte too long by itself. Cutting it before the join is not
    // enough: 255 bytes behind the "___" left of the hub would make 258.
    const std::string nick(252, 'n');
    const CID cid = CID::generate();
    const ParameterMap params { { "hubNI", ".." }, { "userNI", nick }, { "userCID", cid.toBase32() },
                                { "message", "kept" } };

    // 3 bytes of "___", 248 of the nick and 4 of ".log" make 255.
    const auto chatName = "___" + nick.substr(0, 248) + ".log";
    EXPECT_EQ(log().getPath(LogManager::CHAT, params), logs.file(chatName));
    // Here the dot and the CID take 40 bytes more from the nick: 3 + 208 + 40 + 4 is 255 again.
    const auto pmName = "___" + nick.substr(0, 208) + "." + cid.toBase32() + ".log";
    EXPECT_EQ(log().getPmLogPath(cid, false, params, false), logs.file(pmName));
    log().logToArea(LogManager::CHAT, params);
    log().logPrivateChat(cid, false, params);
    stopLog();

    EXPECT_EQ(logs.read(chatName), "kept\r\n");
    EXPECT_EQ(logs.read(pmName), "kept\r\n");
    // Lines logged to an area are not posted as messages, so anything received here would be a
    // failed write.
    EXPECT_TRUE(listener.received().empty());
}

TEST_F(LogManagerTest, LinesOfOneFileKeepTheOrderOfTheCalls) {
    setStr(SettingsManager::LogFileDownload, "Downloads.log");
    setStr(SettingsManager::LogFormatPostDownload, "%[n]");
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        // Numbered lines make a swapped, lost or doubled one show up in the comparison with the
        // expected text.
        log().logToArea(LogManager::DOWNLOAD, { { "n", std::to_string(i) } });
        expected += std::to_string(i) + "\r\n";
    }
    stopLog();
    EXPECT_EQ(logs.read("Downloads.log"), expected);
}

TEST_F(LogManagerTest, LinesStillQueuedAtShutDownAreWritten) {
    setStr(SettingsManager::LogFileStatus, "%[hubURL]_status.log");
    setStr(SettingsManager::LogFormatStatus, "%[message]");
    // The lines go round three files, 100 to each, and the log is stopped at once, so that the
    // writer is likely to have lines waiting.
    for (int i = 0; i < 300; ++i)
        log().logToArea(LogManager::STATUS, { { "hubURL", "hub" + std::to_string(i % 3) }, { "message", "m" } });
    stopLog();

    for (int hub = 0; hub < 3; ++hub) {
        std::string expected;
        for (int i = 0; i < 100; ++i)
            expected += "m\r\n";
        EXPECT_EQ(logs.read("hub" + std::to_string(hub) + "_status.log"), expected) << hub;
    }
}

TEST_F(LogManagerTest, AppendsToAnExistingFile) {
    // The text is there before the log first opens the file, so truncating it on opening would
    // lose "older".
    logs.write("Uploads.log", "older\r\n");
    setStr(SettingsManager::LogFormatPostUpload, "newer");
    log().logToArea(LogManager::UPLOAD, {});
    stopLog();
    EXPECT_EQ(logs.read("Uploads.log"), "older\r\nnewer\r\n");
}

TEST_F(LogManagerTest, UnwritableLogDirectoryReportsEachLineOnce) {
    // A regular file in the place of a folder makes creating the path fail for root too, whom
    // missing write permissions would not stop.
    logs.write("blocker", "a file where the log directory should be");
    setStr(SettingsManager::LogDirectory, logs.file("blocker/Logs/"));
    log().postMessage("one", LogMessage::SEV_INFO, "");
    log().postMessage("two", LogMessage::SEV_INFO, "");
    stopLog();

    int failures = 0;
    for (const auto& message : listener.received()) {
        // The listener also hears the two posted messages themselves; the failures are told apart
        // by their severity. Notifications are not written to the log, so a failure report cannot
        // fail in its turn and cause another.
        if (message->getSeverity() != LogMessage::SEV_NOTIFY)
            continue;
        ++failures;
        // Calling rfind with position 0 tests for a prefix. The rest of the text, the reason, is
        // left unchecked.
        EXPECT_EQ(message->getText().rfind("Failed to write into " + logs.file("blocker/Logs/"), 0), 0u)
            << message->getText();
        EXPECT_EQ(message->getLabel(), "Application");
    }
    EXPECT_EQ(failures, 2);
}

// A disk that fills up in the middle of a line must not leave that line's first part behind, where
// the next line written, once there is room again, would run on from it.
TEST_F(LogManagerTest, ALineCutShortByAFullDiskLeavesNothingOfItself) {
    const auto path = logs.file("Downloads.log");
    log().log(path, "first");
    // The first line must be on disk before the limit applies, so the log is stopped to write out
    // its queue.
    stopLog();
    {
        // "first" and its line end are 7 bytes, so the limit is 17: the file has room for 10 of
        // the 102 bytes of the next line, which makes the write break off in the middle.
        const test::FileSizeLimit limit(std::string("first\r\n").size() + 10);
        ASSERT_TRUE(limit.active);
        startLog();
        log().log(path, std::string(100, 'x'));
        // Stopped inside the block, so that the queued line is written while the limit still
        // holds; the third line follows after the block has ended.
        stopLog();
    }
    startLog();
    log().log(path, "third");
    stopLog();

    EXPECT_EQ(logs.read("Downloads.log"), "first\r\nthird\r\n");
    const auto received = listener.received();
    // One listener served all three runs of the log, so a single message means that just the long
    // line failed.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->getText().rfind("Failed to write into " + path, 0), 0u) << received[0]->getText();
}

// Opening a named pipe waits for its other end: the lines behind it, the shut-down's wait for them
// and a reader of the log's history would hang on it.
TEST_F(LogManagerTest, ANamedPipeAtALogPathIsRefusedWithoutHoldingUpOtherLines) {
    const auto pipe = logs.file("Uploads.log");
    // The pipe stands where the upload log belongs. The upload line is queued first, so the
    // download line can be written only once the writer has got past the pipe.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    setStr(SettingsManager::LogFormatPostUpload, "into the pipe");
    setStr(SettingsManager::LogFormatPostDownload, "behind it");
    log().logToArea(LogManager::UPLOAD, {});
    log().logToArea(LogManager::DOWNLOAD, {});

    // Waits for a limited time, so a writer stuck on the pipe shows up as a failed check instead
    // of a test that never ends.
    const bool behindWritten = test::eventually([&] { return exists("Downloads.log"); });
    EXPECT_TRUE(behindWritten);
    // Without a refusal the writer waits in the pipe's open: a reader held open until the log has
    // ended lets it go, so that the test can end.
    const int reader = behindWritten ? -1 : ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    // Stopping waits for the queue, so the reader must stay open until this call has returned.
    stopLog();
    if (reader != -1)
        ::close(reader);
    EXPECT_EQ(logs.read("Downloads.log"), "behind it\r\n");
    int failures = 0;
    // The comparison counts as 1 or 0, so the sum is the number of reports that begin with the
    // pipe's path.
    for (const auto& message : listener.received())
        failures += message->getText().rfind("Failed to write into " + pipe + ": ", 0) == 0;
    EXPECT_EQ(failures, 1);

    // Reads on a thread of its own, so that a blocked open can be noticed from here.
    auto reading = std::async(std::launch::async, [&] { return LogManager::readLastLines(pipe, 10, 1024); });
    const bool read = test::eventually(
        [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(read) << "reading the history of a pipe waits for a writer";
    // Opening the other end and closing it again releases a reader that is stuck; without that,
    // the call to get below would never return.
    if (!read)
        ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    EXPECT_EQ(reading.get(), "");
}

TEST_F(LogManagerTest, ReadLastLines) {
    struct Case {
        const char* content;
        size_t lines;
        const char* expected;
    };
    // The count is of line ends. Whatever follows the last one, even nothing, comes on top, and a
    // CR LF is added at the end. Asking for 2 therefore gives b, c and an empty line when c is
    // ended, but a, b and c when it is not. A byte order mark is dropped, and a count of 0 yields
    // nothing at all.
    const Case cases[] = {
        { "a\r\nb\r\nc\r\n", 2, "b\r\nc\r\n\r\n" },
        { "a\r\nb\r\nc", 2, "a\r\nb\r\nc\r\n" },
        { "\xEF\xBB\xBF" "a\r\nb\r\n", 5, "a\r\nb\r\n\r\n" },
        { "a\r\nb\r\n", 0, "" },
        { "", 3, "\r\n" },
    };
    for (const auto& c : cases) {
        logs.write("history.log", c.content);
        EXPECT_EQ(LogManager::readLastLines(logs.file("history.log"), c.lines, 1024), c.expected) << c.content;
    }

    logs.write("long.log", "first line\r\nsecond\r\n");
    // The last 8 bytes are exactly "second" and its line end, so the byte budget decides here and
    // not the count of 10.
    EXPECT_EQ(LogManager::readLastLines(logs.file("long.log"), 10, 8), "second\r\n\r\n");
    // A missing file gives an empty string, whereas an existing empty one gives a line end.
    EXPECT_EQ(LogManager::readLastLines(logs.file("missing.log"), 10, 1024), "");
}

// A private chat shows the end of its log: a byte budget that begins inside a line (or inside a
// character) must not show the rest of that line as a line of its own.
TEST_F(LogManagerTest, ReadLastLinesShowsNoLineCutByTheByteBudget) {
    struct Case {
        size_t bytes;
        const char* expected;
    };
    // "first \xC3\xA9\r\n" is 10 bytes, "second\r\n" 8.
    const Case cases[] = {
        { 18, "first \xC3\xA9\r\nsecond\r\n\r\n" },
        { 17, "second\r\n\r\n" },   // inside the first line
        { 11, "second\r\n\r\n" },   // inside the character
        { 9, "second\r\n\r\n" },    // between CR and LF
        { 8, "second\r\n\r\n" },    // right after the line end
        { 5, "" },                  // no whole line fits
    };
    logs.write("history.log", "first \xC3\xA9\r\nsecond\r\n");
    for (const auto& c : cases)
        EXPECT_EQ(LogManager::readLastLines(logs.file("history.log"), 10, c.bytes), c.expected) << c.bytes;

    logs.write("unended.log", "one\r\ntwo\r\nthree");
    // The file has 15 bytes, so 12 of them begin at the CR that ends "one". That remainder must
    // not appear as an empty line above "two".
    EXPECT_EQ(LogManager::readLastLines(logs.file("unended.log"), 10, 12), "two\r\nthree\r\n");
}

TEST_F(LogManagerTest, PrivateChatOfAnAdcUserGoesOnInTheFileOfAnEarlierNick) {
    const CID cid = CID::generate();
    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    // The CID in the name ties this file to the user, whatever nick stands in front of it.
    logs.write("PM/OldNick." + cid.toBase32() + ".log", "earlier\r\n");

    const ParameterMap params { { "userNI", "NewNick" }, { "userCID", cid.toBase32() }, { "message", "hello" } };
    EXPECT_EQ(log().getPmLogPath(cid, false, params, false), logs.file("PM/OldNick." + cid.toBase32() + ".log"));
    log().logPrivateChat(cid, false, params);
    // With true as the second argument the name is built without a CID, which leads to
    // PM/NewNick.log.
    log().logPrivateChat(CID::generate(), true, params);
    stopLog();

    const auto oldFile = logs.read("PM/OldNick." + cid.toBase32() + ".log");
    // The old text followed directly by a stamp's bracket shows that the new line was appended to
    // the earlier file.
    EXPECT_EQ(oldFile.rfind("earlier\r\n[", 0), 0u) << oldFile;
    EXPECT_NE(oldFile.find("] hello\r\n"), std::string::npos);
    EXPECT_TRUE(exists("PM/NewNick.log"));
}

TEST_F(LogManagerTest, AnEarlierNickBeginningWithADotIsFoundToo) {
    const CID cid = CID::generate();
    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    // Names with a leading dot count as hidden on Unix, and the search through the folder must not
    // pass over them.
    const auto earlier = "PM/.dotted." + cid.toBase32() + ".log";
    logs.write(earlier, "earlier\r\n");

    const ParameterMap params { { "userNI", "Renamed" }, { "userCID", cid.toBase32() } };
    EXPECT_EQ(log().getPmLogPath(cid, false, params, false), logs.file(earlier));
}

// Two users whose long nicks begin alike keep their own logs, and a user's cut log is found again
// under a later nick; the fixed text of the format around the CID stays.
TEST_F(LogManagerTest, CutPrivateChatLogNamesKeepTheCid) {
    // The nicks built from this differ only in their 301st character, which no name of 255 bytes
    // can hold, so the CID alone keeps the two logs apart.
    const std::string sharedStart(300, 'n');
    const CID first = CID::generate();
    const CID second = CID::generate();
    // Lead and tail are the text that must surround the CID at the end of the name. The first
    // setting does not mention the CID, so it is added with a dot; the others place it themselves,
    // the last without an extension.
    const struct {
        const char* setting;
        std::string lead;
        std::string tail;
    } cases[] = {
        { "PM/%[userNI].log", ".", ".log" },
        { "PM/%[userNI]-%[userCID].txt", "-", ".txt" },
        { "PM/%Y %[userNI] (%[userCID])", " (", ")" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        setStr(SettingsManager::LogFilePrivateChat, c.setting);
        const auto pathOf = [&](const CID& cid, const std::string& nick) {
            return log().getPmLogPath(cid, false, { { "userNI", nick }, { "userCID", cid.toBase32() } }, false);
        };
        const auto firstPath = pathOf(first, sharedStart + "1");
        const auto secondPath = pathOf(second, sharedStart + "2");
        EXPECT_NE(firstPath, secondPath);
        const auto name = Util::getFileName(firstPath, '/');
        EXPECT_EQ(name.size(), 255u);
        const auto ending = c.lead + first.toBase32() + c.tail;
        EXPECT_EQ(name.substr(name.size() - ending.size()), ending);

        // The helper takes a path relative to the temporary folder, so the folder's own part is
        // cut off first. The file stays for the following cases, whose settings put other text
        // around the CID and must not pick it up.
        logs.write(firstPath.substr(logs.path().size()), "earlier\r\n");
        EXPECT_EQ(pathOf(first, "Short"), firstPath);
    }
}

// ADC nicks are the users' own and CIDs are public: another user can take a nick that holds
// the CID of someone we chat with.
TEST_F(LogManagerTest, AnotherUsersLogWhoseNickHoldsTheCidIsNotTaken) {
    const CID victim = CID::generate();
    const CID other = CID::generate();
    // The other user's nick is "x." followed by the victim's CID. The victim's CID is in the name,
    // but the owner's own CID stands in the place just before the extension.
    const auto otherFile = "PM/x." + victim.toBase32() + "." + other.toBase32() + ".log";
    logs.write(otherFile, "other's\r\n");
    logs.write("PM/" + other.toBase32() + " x" + victim.toBase32() + ".log", "other's\r\n");
    const ParameterMap params { { "userNI", "Victim" }, { "userCID", victim.toBase32() }, { "message", "hello" } };

    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userCID] %[userNI].log");
    // This setting begins with the CID, so a file that begins with the other user's CID and holds
    // the victim's further on is not a match.
    EXPECT_EQ(log().getPmLogPath(victim, false, params, false),
              logs.file("PM/" + victim.toBase32() + " Victim.log"));

    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    // A match would have to end in a dot, the victim's CID and ".log". One file has the other CID
    // there, and the second has an "x" in place of the dot.
    EXPECT_EQ(log().getPmLogPath(victim, false, params, false), logs.file("PM/Victim." + victim.toBase32() + ".log"));
    log().logPrivateChat(victim, false, params);
    stopLog();
    EXPECT_EQ(logs.read(otherFile), "other's\r\n");
}

TEST_F(LogManagerTest, NewAdcPrivateChatLogCarriesTheCidBeforeTheExtension) {
    const CID cid = CID::generate();
    const ParameterMap params { { "userNI", "Nick" }, { "userCID", cid.toBase32() } };
    struct Case {
        const char* setting;
        std::string expected;
    };
    // The CID goes before the extension, or at the end if there is none. A dot in a folder's name,
    // as in "P.M", does not start an extension, and a setting that already contains the CID gets
    // no second one.
    const Case cases[] = {
        { "PM/%[userNI].log", "PM/Nick." + cid.toBase32() + ".log" },
        { "PM/%[userNI]", "PM/Nick." + cid.toBase32() },
        { "P.M/%[userNI]", "P.M/Nick." + cid.toBase32() },
        { "PM/%[userCID]-%[userNI].txt", "PM/" + cid.toBase32() + "-Nick.txt" },
    };
    for (const auto& c : cases) {
        setStr(SettingsManager::LogFilePrivateChat, c.setting);
        EXPECT_EQ(log().getPmLogPath(cid, false, params, false), logs.file(c.expected)) << c.setting;
    }

    // With grouping by CID switched off, a new log is named after the nick alone.
    settings().setBool(SettingsManager::AdcLogGroupCID, false);
    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    EXPECT_EQ(log().getPmLogPath(cid, false, params, false), logs.file("PM/Nick.log"));
}

TEST_F(LogManagerTest, RememberedPrivateChatPathStaysWhileItsDirectoryHolds) {
    const CID cid = CID::generate();
    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    const ParameterMap first { { "userNI", "First" }, { "userCID", cid.toBase32() } };
    const ParameterMap renamed { { "userNI", "Second" }, { "userCID", cid.toBase32() } };

    // The last argument asks for the path to be remembered for this CID. No file is written in
    // this test, so a later answer with the old nick can only come from memory and not from a
    // search of the folder.
    const auto remembered = log().getPmLogPath(cid, false, first, true);
    EXPECT_EQ(log().getPmLogPath(cid, false, renamed, true), remembered);

    setStr(SettingsManager::LogFilePrivateChat, "Other/%[userNI].log");
    // The remembered path lies under PM, which no longer agrees with the setting, so the path is
    // built anew with the current nick.
    EXPECT_EQ(log().getPmLogPath(cid, false, renamed, false), logs.file("Other/Second." + cid.toBase32() + ".log"));

    setStr(SettingsManager::LogFilePrivateChat, "PM/%[userNI].log");
    // Back under PM the remembered path would fit the setting again; forgetting it lets the new
    // nick take effect.
    log().removePmLogPath(cid);
    EXPECT_EQ(log().getPmLogPath(cid, false, renamed, false), logs.file("PM/Second." + cid.toBase32() + ".log"));
}

} // namespace
} // namespace vesk
