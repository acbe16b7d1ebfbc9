#ifndef TORVANE_DEBUGMANAGER_H
#define TORVANE_DEBUGMANAGER_H

#include "DebugManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vesk {

// Where hub, client and UDP search traffic is announced for debugging. Listeners get each line on
// the thread that sent or received it; with no listener an announced line goes nowhere.
//
// Listeners come and go through addListener and removeListener here, once each, which keep count:
// senders ask isListened before they build a report that nobody would read.
class DebugManager : public Singleton<DebugManager>, public Speaker<DebugManagerListener> {
public:
    void addListener(DebugManagerListener* listener);
    void removeListener(DebugManagerListener* listener);

    // Callable from any thread; false before the core start-up has created the instance.
    static bool isListened() noexcept;
    // Callable from any thread; does nothing before the core start-up has created the instance.
    static void announce(const std::string& text, DebugManagerListener::Kind kind,
                         DebugManagerListener::DirectionValue direction, const std::string& address) noexcept;

private:
    std::atomic<int> listenerCount{0};
};

} // namespace vesk

#endif
