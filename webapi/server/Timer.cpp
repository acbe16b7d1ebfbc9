#include "server/Timer.h"

#include "server/ServerLog.h"

#include <utility>

namespace webserver {

using boost::posix_time::microsec_clock;
using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

Timer::Timer(Callback callback, boost::asio::io_context& context, int64_t intervalMillis, AsyncWrapper wrapper)
    : callback(std::move(callback)), wrapper(std::move(wrapper)), timer(context), interval(milliseconds(intervalMillis)) {}

Timer::~Timer() {
    stop(true);
}

void Timer::start(bool instantTick) {
    std::lock_guard<std::mutex> l(timerMutex);
    if (shutDown) {
        return;
    }
    running = true;
    if (ticking) {
        // The running callback schedules the next tick when it returns; a wait now would tick beside it.
        instantAfterTick = instantAfterTick || instantTick;
        return;
    }
    waitLocked(instantTick ? time_duration() : interval);
}

void Timer::stop(bool forGood) {
    std::lock_guard<std::mutex> l(timerMutex);
    running = false;
    // For good means for good: a later plain stop must not let a start through again.
    shutDown = shutDown || forGood;
    instantAfterTick = false;
    timer.cancel();
}

void Timer::waitLocked(time_duration delay) {
    timer.expires_at(microsec_clock::universal_time() + delay);
    timer.async_wait([weak = weak_from_this(), wrapper = wrapper](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->tick(error, wrapper);
        }
    });
}

void Timer::tick(const boost::system::error_code& error, const AsyncWrapper& tickWrapper) {
    // A wait that had already expired when the timer was stopped still completes without an error.
    if (error == boost::asio::error::operation_aborted || !running) {
        return;
    }
    if (!tickWrapper) {
        runTask();
        return;
    }
    tickWrapper([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->runTask();
        }
    });
}

void Timer::runTask() {
    {
        std::lock_guard<std::mutex> l(timerMutex);
        // A wait that completed before a stop and a new start may meet the tick of that start.
        if (ticking || !running) {
            return;
        }
        ticking = true;
    }
    ServerLog::runGuarded(callback, "A timer task");
    std::lock_guard<std::mutex> l(timerMutex);
    ticking = false;
    if (running) {
        waitLocked(std::exchange(instantAfterTick, false) ? time_duration() : interval);
    }
}

} // namespace webserver
