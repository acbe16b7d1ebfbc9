#ifndef TORVANE_TESTS_UDPRECEIVER_H
#define TORVANE_TESTS_UDPRECEIVER_H

#include <torvane/Socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace vesk::test {

// A UDP socket on a loopback address (127.0.0.1 unless given) at a free port, for tests that check
// what the client sends by UDP. Used by the test's thread only.
class UdpReceiver {
public:
    explicit UdpReceiver(const std::string& loopbackAddress = "127.0.0.1");

    const std::string& port() const noexcept { return boundPort; }
    // "ADDRESS:PORT", as an active searcher names itself.
    std::string address() const { return boundAddress + ":" + boundPort; }

    // The next datagram, or nothing when none arrives within the time.
    std::optional<std::string> receive(std::chrono::milliseconds within = std::chrono::seconds(5));

private:
    Socket socket{Socket::UDP};
    std::string boundAddress;
    std::string boundPort;
};

} // namespace vesk::test

#endif
