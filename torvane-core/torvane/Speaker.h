#ifndef TORVANE_SPEAKER_H
#define TORVANE_SPEAKER_H

#include "CriticalSection.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

namespace vesk {

// The listener list of an event source. Events are delivered on the firing thread, in the order the
// listeners were added, over a snapshot: a listener removed during a delivery still gets that event,
// one added during it gets only later ones.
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
        snapshot = listeners;
        ++deliveryDepth;
        for (Listener* listener : snapshot) {
            listener->on(args...);
        }
        --deliveryDepth;
    }

    void addListener(Listener* listener) {
        Lock l(listenerCS);
        if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
            listeners.push_back(listener);
        }
    }

    void removeListener(Listener* listener) {
        Lock l(listenerCS);
        auto i = std::find(listeners.begin(), listeners.end(), listener);
        if (i != listeners.end()) {
            listeners.erase(i);
        }
    }

private:
    std::vector<Listener*> listeners;
    // A deque, so that a nested delivery adding a level leaves the outer levels' buffers in place.
    std::deque<std::vector<Listener*>> snapshots;
    size_t deliveryDepth = 0;
    CriticalSection listenerCS;
};

} // namespace vesk

#endif
