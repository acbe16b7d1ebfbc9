/*
 * Drives DelayedEvents with hand-advanced time and checks when keyed actions run. The fixture
 * creates the timer singleton before the queue under test and drops the queue before the
 * singleton. Each pass moves the clock and then fires one Second notice, so actions run on the
 * test's own thread. Actions append to a shared string, which shows both what ran and in which
 * order.
 */
#include <torvane/DelayedEvents.h>
#include <torvane/TimerManager.h>

#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;

class DelayedEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimerManager::newInstance();
        events = std::make_unique<DelayedEvents<uint8_t>>();
    }

    void TearDown() override {
        events.reset();
        TimerManager::deleteInstance();
    }

    void pass(std::chrono::milliseconds time) {
        clock.advance(time);
        // The tick is read after the clock moved, so one call stands for a single late notice,
        // however long the jump.
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    }

    test::TestTimerClock clock;
    std::unique_ptr<DelayedEvents<uint8_t>> events;
    std::string ran;
};

TEST_F(DelayedEventsTest, AnActionRunsOnceAtTheFirstTickStrictlyAfterItsDueTime) {
    events->addEvent(1, [this] { ran += "a"; }, 1000);
    pass(1000ms);
    EXPECT_EQ(ran, "");
    pass(1ms);
    EXPECT_EQ(ran, "a");
    pass(5000ms);
    EXPECT_EQ(ran, "a");
}

TEST_F(DelayedEventsTest, AddingAPendingKeyAgainPostponesTheFirstActionAndDropsTheSecond) {
    events->addEvent(1, [this] { ran += "first"; }, 1000);
    pass(500ms);
    events->addEvent(1, [this] { ran += "second"; }, 1000);
    // Time is now 1001, past the first due time of 1000, but the second add at 500 moved it to
    // 1500.
    pass(501ms);
    EXPECT_EQ(ran, "");
    pass(500ms);
    EXPECT_EQ(ran, "first");
}

TEST_F(DelayedEventsTest, ARemovedKeyNeverRunsAndRemovingAnUnknownKeyDoesNothing) {
    events->addEvent(1, [this] { ran += "a"; }, 10);
    events->addEvent(2, [this] { ran += "b"; }, 10);
    events->removeEvent(1);
    events->removeEvent(3);
    pass(11ms);
    EXPECT_EQ(ran, "b");
}

TEST_F(DelayedEventsTest, AnActionMayScheduleItsOwnKeyAgain) {
    events->addEvent(7, [this] {
        ran += "a";
        // The running key must no longer count as pending here; otherwise the old action would be
        // kept and the result would be "aa".
        events->addEvent(7, [this] { ran += "b"; }, 10);
    }, 10);
    pass(11ms);
    EXPECT_EQ(ran, "a");
    pass(11ms);
    EXPECT_EQ(ran, "ab");
}

// Two keys fall due in one pass and whichever runs first files the other anew: the other then waits
// for its new due time, whether it kept its action (postponed) or got a new one (removed and added).
TEST_F(DelayedEventsTest, AKeyFiledAnewByAnEarlierActionOfThePassWaitsForItsNewDueTime) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "removed and added" : "postponed");
        ran.clear();
        auto fileAnew = [this, replace](uint8_t other) {
            if (replace)
                events->removeEvent(other);
            events->addEvent(other, [this, other] { ran += std::string(1, char('0' + other)) + "'"; }, 5000);
        };
        events->addEvent(1, [this, fileAnew] {
            ran += "1";
            fileAnew(2);
        }, 10);
        events->addEvent(2, [this, fileAnew] {
            ran += "2";
            fileAnew(1);
        }, 10);

        pass(11ms);
        // Either key may run first, so the expectations below are built from whichever did.
        ASSERT_EQ(ran.size(), 1u) << ran;
        const std::string first = ran;
        const std::string other = first == "1" ? "2" : "1";

        // The other key was filed at 11 for 5011: nothing is due at 4011, and it runs at 5012.
        pass(4000ms);
        EXPECT_EQ(ran, first);
        pass(1001ms);
        EXPECT_EQ(ran, first + (replace ? other + "'" : other));
        // A postponed action files the first key again when it runs. Left pending, that key would
        // keep its old action in the next round.
        events->removeEvent(1);
        events->removeEvent(2);
    }
}

TEST_F(DelayedEventsTest, PendingActionsAreDroppedWhenTheObjectGoes) {
    events->addEvent(1, [this] { ran += "a"; }, 10);
    events.reset();
    pass(11ms);
    EXPECT_EQ(ran, "");
}

} // namespace
} // namespace vesk
