/*
 * Keeps an atomic count beside the speaker's list of listeners, so that isListened answers from
 * one read without touching the list. The count rises after a listener is in and falls after it is
 * out; announce does not look at it and fires to whoever is registered.
 */
#include "DebugManager.h"

namespace vesk {

void DebugManager::addListener(DebugManagerListener* listener) {
    Speaker<DebugManagerListener>::addListener(listener);
    ++listenerCount;
}

void DebugManager::removeListener(DebugManagerListener* listener) {
    Speaker<DebugManagerListener>::removeListener(listener);
    --listenerCount;
}

bool DebugManager::isListened() noexcept {
    const auto manager = getInstance();
    return manager && manager->listenerCount > 0;
}

void DebugManager::announce(const std::string& text, DebugManagerListener::Kind kind,
                            DebugManagerListener::DirectionValue direction, const std::string& address) noexcept {
    if (auto manager = getInstance()) {
        manager->fire(DebugManagerListener::DebugCommand(), text, static_cast<uint8_t>(kind),
                      static_cast<uint8_t>(direction), address);
    }
}

} // namespace vesk
