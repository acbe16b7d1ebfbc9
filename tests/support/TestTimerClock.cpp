#include "support/TestTimerClock.h"

namespace vesk::test {

TestTimerClock::TestTimerClock() {
    // Fix the tick origin on the system clock first, so that this clock never reads before it.
    TimerManager::getTick();
    current = std::chrono::steady_clock::now();
    TimerManager::setClock(this);
}

TestTimerClock::~TestTimerClock() {
    TimerManager::setClock(nullptr);
}

TimerClock::TimePoint TestTimerClock::now() const {
    std::lock_guard<std::mutex> l(mutex);
    return current;
}

bool TestTimerClock::waitForStop(TimerStop& stop, TimePoint deadline) {
    std::unique_lock<std::mutex> l(mutex);
    const auto waiting = waitingFor.insert(deadline);
    for (;;) {
        const bool stopped = stop.isRequested();
        if (stopped || current >= deadline) {
            awaitedDeadline.reset();
            waitingFor.erase(waiting);
            return stopped;
        }
        awaitedDeadline = deadline;
        changed.notify_all();
        // The stop wakes only the system clock's wait, so look at it again every millisecond.
        changed.wait_for(l, std::chrono::milliseconds(1));
    }
}

void TestTimerClock::advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> l(mutex);
    current += by;
    changed.notify_all();
}

bool TestTimerClock::waitUntilIdle() {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, std::chrono::seconds(10), [this] { return awaitedDeadline && *awaitedDeadline > current; });
}

bool TestTimerClock::waitUntilAwaited(TimePoint deadline) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, std::chrono::seconds(10), [&] { return waitingFor.count(deadline) > 0; });
}

bool TestTimerClock::advanceAndWait(std::chrono::milliseconds by) {
    advance(by);
    return waitUntilIdle();
}

} // namespace vesk::test
