#ifndef TORVANE_DEBUGMANAGERLISTENER_H
#define TORVANE_DEBUGMANAGERLISTENER_H

#include <cstdint>
#include <string>

namespace vesk {

class DebugManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using DebugCommand = X<0>;

    // What kind of connection a line travelled on.
    enum Kind : uint8_t {
        KIND_HUB = 0,
        KIND_CLIENT = 1,
        KIND_CLIENT_UDP = 2,
    };

    enum DirectionValue : uint8_t {
        INCOMING = 0,
        OUTGOING = 1,
    };

    virtual ~DebugManagerListener() = default;

    // The line as sent or received, the Kind, the direction (0 incoming, anything else outgoing)
    // and the remote party's address.
    virtual void on(DebugCommand, const std::string& /*text*/, uint8_t /*kind*/, uint8_t /*direction*/,
                    const std::string& /*address*/) noexcept {}
};

} // namespace vesk

#endif
