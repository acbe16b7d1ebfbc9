#include "UdpAnswerLimit.h"

namespace vesk {

namespace {

// Past this many addresses the ended windows are swept out.
constexpr size_t SWEEP_SIZE = 4096;

} // namespace

bool UdpAnswerLimit::allow(const std::string& ip, uint64_t tick) {
    std::lock_guard<std::mutex> l(cs);
    if (windows.size() >= SWEEP_SIZE)
        dropEndedWindows(tick);
    auto& window = windows.try_emplace(ip, Window{tick, 0}).first->second;
    if (tick - window.start >= WINDOW_MS)
        window = Window{tick, 0};
    if (window.answers >= MAX_ANSWERS)
        return false;
    window.answers++;
    return true;
}

void UdpAnswerLimit::dropEndedWindows(uint64_t tick) {
    for (auto i = windows.begin(); i != windows.end();) {
        if (tick - i->second.start >= WINDOW_MS)
            i = windows.erase(i);
        else
            ++i;
    }
}

} // namespace vesk
