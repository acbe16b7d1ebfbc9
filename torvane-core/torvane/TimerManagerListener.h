#ifndef TORVANE_TIMERMANAGERLISTENER_H
#define TORVANE_TIMERMANAGERLISTENER_H

#include <cstdint>

namespace vesk {

class TimerManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Second = X<0>;
    using Minute = X<1>;

    virtual ~TimerManagerListener() = default;

    // Both carry the tick of the pass (milliseconds since ticking began).
    virtual void on(Second, uint64_t) noexcept {}
    virtual void on(Minute, uint64_t) noexcept {}
};

} // namespace vesk

#endif
