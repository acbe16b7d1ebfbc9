#ifndef TORVANE_SEARCHQUEUE_H
#define TORVANE_SEARCHQUEUE_H

#include "Search.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vesk {

// The outgoing searches of one hub, highest priority first, leaving one at a time, each no sooner
// than its interval after the previous one. Every operation takes the queue's recursive lock, so it
// may be called from any thread (the timer pops, the API adds and cancels).
class SearchQueue {
public:
    using Predicate = std::function<bool(const Search&)>;

    SearchQueue();
    SearchQueue(const SearchQueue&) = delete;
    SearchQueue& operator=(const SearchQueue&) = delete;

    // The wait in ms before the search is sent; an owner's earlier search is dropped first.
    uint64_t add(const SearchPtr& search);
    // The front search when its time has come.
    SearchPtr maybePop();
    bool cancelSearch(const void* owner);
    uint64_t getNextSearchDelay() const;
    std::optional<uint64_t> getQueueTime(const Predicate& accept) const;
    uint64_t getTotalQueueTime() const;
    bool isQueueTimeExceeded() const;
    size_t getQueueSize() const;
    void clear();

    void setMinInterval(int32_t milliseconds);

    static constexpr uint64_t MAX_QUEUE_TIME = 1200000;

private:
    uint64_t interval(const Search& search) const noexcept;

    mutable std::recursive_mutex cs;
    int32_t minInterval = 5000;
    uint64_t lastSearchTime;
    std::deque<SearchPtr> queue;
};

} // namespace vesk

#endif
