#include "support/ShareTestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vesk {
namespace {

// Runs both sides at once: each goes on until it has made its own rounds and seen the other make
// some, so the two overlap however the threads are scheduled.
void runTogether(const std::function<void()>& first, const std::function<void()>& second) {
    std::atomic<int> firstRounds{ 0 };
    std::atomic<int> secondRounds{ 0 };
    const auto side = [](const std::function<void()>& work, std::atomic<int>& own, const std::atomic<int>& other) {
        while (own < 200 || other < 20) {
            work();
            ++own;
        }
    };
    std::thread a(side, std::cref(first), std::ref(firstRounds), std::cref(secondRounds));
    side(second, secondRounds, firstRounds);
    a.join();
}

TEST(ShareConcurrencyTest, RefreshStatesAndProfileTotalsAreWrittenWhileReadersRun) {
    test::ShareTestEnvironment env;
    env.addProfiles({ { 0, "Default" } });
    auto root = env.tree.addRoot("/r/", "R", { 0 });
    env.tree.addFile(root, "a", 10);
    auto& share = env.share();

    int state = 0;
    runTogether(
        [&] {
            share.setRefreshState("/r/", static_cast<uint8_t>(++state % 3), true, state);
            share.setProfilesDirty({ 0 }, false);
        },
        [&] {
            const auto info = share.getRootInfo("/r/");
            EXPECT_LE(info->refreshState, 2);
            int64_t size = 0;
            size_t files = 0;
            share.getProfileInfo(0, size, files);
            EXPECT_EQ(size, 10);
            EXPECT_EQ(files, 1u);
        });
}

} // namespace
} // namespace vesk
