#include "DebugManager.h"

namespace vesk {

void DebugManager::announce(const std::string& text, DebugManagerListener::Kind kind,
                            DebugManagerListener::DirectionValue direction, const std::string& address) noexcept {
    if (auto manager = getInstance()) {
        manager->fire(DebugManagerListener::DebugCommand(), text, static_cast<uint8_t>(kind),
                      static_cast<uint8_t>(direction), address);
    }
}

} // namespace vesk
