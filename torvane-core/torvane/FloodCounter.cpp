/*
 * Records each attempt twice, by key for counting and in recording order for expiry. Judging first
 * drops what has left the window, then compares the key's remaining count with the limits. The
 * combined operations hold the lock across judging and recording while the methods they call take
 * it again, so it must be re-entrant.
 */
#include <torvane/FloodCounter.h>

#include <torvane/TimerManager.h>

namespace vesk {

void FloodCounter::addAttempt(const std::string& key) {
    Lock l(cs);
    // Read under the lock, so that ticks enter both queues in the order expiry relies on.
    const auto now = TimerManager::getTick();
    attempts[key].push_back(now);
    recorded.emplace_back(now, key);
}

FloodCounter::FloodResult FloodCounter::getAttemptState(const std::string& key, const FloodLimits& limits) {
    Lock l(cs);
    removeExpired(TimerManager::getTick());

    const auto found = attempts.find(key);
    const auto count = static_cast<int64_t>(found == attempts.end() ? 0 : found->second.size());
    // With limits 3 and 5, counts 0 to 2 are OK, 3 and 4 minor, 5 and up severe; hitLimit is set
    // at 3 and 5.
    if (count >= limits.severeCount) {
        return {FLOOD_TYPE_SEVERE, count == limits.severeCount};
    }
    if (count >= limits.minorCount) {
        return {FLOOD_TYPE_MINOR, count == limits.minorCount};
    }
    return {};
}

FloodCounter::FloodResult FloodCounter::handleRequest(const std::string& key, const FloodLimits& limits) {
    Lock l(cs);
    const auto result = getAttemptState(key, limits);
    addAttempt(key);
    return result;
}

FloodCounter::FloodResult FloodCounter::handleRequestUpToSevere(const std::string& key, const FloodLimits& limits) {
    Lock l(cs);
    const auto result = getAttemptState(key, limits);
    // With a severe limit of 5, the request that finds 5 is still recorded; later ones find 6 and
    // are not, so hitLimit does not repeat while the count stands there.
    if (result.type != FLOOD_TYPE_SEVERE || result.hitLimit)
        addAttempt(key);
    return result;
}

FloodCounter::FloodResult FloodCounter::addAttemptWithin(const std::string& key, const FloodLimits& limits) {
    Lock l(cs);
    const auto result = getAttemptState(key, limits);
    if (result.type == FLOOD_TYPE_OK)
        addAttempt(key);
    return result;
}

void FloodCounter::removeAttempt(const std::string& key) {
    Lock l(cs);
    const auto found = attempts.find(key);
    if (found == attempts.end())
        return;
    // Its entry in the recording order stays behind and expires with nothing left to remove.
    found->second.pop_back();
    if (found->second.empty())
        attempts.erase(found);
}

bool FloodCounter::isExpired(uint64_t tick, uint64_t now) const {
    // Widened before multiplying, so a long period cannot overflow 32 bits. An attempt exactly one
    // period old still counts.
    return tick + static_cast<uint64_t>(period) * 1000 < now;
}

// Ticks only grow, so the expired attempts are the oldest ones, both in the recording order and
// in each key's list.
void FloodCounter::removeExpired(uint64_t now) {
    while (!recorded.empty() && isExpired(recorded.front().first, now)) {
        const auto found = attempts.find(recorded.front().second);
        if (found != attempts.end()) {
            auto& ticks = found->second;
            // Testing each tick, not popping one per record, keeps a record left behind by
            // removeAttempt from taking a live attempt.
            while (!ticks.empty() && isExpired(ticks.front(), now))
                ticks.pop_front();
            if (ticks.empty())
                attempts.erase(found);
        }
        recorded.pop_front();
    }
}

} // namespace vesk
