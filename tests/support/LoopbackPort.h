#ifndef TORVANE_TESTS_LOOPBACKPORT_H
#define TORVANE_TESTS_LOOPBACKPORT_H

#include <cstdint>

namespace vesk::test {

// A TCP port on 127.0.0.1 that was free a moment ago, for servers that take a port number and
// treat 0 as "off": the system picks it by binding port 0, and the socket is closed again.
class LoopbackPort {
public:
    static uint16_t pickFree();
    // A port free for TCP and UDP on every address, below the system's range for outgoing
    // connections: for a peer that binds it only much later, when an outgoing connection of a
    // test running beside it could meanwhile have taken a port of that range.
    static uint16_t pickFreeForLaterListening();
};

} // namespace vesk::test

#endif
