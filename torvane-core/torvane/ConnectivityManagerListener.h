#ifndef TORVANE_CONNECTIVITYMANAGERLISTENER_H
#define TORVANE_CONNECTIVITYMANAGERLISTENER_H

#include <string>

namespace vesk {

// Progress of the connectivity detection, fired on the thread that runs it: the caller of the
// detection, or a port mapping worker for the end of a mapping.
class ConnectivityManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Message = X<0>;
    using Started = X<1>;
    using Finished = X<2>;
    using SettingChanged = X<3>;

    virtual ~ConnectivityManagerListener() = default;

    // The family label, ": " and the status message.
    virtual void on(Message, const std::string&) noexcept {}
    virtual void on(Started, bool /*v6*/) noexcept {}
    virtual void on(Finished, bool /*v6*/, bool /*failed*/) noexcept {}
    virtual void on(SettingChanged) noexcept {}
};

} // namespace vesk

#endif
