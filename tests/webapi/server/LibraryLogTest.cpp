/*
 * Checks how LibraryLog passes the log lines of websocketpp on to the core's log. Lines caused by
 * connections are limited: the first is written, later ones are counted, and the count is written
 * with the next line after the minute has passed. Other fatal lines bypass the limit. The tests
 * move the time by hand through TestTimerClock and read what reached LogManager from the recorder.
 */
#include "server/LibraryLog.h"

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestTimerClock.h"

#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include <websocketpp/concurrency/basic.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace webserver;

namespace {

using ErrorLog = LibraryLog<websocketpp::concurrency::basic, websocketpp::log::elevel>;
using websocketpp::log::elevel;

class LibraryLogTest : public ::testing::Test {
protected:
    LibraryLogTest() {
        vesk::SettingsManager::getInstance()->setBool(vesk::SettingsManager::LogSystem, false);
        vesk::LogManager::getInstance()->addListener(&recorder);
        log.set_channels(elevel::all);
    }
    // The members, among them the core instances, are still alive while this body runs, so
    // LogManager lets go of the recorder before the recorder is destroyed.
    ~LibraryLogTest() override { vesk::LogManager::getInstance()->removeListener(&recorder); }

    std::vector<std::string> lines() { return recorder.lines(ServerLog::label); }

    // The order of these members matters: clock and config directory exist before the core
    // instances are made and outlast them.
    vesk::test::TestTimerClock clock;
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager> core;
    vesk::test::LogRecorder recorder;
    ErrorLog log{elevel::all, websocketpp::log::channel_type_hint::error};
};

TEST_F(LibraryLogTest, ConnectionErrorsAreCountedIntoOneLineAMinute) {
    // What a client that connects and goes silent leaves behind, many times over.
    for (int i = 0; i < 1500; ++i) {
        log.write(elevel::rerror, "handle_read_handshake error: websocketpp.transport:7 (End of File)");
        log.write(elevel::info, "asio async_shutdown error: asio.misc:2 (End of file)");
        log.write(elevel::devel, "handle_terminate error: websocketpp.transport:7 (End of File)");
    }
    // All three severities share one count: the loop writes 4500 lines, and just the first gets
    // through.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "Web server " + std::to_string(vesk::LogMessage::SEV_ERROR) +
                              " error: handle_read_handshake error: websocketpp.transport:7 (End of File)");

    // One second past the minute. The next line then brings two entries, first the count of 4500 -
    // 1 = 4499, then itself.
    clock.advance(std::chrono::seconds(61));
    log.write(elevel::info, "asio async_read_at_least error: asio.misc:2 (End of file)");
    const auto after = lines();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[1].find(" 4499 more library lines were left out of the log in the last minute"),
              std::string::npos)
        << after[1];
    EXPECT_NE(after[2].find("asio async_read_at_least"), std::string::npos) << after[2];
}

// The library's words for a peer that reset its connection while answers were written to it, and for
// one that sent a broken frame after its close.
TEST_F(LibraryLogTest, PeerCausedLinesThatTheLibraryCallsFatalAreCountedToo) {
    for (int i = 0; i < 1000; ++i) {
        log.write(elevel::fatal, "handle_write_frame error: websocketpp.transport:2 (Underlying Transport Error)");
        log.write(elevel::fatal, "Protocol error close frame  error: websocketpp:9 (invalid state)");
    }
    // 2000 lines at the fatal level leave one entry, so here the level alone does not lift the
    // limit.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("fatal: handle_write_frame error"), std::string::npos) << lines()[0];

    // Same level and same minute, but other words: this line is written at once, so the text makes
    // the difference.
    log.write(elevel::fatal, "Internal library error: missing processor");
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(LibraryLogTest, FatalLinesAreAlwaysWritten) {
    // Uses up the one line of this minute, so the two fatal lines below have to get past a limit
    // already reached.
    log.write(elevel::rerror, "first");
    log.write(elevel::fatal, "Internal library error: one");
    log.write(elevel::fatal, "Internal library error: two");
    EXPECT_EQ(lines().size(), 3u);
}

} // namespace
