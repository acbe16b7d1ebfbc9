#ifndef TORVANE_ACTIVITYMANAGERLISTENER_H
#define TORVANE_ACTIVITYMANAGERLISTENER_H

#include <cstdint>

namespace vesk {

// Off, idle (no user activity for a while) or manual (set by the user).
enum AwayMode : uint8_t { AWAY_OFF, AWAY_IDLE, AWAY_MANUAL };

class ActivityManagerListener {
public:
    virtual ~ActivityManagerListener() = default;

    template <int I>
    struct X {
        enum { TYPE = I };
    };
    using AwayModeChanged = X<0>;

    virtual void on(AwayModeChanged, AwayMode) noexcept {}
};

} // namespace vesk

#endif
