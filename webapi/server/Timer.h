#ifndef TORVANE_WEBAPI_TIMER_H
#define TORVANE_WEBAPI_TIMER_H

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace webserver {

// A repeating timer of the web server: its callback runs on a task thread, and the next wait begins
// only after the callback returned, so ticks of one timer never overlap and a slow callback delays
// the later ones. The optional wrapper decides whether a tick's work runs at all (API modules pass
// one that runs it only while their session lives); work it drops ends the repetition.
//
// Made only by WebServerManager::createTimer, held by shared pointer. start, stop and isRunning may
// be called from any thread; a pending wait holds only a weak reference, so the owner may release
// the timer at any time after stopping it.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Callback = std::function<void()>;
    using AsyncWrapper = std::function<void(Callback work)>;

    Timer(Callback callback, boost::asio::io_context& context, int64_t intervalMillis, AsyncWrapper wrapper);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Ignored once the timer was stopped for good.
    void start(bool instantTick);
    // Stopped for good, the timer cannot be started again.
    void stop(bool forGood);
    bool isRunning() const noexcept { return running; }

private:
    // Starts the wait; timerMutex is held.
    void waitLocked(boost::posix_time::time_duration delay);
    void tick(const boost::system::error_code& error, const AsyncWrapper& wrapper);
    void runTask();

    const Callback callback;
    const AsyncWrapper wrapper;
    // Guards the deadline timer, which asio does not guard against calls from several threads, and
    // the two flags below.
    std::mutex timerMutex;
    boost::asio::deadline_timer timer;
    const boost::posix_time::time_duration interval;
    std::atomic<bool> running{false};
    std::atomic<bool> shutDown{false};
    // The callback runs; it schedules the next tick when it returns.
    bool ticking = false;
    // A start with an instant tick came while the callback ran.
    bool instantAfterTick = false;
};

using TimerPtr = std::shared_ptr<Timer>;

} // namespace webserver

#endif
