/*
 * Checks when the timer fires its second and minute events and how it stops. The timer loop runs
 * on its own thread and reports to an EventRecorder, which stores the event under a mutex, wakes
 * waiting tests and then runs an optional action. In the fixture a test clock stands in for real
 * time, so a test moves time itself and lets the loop settle before it looks at the events. The
 * tests without the fixture use the system clock.
 */
#include <torvane/TimerManager.h>

#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

struct TimerEvent {
    char kind;  // 's' second, 'm' minute
    uint64_t tick;

    bool operator==(const TimerEvent& other) const { return kind == other.kind && tick == other.tick; }
};

std::ostream& operator<<(std::ostream& out, const TimerEvent& event) {
    return out << event.kind << "@" << event.tick;
}

class EventRecorder : public TimerManagerListener {
public:
    void on(Second, uint64_t tick) noexcept override { record('s', tick); }
    void on(Minute, uint64_t tick) noexcept override { record('m', tick); }

    std::vector<TimerEvent> events() const {
        std::lock_guard<std::mutex> l(mutex);
        return recorded;
    }

    // Returns as soon as the events are stored, which can be before the action for the last of
    // them has run. Gives up with false after ten seconds.
    bool waitForEvents(size_t count) {
        std::unique_lock<std::mutex> l(mutex);
        return arrived.wait_for(l, 10s, [&] { return recorded.size() >= count; });
    }

    std::function<void(char, uint64_t)> action;

private:
    // The lock is released before the action runs, so an action may stop the timer or take its
    // time without holding up events() and waitForEvents() on other threads.
    void record(char kind, uint64_t tick) {
        {
            std::lock_guard<std::mutex> l(mutex);
            recorded.push_back({kind, tick});
        }
        arrived.notify_all();
        if (action) {
            action(kind, tick);
        }
    }

    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<TimerEvent> recorded;
};

// A timer on the test clock, with a recorder listening; ticks are given relative to the start.
class TimerManagerTest : public testing::Test {
protected:
    void SetUp() override {
        timer.addListener(&recorder);
        start = TimerManager::getTick();
    }

    // Shut-down comes first: it waits for the loop, so no tick can reach the recorder while it is
    // being removed.
    void TearDown() override {
        timer.shutdown();
        timer.removeListener(&recorder);
    }

    void startTimer() {
        timer.start();
        ASSERT_TRUE(clock.waitUntilIdle());
    }

    // Seconds pass one at a time because a single long jump yields one late second event, not one
    // for each second skipped.
    void passSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            ASSERT_TRUE(clock.advanceAndWait(1s));
        }
    }

    TimerEvent second(uint64_t sinceStart) const { return {'s', start + sinceStart}; }
    TimerEvent minute(uint64_t sinceStart) const { return {'m', start + sinceStart}; }

    test::TestTimerClock clock;
    TimerManager timer;
    EventRecorder recorder;
    uint64_t start = 0;
};

TEST_F(TimerManagerTest, FirstSecondComesOneSecondAfterStart) {
    clock.advance(5s);
    start = TimerManager::getTick();
    EXPECT_TRUE(recorder.events().empty());

    startTimer();
    ASSERT_TRUE(clock.advanceAndWait(999ms));
    EXPECT_TRUE(recorder.events().empty());
    ASSERT_TRUE(clock.advanceAndWait(1ms));

    EXPECT_EQ(recorder.events(), (std::vector<TimerEvent>{second(1000)}));
}

TEST_F(TimerManagerTest, MinuteFollowsEverySixtiethSecondWithTheSameTick) {
    startTimer();
    passSeconds(121);

    auto events = recorder.events();
    // 121 seconds plus 2 minutes. The first minute sits at index 60, so from there on second n is
    // at index n until the next minute shifts it by one more.
    ASSERT_EQ(events.size(), 123u);
    EXPECT_EQ(events[59], second(60000));
    EXPECT_EQ(events[60], minute(60000));
    EXPECT_EQ(events[120], second(120000));
    EXPECT_EQ(events[121], minute(120000));
    EXPECT_EQ(events[122], second(121000));
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(events[i - 1].tick, events[i].tick);
    }
}

