/*
 * Checks a counting semaphore: each signal lets one wait through, whether it comes before or after
 * that wait. A wait given a time in milliseconds returns false when it runs out, and one without
 * waits until signalled. The later tests put the waiting side on threads of its own.
 */
#include <torvane/Semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(SemaphoreTest, EarlySignalsAreCountedOnePerWait) {
    Semaphore semaphore;
    for (int i = 0; i < 3; ++i) {
        semaphore.signal();
    }

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(semaphore.wait(0)) << "wait " << i;
    }
    EXPECT_FALSE(semaphore.wait(0));
}

TEST(SemaphoreTest, ZeroWaitOnEmptyCountFailsWithoutTouchingIt) {
    Semaphore semaphore;

    EXPECT_FALSE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(0));
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait());
    EXPECT_FALSE(semaphore.wait(0));
}

TEST(SemaphoreTest, TimedWaitGivesUpWhenNothingIsSignalled) {
    Semaphore semaphore;
    EXPECT_FALSE(semaphore.wait(20));
}

TEST(SemaphoreTest, WaitBlocksUntilAnotherThreadSignals) {
    Semaphore semaphore;
    auto waiter = std::async(std::launch::async, [&] { return semaphore.wait(); });

    // Still not finished after 30 ms, so the wait really blocks.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    semaphore.signal();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(semaphore.wait(0));
}

TEST(SemaphoreTest, TimedWaitWakesOnSignal) {
    Semaphore semaphore;
    auto waiter = std::async(std::launch::async, [&] { return semaphore.wait(60000); });
    // Gives the waiter time to block first; the test passes in either order, since an early signal
    // is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    semaphore.signal();

    EXPECT_TRUE(waiter.get());
}

TEST(SemaphoreTest, EverySignalReleasesExactlyOneOfManyWaiters) {
    constexpr int waiters = 4;
    constexpr int rounds = 200;
    Semaphore semaphore;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                semaphore.wait();
                ++taken;
            }
        });
    }

    // Exactly 4 * 200 = 800 signals. A lost one would leave a thread waiting and hang the joins; a
    // surplus one would let the final wait succeed.
    for (int i = 0; i < waiters * rounds; ++i) {
        semaphore.signal();
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(taken, waiters * rounds);
    EXPECT_FALSE(semaphore.wait(0));
}

} // namespace
} // namespace vesk
