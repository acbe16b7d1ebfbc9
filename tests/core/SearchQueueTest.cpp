/*
 * Drives a search queue by a hand-moved clock and checks how long searches wait, in what order
 * they leave and when the queue counts as full. Each test gets a new queue and clock from the
 * fixture. Time passes just when a test advances the clock, so a pop succeeds or fails by exact
 * milliseconds.
 */
#include <torvane/SearchQueue.h>
#include <torvane/TimerManager.h>

#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vesk {
namespace {

using namespace std::chrono_literals;

class SearchQueueTest : public ::testing::Test {
protected:
    static SearchPtr search(int priority, const void* owner = nullptr) {
        auto s = std::make_shared<Search>();
        s->priority = priority;
        s->owner = owner;
        return s;
    }

    test::TestTimerClock clock;
    SearchQueue queue;
};

TEST_F(SearchQueueTest, WaitFollowsThePriorityAndTheMinimumInterval) {
    EXPECT_EQ(queue.add(search(4)), 10000u);
    queue.clear();
    queue.setMinInterval(30000);
    EXPECT_EQ(queue.add(search(4)), 30000u);
    queue.clear();
    queue.setMinInterval(0);
    EXPECT_EQ(queue.add(search(9)), 20000u);
}

TEST_F(SearchQueueTest, HigherPriorityLeavesFirstAndEqualOnesInOrder) {
    auto first = search(3);
    auto urgent = search(5);
    auto second = search(3);
    queue.add(first);
    queue.add(urgent);
    queue.add(second);
    EXPECT_FALSE(queue.maybePop());
    clock.advance(5000ms);
    // The urgent search is due after its own 5000 ms; each priority 3 search then needs 15000 ms
    // after the one before it, so they leave at 20000 and 35000.
    EXPECT_EQ(queue.maybePop(), urgent);
    clock.advance(15000ms);
    EXPECT_EQ(queue.maybePop(), first);
    EXPECT_FALSE(queue.maybePop());
    clock.advance(15000ms);
    EXPECT_EQ(queue.maybePop(), second);
    EXPECT_EQ(queue.getTotalQueueTime(), 0u);
}

TEST_F(SearchQueueTest, AnOwnerHasOneQueuedSearch) {
    int owner = 0;
    queue.add(search(3, &owner));
    // 15000 is the wait of a lone priority 3 search, so the second took the first one's place
    // instead of queueing behind it.
    EXPECT_EQ(queue.add(search(3, &owner)), 15000u);
    EXPECT_EQ(queue.getQueueSize(), 1u);
    EXPECT_TRUE(queue.getQueueTime([&](const Search& s) { return s.owner == &owner; }));
    EXPECT_TRUE(queue.cancelSearch(&owner));
    EXPECT_FALSE(queue.getQueueTime([&](const Search& s) { return s.owner == &owner; }));
}

TEST_F(SearchQueueTest, QueueTimeLimitIsExceededOnlyBeyondTwentyMinutes) {
    queue.setMinInterval(20000);
    // 60 searches of 20 s each: exactly 1200000 ms.
    for (int i = 0; i < 60; ++i)
        queue.add(search(3));
    EXPECT_EQ(queue.getTotalQueueTime(), 1200000u);
    EXPECT_FALSE(queue.isQueueTimeExceeded());
    // The total follows the current interval even for searches already queued: 60 * 20001 =
    // 1200060 ms.
    queue.setMinInterval(20001);
    EXPECT_TRUE(queue.isQueueTimeExceeded());
}

} // namespace
} // namespace vesk
