#include <torvane/ShareBloom.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vesk {
namespace {

// A refresh adds names to the live filter while searches and hashed files use it: each side runs
// while the other does, and bits only ever gain.
TEST(ShareBloomTest, NamesAddedWhileOthersMatchAreAllFound) {
    ShareBloom bloom(1 << 16);
    constexpr int names = 2000;
    std::atomic<int> matcherStarted{0};
    std::atomic<bool> adderDone{false};
    std::thread adder([&] {
        while (matcherStarted == 0) {
        }
        for (int i = 0; i < names; ++i)
            bloom.add("added name " + std::to_string(i));
        adderDone = true;
    });
    std::thread matcher([&] {
        matcherStarted = 1;
        for (int i = 0; !adderDone; ++i) {
            bloom.add("matcher name " + std::to_string(i % names));
            bloom.match("added name " + std::to_string(i % names));
        }
    });
    adder.join();
    matcher.join();
    for (int i = 0; i < names; ++i)
        EXPECT_TRUE(bloom.match("added name " + std::to_string(i))) << i;
    EXPECT_FALSE(bloom.match("zzzzzzzzzz qqqqqqqqqqq xxxxxxxxxx"));

    ShareBloom copy(64);
    copy.assign(bloom);
    EXPECT_TRUE(copy.match("added name 7"));
    copy.clear();
    EXPECT_FALSE(copy.match("added name 7"));
}

} // namespace
} // namespace vesk
