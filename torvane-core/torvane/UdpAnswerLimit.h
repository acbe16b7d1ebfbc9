#ifndef TORVANE_UDPANSWERLIMIT_H
#define TORVANE_UDPANSWERLIMIT_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk {

// Counts the searches answered by UDP per seeker address. An NMDC searcher names its own address
// unchecked by the hub, so one hub user could point every client's answers at a third host; past
// the limit within one window, that address gets no more datagrams until the window ends. The
// addresses of one IPv6 /64 network count as one address.
// Thread-safe: hubs call it from their socket threads.
class UdpAnswerLimit {
public:
    static constexpr uint32_t MAX_ANSWERS = 60;
    static constexpr uint64_t WINDOW_MS = 60 * 1000;

    // True, and counted, when the address may get one more answer at the tick.
    bool allow(const std::string& ip, uint64_t tick);

private:
    struct Window {
        uint64_t start;
        uint32_t answers;
    };
    // Forgets the windows that have ended, so that spoofed addresses cannot grow the map without bound.
    void dropEndedWindows(uint64_t tick);

    // Past this many addresses the ended windows are swept out.
    static constexpr size_t SWEEP_SIZE = 4096;

    std::mutex cs;
    std::unordered_map<std::string, Window> windows;
    size_t nextSweepSize = SWEEP_SIZE;
};

} // namespace vesk

#endif
