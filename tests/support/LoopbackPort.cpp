/*
 * Finds free ports by binding them and closing the sockets again, so a port is not reserved once
 * it is returned. One method lets the system choose, the other tries random ports below the
 * outgoing range.
 */
#include "support/LoopbackPort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <fstream>
#include <random>
#include <stdexcept>

namespace vesk::test {

namespace {

// The lowest port the system hands out for outgoing connections.
uint16_t ephemeralRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays in place when the file cannot be opened.
    unsigned low = 32768;
    range >> low;
    // A low start would leave few or no ports above 1023 to draw from, so 2048 and below,
    // including the 0 of a failed parse, give way to 32768.
    return static_cast<uint16_t>(low > 2048 ? low : 32768);
}

template <typename Socket, typename Endpoint>
bool bindsNow(boost::asio::io_context& context, const Endpoint& endpoint) {
    Socket socket(context);
    boost::system::error_code error;
    socket.open(endpoint.protocol(), error);
    if (!error)
        socket.bind(endpoint, error);
    return !error;
}

} // namespace

uint16_t LoopbackPort::pickFree() {
    using boost::asio::ip::tcp;
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

uint16_t LoopbackPort::pickFreeForLaterListening() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context context;
    std::mt19937 random(std::random_device{}());
    // Both ends are included: a range start of 32768 gives ports 1024 to 32767.
    std::uniform_int_distribution<unsigned> ports(1024, ephemeralRangeStart() - 1u);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(ports(random));
        // TCP and UDP ports are separate, so one being free says nothing about the other.
        if (bindsNow<ip::tcp::acceptor>(context, ip::tcp::endpoint(ip::address_v4::any(), port)) &&
            bindsNow<ip::udp::socket>(context, ip::udp::endpoint(ip::address_v4::any(), port)))
            return port;
    }
    throw std::runtime_error("no free port below the range for outgoing connections");
}

} // namespace vesk::test
