#ifndef TORVANE_WEBAPI_LOGRATELIMITER_H
#define TORVANE_WEBAPI_LOGRATELIMITER_H

#include <cstdint>
#include <mutex>
#include <optional>

namespace webserver {

// Lets one line through per period and counts the rest; the first line after a period with
// dropped lines is preceded by their count. Time is TimerManager's tick. Any thread may call it.
class LogRateLimiter {
public:
    static constexpr uint64_t periodMillis = 60000;

    struct Decision {
        bool write = false;
        // Lines dropped since the last one written, to be reported before this one.
        uint64_t dropped = 0;
    };

    Decision next();

private:
    std::mutex mutex;
    std::optional<uint64_t> periodStart;
    uint64_t dropped = 0;
};

} // namespace webserver

#endif
