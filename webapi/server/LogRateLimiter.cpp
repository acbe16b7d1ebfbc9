/*
 * Opens a period with the line that is let through, so at 59999 ms the next is dropped and at
 * 60000 it passes.
 */
#include "server/LogRateLimiter.h"

#include <torvane/TimerManager.h>

namespace webserver {

LogRateLimiter::Decision LogRateLimiter::next() {
    const auto now = vesk::TimerManager::getTick();
    std::lock_guard<std::mutex> l(mutex);
    if (periodStart && now - *periodStart < periodMillis) {
        ++dropped;
        return {};
    }
    periodStart = now;
    Decision decision{true, dropped};
    dropped = 0;
    return decision;
}

} // namespace webserver
