/*
 * Binds a UDP socket to a loopback address at a port the system picks, then hands out one datagram
 * per call, waiting no longer than the caller allows.
 */
#include "support/UdpReceiver.h"

namespace vesk::test {

UdpReceiver::UdpReceiver(const std::string& loopbackAddress) : boundAddress(loopbackAddress) {
    socket.setBindAddress4(loopbackAddress);
    socket.setV4Only(true);
    boundPort = socket.listen("0");
}

std::optional<std::string> UdpReceiver::receive(std::chrono::milliseconds within) {
    if (!socket.wait(static_cast<uint64_t>(within.count()), true, false).first)
        return std::nullopt;
    char buffer[8192];
    std::string from;
    const int length = socket.readFrom(buffer, sizeof(buffer), from);
    // A failed read gives the same empty answer as a time-out.
    if (length < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

} // namespace vesk::test
