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
    if (shutDown) {
        return;
    }
    running = true;
    scheduleNext(instantTick ? time_duration() : interval);
}

void Timer::stop(bool forGood) {
    running = false;
    shutDown = forGood;
    std::lock_guard<std::mutex> l(timerMutex);
    timer.cancel();
}

void Timer::scheduleNext(time_duration delay) {
    std::lock_guard<std::mutex> l(timerMutex);
    if (!running) {
        return;
    }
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
    ServerLog::runGuarded(callback, "A timer task");
    scheduleNext(interval);
}

} // namespace webserver
