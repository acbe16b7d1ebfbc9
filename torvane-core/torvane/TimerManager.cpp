#include "TimerManager.h"

#include <atomic>

namespace vesk {

using namespace std::chrono_literals;

namespace {

class SystemTimerClock : public TimerClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    bool waitForStop(TimerStop& stop, TimePoint deadline) override { return stop.waitUntil(deadline); }
};

SystemTimerClock systemClock;
std::atomic<TimerClock*> installedClock{&systemClock};

} // namespace

void TimerStop::request() {
    {
        std::lock_guard<std::mutex> l(mutex);
        requested = true;
    }
    requestedChanged.notify_all();
}

bool TimerStop::isRequested() const {
    std::lock_guard<std::mutex> l(mutex);
    return requested;
}

bool TimerStop::waitUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> l(mutex);
    // A steady_clock deadline is waited for on the monotonic clock.
    return requestedChanged.wait_until(l, deadline, [this] { return requested; });
}

TimerManager::TimerManager() = default;

TimerManager::~TimerManager() {
    shutdown();
}

void TimerManager::shutdown() {
    stop.request();
    join();
}

TimerClock& TimerManager::clock() noexcept {
    return *installedClock.load();
}

void TimerManager::setClock(TimerClock* clock) noexcept {
    installedClock = clock ? clock : &systemClock;
}

void TimerManager::waitFor(std::chrono::milliseconds delay) {
    TimerStop never;
    waitFor(delay, never);
}

bool TimerManager::waitFor(std::chrono::milliseconds delay, TimerStop& stop) {
    auto& current = clock();
    return current.waitForStop(stop, current.now() + delay);
}

uint64_t TimerManager::getTick() {
    static const TimerClock::TimePoint origin = clock().now();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - origin).count());
}

time_t TimerManager::getStartTime() {
    // Worked out once: the two clocks are read a moment apart, so a value worked out on every call
    // flips by a second whenever it lies near the turn of one.
    static const time_t startTime = [] {
        using namespace std::chrono;
        const auto tick = milliseconds(getTick());
        const auto started = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) - tick;
        return static_cast<time_t>(duration_cast<seconds>(started).count());
    }();
    return startTime;
}

int TimerManager::run() {
    auto now = clock().now();
    auto nextSecond = now + 1s;
    auto nextMinute = now + 60s;
    while (!clock().waitForStop(stop, nextSecond)) {
        nextSecond += 1s;
        now = clock().now();
        if (now >= nextSecond) {
            // Late by a second or more: carry on from now, missed seconds are not made up.
            nextSecond = now + 1s;
        }
        uint64_t tick = getTick();
        fire(TimerManagerListener::Second(), tick);
        if (now >= nextMinute) {
            // Counted from the previous mark, so after a stall the missed minutes follow one per pass.
            nextMinute += 60s;
            fire(TimerManagerListener::Minute(), tick);
        }
    }
    return 0;
}

} // namespace vesk
