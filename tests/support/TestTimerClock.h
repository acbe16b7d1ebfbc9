#ifndef TORVANE_TESTS_TESTTIMERCLOCK_H
#define TORVANE_TESTS_TESTTIMERCLOCK_H

#include <torvane/TimerManager.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

namespace vesk::test {

// Replaces the timer's clock while it lives: time, and with it TimerManager::getTick, moves only when
// the test says so, and a running TimerManager fires its events as that time passes.
class TestTimerClock : public TimerClock {
public:
    TestTimerClock();
    ~TestTimerClock() override;
    TestTimerClock(const TestTimerClock&) = delete;
    TestTimerClock& operator=(const TestTimerClock&) = delete;

    TimePoint now() const override;
    bool waitForStop(TimerStop& stop, TimePoint deadline) override;

    // Moves time forward and returns at once; a listener may call it to stand for slow work.
    void advance(std::chrono::milliseconds by);
    // Waits until the timer loop has fired what is due and waits for a deadline still ahead;
    // false when that does not happen within a few seconds of real time.
    bool waitUntilIdle();
    bool advanceAndWait(std::chrono::milliseconds by);
    // Waits until some thread waits for exactly that time; false when none does within a few
    // seconds of real time.
    bool waitUntilAwaited(TimePoint deadline);

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    TimePoint current;
    std::optional<TimePoint> awaitedDeadline;
    std::multiset<TimePoint> waitingFor;
};

} // namespace vesk::test

#endif
