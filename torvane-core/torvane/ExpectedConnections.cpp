/*
 * Remembers, under one lock, which incoming connections are awaited and forgets them by age.
 * Expiry is checked at each lookup rather than by a timer, so a stale entry can stay in the map
 * unseen until a remove, an add of its key or a full table clears it.
 */
#include "ExpectedConnections.h"

#include "TimerManager.h"

#include <algorithm>

namespace vesk {

// The limit itself still counts as live: an entry added at tick 1000 is valid at 61000 and expired
// at 61001.
bool ExpectedConnections::isExpired(const Expected& expected, uint64_t now) {
    return expected.added + EXPIRY_MS < now;
}

void ExpectedConnections::makeRoom(uint64_t now) {
    for (auto i = expected.begin(); i != expected.end();)
        i = isExpired(i->second, now) ? expected.erase(i) : std::next(i);
    if (expected.size() < MAX_ENTRIES)
        return;
    // Reached only with MAX_ENTRIES or more live entries, so the map is not empty and min_element
    // gives a valid iterator to erase.
    expected.erase(std::min_element(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
        return x.second.added < y.second.added;
    }));
}

void ExpectedConnections::add(const std::string& key, const std::string& first, const std::string& second) {
    Lock l(cs);
    const uint64_t now = TimerManager::getTick();
    auto i = expected.find(key);
    if (i != expected.end()) {
        if (!isExpired(i->second, now)) {
            // The same request sent again (a retried connection) gives its peer the full time again;
            // another one under that key does not replace or prolong it.
            if (i->second.entry == Entry(first, second))
                i->second.added = now;
            return;
        }
        expected.erase(i);
    }
    if (expected.size() >= MAX_ENTRIES)
        makeRoom(now);
    expected.emplace(key, Expected{Entry(first, second), now});
}

ExpectedConnections::Entry ExpectedConnections::remove(const std::string& key) {
    Lock l(cs);
    auto i = expected.find(key);
    if (i == expected.end())
        return {};
    Expected taken = std::move(i->second);
    expected.erase(i);
    return isExpired(taken, TimerManager::getTick()) ? Entry() : std::move(taken.entry);
}

ExpectedConnections::Entry ExpectedConnections::find(const std::string& key) const {
    Lock l(cs);
    auto i = expected.find(key);
    return i == expected.end() || isExpired(i->second, TimerManager::getTick()) ? Entry() : i->second.entry;
}

} // namespace vesk
