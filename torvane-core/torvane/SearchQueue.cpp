/*
 * Spaces out one hub's searches by keeping them sorted by priority and measuring waits from the
 * last pop. Waits are worked out on demand from the current tick and the queued intervals, so a
 * new search or a changed minimum shifts later answers. Methods call one another while holding the
 * lock, which therefore has to stay recursive.
 */
#include "SearchQueue.h"

#include "TimerManager.h"

#include <algorithm>

namespace vesk {

using Lock = std::lock_guard<std::recursive_mutex>;

// Counting from construction makes the first search wait out its interval too.
SearchQueue::SearchQueue() : lastSearchTime(TimerManager::getTick()) {}

uint64_t SearchQueue::interval(const Search& search) const noexcept {
    uint64_t byPriority = 20000;
    switch (search.priority) {
        case 3: byPriority = 15000; break;
        case 4: byPriority = 10000; break;
        case 5:
        case 6: byPriority = 5000; break;
        default: break;
    }
    // The longer limit wins: priority 4 waits 12000 with a minimum of 12000, but 10000 with one of
    // 5000. A negative minimum counts as 0, since the cast would turn it into a huge wait.
    return std::max<uint64_t>(byPriority, static_cast<uint64_t>(std::max(minInterval, 0)));
}

uint64_t SearchQueue::add(const SearchPtr& search) {
    Lock l(cs);
    if (search->owner)
        cancelSearch(search->owner);
    // Lands behind queued searches of equal priority, so those leave in the order they were added.
    auto position = std::upper_bound(queue.begin(), queue.end(), search->priority,
                                     [](int priority, const SearchPtr& queued) { return priority > queued->priority; });
    queue.insert(position, search);
    const Search* added = search.get();
    return *getQueueTime([added](const Search& queued) { return &queued == added; });
}

SearchPtr SearchQueue::maybePop() {
    Lock l(cs);
    if (queue.empty() || getNextSearchDelay() > 0)
        return nullptr;
    auto search = queue.front();
    queue.pop_front();
    lastSearchTime = TimerManager::getTick();
    return search;
}

bool SearchQueue::cancelSearch(const void* owner) {
    Lock l(cs);
    auto i = std::find_if(queue.begin(), queue.end(), [owner](const SearchPtr& s) { return s->owner == owner; });
    if (i == queue.end())
        return false;
    queue.erase(i);
    return true;
}

uint64_t SearchQueue::getNextSearchDelay() const {
    Lock l(cs);
    if (queue.empty())
        return 0;
    const uint64_t next = lastSearchTime + interval(*queue.front());
    const uint64_t now = TimerManager::getTick();
    return now < next ? next - now : 0;
}

std::optional<uint64_t> SearchQueue::getQueueTime(const Predicate& accept) const {
    Lock l(cs);
    uint64_t time = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        // The front owes just the rest of its wait, each later one its full interval: 3000 left,
        // then priorities 4 and 3, gives 3000, 13000 and 28000.
        time = i == 0 ? getNextSearchDelay() : time + interval(*queue[i]);
        if (accept(*queue[i]))
            return time;
    }
    return std::nullopt;
}

uint64_t SearchQueue::getTotalQueueTime() const {
    Lock l(cs);
    return getQueueTime([this](const Search& s) { return &s == queue.back().get(); }).value_or(0);
}

bool SearchQueue::isQueueTimeExceeded() const { return getTotalQueueTime() > MAX_QUEUE_TIME; }

size_t SearchQueue::getQueueSize() const {
    Lock l(cs);
    return queue.size();
}

void SearchQueue::clear() {
    Lock l(cs);
    queue.clear();
}

void SearchQueue::setMinInterval(int32_t milliseconds) {
    Lock l(cs);
    minInterval = milliseconds;
}

} // namespace vesk
