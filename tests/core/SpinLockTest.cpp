#include <torvane/SpinLock.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(SpinLockTest, ExcludesConcurrentHolders) {
    constexpr int threadCount = 4;
    constexpr int increments = 20000;
    SpinLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < increments; ++i) {
                SpinLockGuard guard(lock);
                // A read and a separate write: lost updates show if two threads are inside at once.
                long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(counter, static_cast<long>(threadCount) * increments);
}

} // namespace
} // namespace vesk
