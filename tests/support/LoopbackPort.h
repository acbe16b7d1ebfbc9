#ifndef TORVANE_TESTS_LOOPBACKPORT_H
#define TORVANE_TESTS_LOOPBACKPORT_H

#include <cstdint>

namespace vesk::test {

// A TCP port on 127.0.0.1 that was free a moment ago, for servers that take a port number and
// treat 0 as "off": the system picks it by binding port 0, and the socket is closed again.
class LoopbackPort {
public:
    static uint16_t pickFree();
};

} // namespace vesk::test

#endif
