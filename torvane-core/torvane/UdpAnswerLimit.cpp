#include "UdpAnswerLimit.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace vesk {

namespace {

// One IPv6 host or network holds a whole /64, so a searcher could name a new address of it for
// every search: its addresses count as one. An IPv4 address written as IPv6 counts as itself.
std::string countedAddress(const std::string& ip) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(ip, error);
    if (error || !address.is_v6())
        return ip;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + bytes.size() / 2, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Each hub reads its tick before it asks, so another hub may have begun the window at a later one.
bool hasEnded(uint64_t windowStart, uint64_t tick) { return tick >= windowStart + UdpAnswerLimit::WINDOW_MS; }

} // namespace

bool UdpAnswerLimit::allow(const std::string& ip, uint64_t tick) {
    const auto counted = countedAddress(ip);
    std::lock_guard<std::mutex> l(cs);
    if (windows.size() >= nextSweepSize) {
        dropEndedWindows(tick);
        // Walked again only once as many addresses again have come, so a flood of new addresses
        // within one window costs a look-up per answer rather than a walk over all of them.
        nextSweepSize = std::max(SWEEP_SIZE, 2 * windows.size());
    }
    auto& window = windows.try_emplace(counted, Window{tick, 0}).first->second;
    if (hasEnded(window.start, tick))
        window = Window{tick, 0};
    if (window.answers >= MAX_ANSWERS)
        return false;
    window.answers++;
    return true;
}

void UdpAnswerLimit::dropEndedWindows(uint64_t tick) {
    for (auto i = windows.begin(); i != windows.end();) {
        if (hasEnded(i->second.start, tick))
            i = windows.erase(i);
        else
            ++i;
    }
}

} // namespace vesk
