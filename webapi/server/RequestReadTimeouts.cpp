/*
 * Looks up and removes timers in the shared table under its mutex; an expired timer closes its
 * connection only while its entry is still there.
 */
#include "server/RequestReadTimeouts.h"

namespace webserver {

void RequestReadTimeouts::cancel(const ConnectionHandle& handle) {
    TimerPtr timer;
    {
        std::lock_guard<std::mutex> l(mutex);
        auto i = timers.find(handle);
        if (i == timers.end()) {
            return;
        }
        timer = std::move(i->second);
        timers.erase(i);
    }
    // Cancelled after the lock is released, which guards just the table.
    timer->cancel();
}

bool RequestReadTimeouts::isPending(const ConnectionHandle& handle) {
    std::lock_guard<std::mutex> l(mutex);
    return timers.count(handle) != 0;
}

void RequestReadTimeouts::forget(const ConnectionHandle& handle) {
    std::lock_guard<std::mutex> l(mutex);
    timers.erase(handle);
}

} // namespace webserver
