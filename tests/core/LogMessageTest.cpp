/*
 * Checks what a log message settles when it is built: its identifier, its text without carriage
 * returns, its read flag and its time. Identifiers come from one sequence shared across threads,
 * so the tests compare them with each other and expect no fixed number. A history message is the
 * exception for flag and time.
 */
#include <torvane/LogMessage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

using vesk::LogMessage;

TEST(LogMessage, IdentifiersFollowOneAnotherInCreationOrder) {
    LogMessage first("a", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "");
    LogMessage second("b", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "");
    EXPECT_GT(first.getId(), 0u);
    EXPECT_EQ(second.getId(), first.getId() + 1);
}

TEST(LogMessage, IdentifiersStayUniqueAcrossThreads) {
    constexpr int threads = 4;
    constexpr int perThread = 500;
    // Sized before a thread starts, so the outer vector never moves and each worker appends to its
    // own element without a lock.
    std::vector<std::vector<vesk::MessageId>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < perThread; ++i)
                drawn[t].push_back(LogMessage("x", LogMessage::SEV_VERBOSE, LogMessage::TYPE_SYSTEM, "").getId());
        });
    }
    for (auto& worker : workers)
        worker.join();

    std::set<vesk::MessageId> unique;
    for (const auto& ids : drawn) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        unique.insert(ids.begin(), ids.end());
    }
    // The order check above accepts equal neighbours, so a repeated identifier shows only here: 4
    // threads of 500 must leave 2000 in the set.
    EXPECT_EQ(unique.size(), static_cast<size_t>(threads * perThread));
}

TEST(LogMessage, OnlyCarriageReturnsAreRemovedFromTheText) {
    LogMessage message("[first]\r\n<second>\r\n", LogMessage::SEV_WARNING, LogMessage::TYPE_SERVER, "Hub");
    EXPECT_EQ(message.getText(), "[first]\n<second>\n");
    EXPECT_EQ(message.getLabel(), "Hub");
    EXPECT_EQ(message.getSeverity(), LogMessage::SEV_WARNING);
    EXPECT_EQ(message.getType(), LogMessage::TYPE_SERVER);
}

TEST(LogMessage, HistoryMessagesAreReadAndCarryNoTime) {
    // Read before and after the construction, the clock brackets the message's time even if a
    // second passes in between.
    const time_t before = std::time(nullptr);
    LogMessage ordinary("now", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "");
    EXPECT_FALSE(ordinary.getRead());
    EXPECT_GE(ordinary.getTime(), before);
    EXPECT_LE(ordinary.getTime(), std::time(nullptr));

    LogMessage history("old line", LogMessage::SEV_INFO, LogMessage::TYPE_HISTORY, "", true);
    EXPECT_TRUE(history.getRead());
    EXPECT_EQ(history.getTime(), 0);
}
