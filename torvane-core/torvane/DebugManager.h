#ifndef TORVANE_DEBUGMANAGER_H
#define TORVANE_DEBUGMANAGER_H

#include "DebugManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"

#include <cstdint>
#include <string>

namespace vesk {

// Where hub, client and UDP search traffic is announced for debugging. Listeners get each line on
// the thread that sent or received it; with no listener an announced line goes nowhere.
class DebugManager : public Singleton<DebugManager>, public Speaker<DebugManagerListener> {
public:
    // Callable from any thread; does nothing before the core start-up has created the instance.
    static void announce(const std::string& text, DebugManagerListener::Kind kind,
                         DebugManagerListener::DirectionValue direction, const std::string& address) noexcept;
};

} // namespace vesk

#endif
