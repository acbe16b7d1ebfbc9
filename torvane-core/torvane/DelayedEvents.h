#ifndef TORVANE_DELAYEDEVENTS_H
#define TORVANE_DELAYEDEVENTS_H

#include "TimerManager.h"
#include "TimerManagerListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vesk {

// Runs an action once, some time after it was asked for, filed under a key; asking again while the
// key's action is pending only postpones it. Actions run on the timer thread, outside the lock, so
// they may add or remove entries (their own key too). Any thread may add or remove. The timer must
// outlive the object. Leaving the timer waits for a tick under way, so an owner that may be dropped on
// a thread holding what a tick's listeners need leaves it earlier, with stop.
template <typename KeyT>
class DelayedEvents : private TimerManagerListener {
public:
    using Action = std::function<void()>;

    DelayedEvents() { TimerManager::getInstance()->addListener(this); }
    ~DelayedEvents() override {
        if (!stopped)
            TimerManager::getInstance()->removeListener(this);
    }
    DelayedEvents(const DelayedEvents&) = delete;
    DelayedEvents& operator=(const DelayedEvents&) = delete;

    // A pending key keeps its action and only gets the new due time.
    void addEvent(const KeyT& key, Action action, uint64_t delayMs) {
        const uint64_t due = TimerManager::getTick() + delayMs;
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto [entry, added] = events.try_emplace(key, Entry{due, std::move(action)});
        if (!added)
            entry->second.due = due;
    }

    void removeEvent(const KeyT& key) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        events.erase(key);
    }

    // Leaves the timer: once it returns, no action runs any more; pending ones are dropped unrun.
    void stop() {
        TimerManager::getInstance()->removeListener(this);
        stopped = true;
    }

private:
    struct Entry {
        uint64_t due;
        Action action;
    };

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override {
        for (const auto& key : collectDue(tick)) {
            Action action = takeAction(key, tick);
            if (action)
                action();
        }
    }

    // An entry due exactly at this tick waits for the next second.
    std::vector<KeyT> collectDue(uint64_t tick) {
        std::vector<KeyT> due;
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (const auto& [key, entry] : events) {
            if (entry.due < tick)
                due.push_back(key);
        }
        return due;
    }

    // Empty when the key was removed meanwhile, or filed anew (by an earlier action of this pass or
    // another thread) for a later time.
    Action takeAction(const KeyT& key, uint64_t tick) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto entry = events.find(key);
        if (entry == events.end() || entry->second.due >= tick)
            return {};
        Action action = std::move(entry->second.action);
        events.erase(entry);
        return action;
    }

    std::recursive_mutex mutex;
    std::unordered_map<KeyT, Entry> events;
    std::atomic<bool> stopped{false};
};

} // namespace vesk

#endif
