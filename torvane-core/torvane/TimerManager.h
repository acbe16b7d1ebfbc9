#ifndef TORVANE_TIMERMANAGER_H
#define TORVANE_TIMERMANAGER_H

#include "Singleton.h"
#include "Speaker.h"
#include "Thread.h"
#include "TimerManagerListener.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace vesk {

// Stops a timer loop: a flag, and the condition the loop waits on, both under one mutex, so any
// thread may stop the loop and it wakes at once.
class TimerStop {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Sets the flag and wakes the waiting loop; the flag stays set.
    void request();
    bool isRequested() const;
    // Waits until the stop is requested or the monotonic clock reaches the deadline;
    // true when stopped.
    bool waitUntil(TimePoint deadline);

private:
    mutable std::mutex mutex;
    std::condition_variable requestedChanged;
    bool requested = false;
};

// The clock behind the ticks and the timer's deadlines. The system's is monotonic, so a change of the
// system time neither fires nor stalls the time-outs; tests install a clock they move by hand.
class TimerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~TimerClock() = default;
    virtual TimePoint now() const = 0;
    // Waits until the stop is requested or this clock reaches the deadline; true when stopped.
    virtual bool waitForStop(TimerStop& stop, TimePoint deadline) = 0;
};

// Fires a second event every second and a minute event every sixty, on its own thread.
class TimerManager : public Speaker<TimerManagerListener>, public Singleton<TimerManager>, public Thread {
public:
    TimerManager();
    ~TimerManager() override;

    // Stops the loop (at once when it is waiting) and returns once its thread has ended; any thread
    // but the timer's own may call it. A timer that was stopped does not run again.
    void shutdown();

    // Milliseconds since the first call anywhere in the process.
    static uint64_t getTick();
    // The calendar second at which ticking began.
    static time_t getStartTime();

    // Null restores the system clock.
    static void setClock(TimerClock* clock) noexcept;
    // Blocks the calling thread until the installed clock has moved on by the delay, so that a test
    // clock decides when a delayed action runs.
    static void waitFor(std::chrono::milliseconds delay);
    // The same, but it returns early once the stop is requested; true when stopped.
    static bool waitFor(std::chrono::milliseconds delay, TimerStop& stop);

protected:
    int run() override;

private:
    static TimerClock& clock() noexcept;

    TimerStop stop;
};

} // namespace vesk

#endif
