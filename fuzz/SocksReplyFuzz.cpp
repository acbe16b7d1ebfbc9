// A SOCKS5 proxy's reply to CONNECT or UDP ASSOCIATE: only a complete reply of a known address type
// is taken, and its bound address then has that type's family.
#include "support/FuzzEnvironment.h"

#include <torvane/Socket.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vesk::fuzz::FuzzEnvironment;
    FuzzEnvironment::get();
    vesk::Socket::addr bound{};
    try {
        vesk::Socket::parseSocksReply(data, size, bound);
    } catch (const vesk::SocketException&) {
        return 0;
    }
    const int family = bound.sa.sa_family;
    FuzzEnvironment::require((size == 10 && family == AF_INET) || (size == 22 && family == AF_INET6),
                             "an accepted reply names an address of its own length");
    return 0;
}
