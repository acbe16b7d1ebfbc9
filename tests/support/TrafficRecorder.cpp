/*
 * Collects DebugManager reports in arrival order under a mutex, and gives tests a copy or a
 * lookup.
 */
#include "support/TrafficRecorder.h"

#include <torvane/DebugManager.h>

#include <algorithm>

namespace vesk::test {

// Registration happens in the constructor body, when the mutex and list already exist for a report
// arriving at once.
TrafficRecorder::TrafficRecorder() { DebugManager::getInstance()->addListener(this); }

TrafficRecorder::~TrafficRecorder() { DebugManager::getInstance()->removeListener(this); }

void TrafficRecorder::on(DebugCommand, const std::string& text, uint8_t kind, uint8_t direction,
                         const std::string& address) noexcept {
    std::lock_guard<std::mutex> l(mutex);
    recorded.push_back({text, kind, direction, address});
}

std::vector<TrafficRecorder::Report> TrafficRecorder::reports() const {
    std::lock_guard<std::mutex> l(mutex);
    return recorded;
}

bool TrafficRecorder::has(const Report& report) const {
    std::lock_guard<std::mutex> l(mutex);
    // A match needs all four fields equal, including the address.
    return std::find(recorded.begin(), recorded.end(), report) != recorded.end();
}

} // namespace vesk::test
