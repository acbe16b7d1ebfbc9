#ifndef TORVANE_SPEAKER_H
#define TORVANE_SPEAKER_H

#include "CriticalSection.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace vesk {

// The listener list of an event source. Events are delivered on the firing thread, in the order the
// listeners were added, over a snapshot: a listener removed during a delivery still gets that event,
// one added during it gets only later ones. A removal waits for deliveries on other threads, so a
// listener may be destroyed once it is removed; an addition does not, so a listener may be added from
// inside another source's delivery without ordering the two sources' locks.
template <typename Listener>
class Speaker {
public:
    Speaker() = default;
    virtual ~Speaker() = default;

    // The arguments are handed to every listener by reference, so none of them can consume them.
    template <typename... ArgT>
    void fire(ArgT&&... args) noexcept {
        Lock l(listenerCS);
        if (deliveryDepth == snapshots.size()) {
            snapshots.emplace_back();
        }
        // Each nesting level of a delivery keeps its own buffer, reused from one event to the next.
        auto& snapshot = snapshots[deliveryDepth];
        {
            std::lock_guard<std::mutex> list(listMutex);
            snapshot = listeners;
        }
        ++deliveryDepth;
        for (Listener* listener : snapshot) {
            listener->on(args...);
        }
        --deliveryDepth;
    }

    void addListener(Listener* listener) {
        std::lock_guard<std::mutex> list(listMutex);
        if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
            listeners.push_back(listener);
        }
    }

    void removeListener(Listener* listener) {
        Lock l(listenerCS);
        std::lock_guard<std::mutex> list(listMutex);
        auto i = std::find(listeners.begin(), listeners.end(), listener);
        if (i != listeners.end()) {
            listeners.erase(i);
        }
    }

private:
    // Guards the list alone and is held only to change or copy it.
    std::mutex listMutex;
    std::vector<Listener*> listeners;
    // A deque, so that a nested delivery adding a level leaves the outer levels' buffers in place.
    std::deque<std::vector<Listener*>> snapshots;
    size_t deliveryDepth = 0;
    // Held through each delivery, and by removals.
    CriticalSection listenerCS;
};

} // namespace vesk

#endif
