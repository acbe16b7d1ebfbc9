#ifndef TORVANE_TIMERMANAGER_H
#define TORVANE_TIMERMANAGER_H

#include "CriticalSection.h"
#include "Singleton.h"
#include "Speaker.h"
#include "Thread.h"
#include "TimerManagerListener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace vesk {

// The clock behind the ticks and the timer's deadlines. The system's is monotonic, so a change of the
// system time neither fires nor stalls the time-outs; tests install a clock they move by hand.
class TimerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~TimerClock() = default;
    virtual TimePoint now() const = 0;
    // Tries to take the stop lock until the deadline has come; true when it was taken.
    virtual bool tryLockUntil(TimedMutex& stopLock, TimePoint deadline) = 0;
};

// Fires a second event every second and a minute event every sixty, on its own thread.
class TimerManager : public Speaker<TimerManagerListener>, public Singleton<TimerManager>, public Thread {
public:
    TimerManager();
    ~TimerManager() override;

    // Stops the loop (at once when it is waiting) and returns once its thread has ended.
    void shutdown();

    // Milliseconds since the first call anywhere in the process.
    static uint64_t getTick();
    // The calendar second at which ticking began.
    static time_t getStartTime();

    // Null restores the system clock.
    static void setClock(TimerClock* clock) noexcept;

protected:
    int run() override;

private:
    static TimerClock& clock() noexcept;

    // Held from construction while the timer is meant to run; releasing it is the stop signal.
    TimedMutex stopLock;
    std::atomic<bool> stopReleased{false};
};

} // namespace vesk

#endif
