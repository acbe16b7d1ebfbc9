/*
 * Takes a free TCP port on an IPv6 socket and keeps listening on it until the object is destroyed.
 */
#include "support/BusyPort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::test {

BusyPort::BusyPort() : socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zero lets the wildcard address cover IPv4 as well.
    const int dualStack = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof(dualStack));
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(socket, 1) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin6_port);
}

BusyPort::~BusyPort() {
    ::close(socket);
}

} // namespace vesk::test