TEST_F(TimerManagerTest, SlowListenerIsFollowedAtOnceWithoutABurst) {
    bool blocked = false;
    recorder.action = [&](char, uint64_t) {
        if (!blocked) {
            blocked = true;
            // From tick 1000 the clock jumps to 3500 inside the callback. The seconds due at 2000
            // and 3000 are merged into one at 3500, and the next is due a full second later, at
            // 4500.
            clock.advance(2500ms);
        }
    };
    startTimer();

    ASSERT_TRUE(clock.advanceAndWait(1s));
    EXPECT_EQ(recorder.events(), (std::vector<TimerEvent>{second(1000), second(3500)}));

    ASSERT_TRUE(clock.advanceAndWait(999ms));
    EXPECT_EQ(recorder.events().size(), 2u);
    ASSERT_TRUE(clock.advanceAndWait(1ms));
    EXPECT_EQ(recorder.events().back(), second(4500));
}

TEST_F(TimerManagerTest, MissedMinutesFollowOnePerPassAfterAStall) {
    startTimer();

    // Three minutes fall due in one jump. A pass delivers one of them with its own current tick,
    // so they come at 180000, 181000 and 182000, and the pass at 183000 has none left.
    ASSERT_TRUE(clock.advanceAndWait(180s));
    passSeconds(3);

    EXPECT_EQ(recorder.events(), (std::vector<TimerEvent>{
                                     second(180000), minute(180000),
                                     second(181000), minute(181000),
                                     second(182000), minute(182000),
                                     second(183000)}));
}

TEST_F(TimerManagerTest, ShutdownStopsAWaitingLoopAtOnce) {
    startTimer();
    passSeconds(2);

    // The clock does not move: the loop must leave its wait because of the stop alone.
    timer.shutdown();
    clock.advance(5s);

    EXPECT_EQ(recorder.events().size(), 2u);
}

TEST_F(TimerManagerTest, AnotherThreadStopsTheTimer) {
    startTimer();
    passSeconds(1);

    // As the daemon's signal thread does: the timer was made and started on this one.
    std::thread([this] { timer.shutdown(); }).join();
    clock.advance(5s);

    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(TimerManagerTest, ShutdownFromATickStillLetsTheOwnerWaitForTheLoop) {
    std::atomic<bool> listenerReturned{false};
    // Runs on the loop's own thread, where shutdown() cannot wait for the loop to end and has to
    // return.
    recorder.action = [&](char, uint64_t) {
        timer.shutdown();
        // Stands for the rest of the pass, which the owner's shut-down must wait for.
        Thread::sleep(50);
        listenerReturned = true;
    };
    startTimer();
    clock.advance(1s);
    ASSERT_TRUE(recorder.waitForEvents(1));

    timer.shutdown();

    EXPECT_TRUE(listenerReturned);
}

TEST_F(TimerManagerTest, TickFollowsTheClock) {
    clock.advance(1234ms);
    EXPECT_EQ(TimerManager::getTick(), start + 1234);
}

TEST(TimerManagerSystemClockTest, FiresOnRealTimeAndStopsOnShutdown) {
    TimerManager timer;
    EventRecorder recorder;
    timer.addListener(&recorder);
    timer.start();

    ASSERT_TRUE(recorder.waitForEvents(1));
    timer.shutdown();
    timer.removeListener(&recorder);

    EXPECT_EQ(recorder.events().front().kind, 's');
}

TEST(TimerManagerSystemClockTest, ShutdownWithoutStartReturns) {
    TimerManager timer;
    timer.shutdown();
    timer.shutdown();
}

TEST(TimerManagerSystemClockTest, StartTimeStaysPutWhileTicking) {
    std::vector<time_t> seen;
    // Longer than one second, so the wall clock changes its second at least once while samples are
    // taken.
    auto until = std::chrono::steady_clock::now() + 1100ms;
    while (std::chrono::steady_clock::now() < until) {
        seen.push_back(TimerManager::getStartTime());
        std::this_thread::sleep_for(10ms);
    }

    for (time_t startTime : seen) {
        EXPECT_EQ(startTime, seen.front());
    }
    EXPECT_LE(seen.front(), time(nullptr));
}

TEST(TimerManagerDeathTest, FirstTickIsNearZero) {
    // The threadsafe style starts the test program anew for the child, so the child's tick count
    // begins afresh instead of carrying the time already spent here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(TimerManager::getTick() < 100 ? 0 : 1), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk
