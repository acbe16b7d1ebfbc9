#include <torvane/FloodCounter.h>

#include <torvane/TimerManager.h>

#include <iterator>

namespace vesk {

void FloodCounter::addAttempt(const std::string& key) {
    Lock l(cs);
    attempts.emplace(key, TimerManager::getTick());
}

FloodCounter::FloodResult FloodCounter::getAttemptState(const std::string& key, const FloodLimits& limits) {
    Lock l(cs);
    removeExpired(TimerManager::getTick());

    const auto count = static_cast<int64_t>(attempts.count(key));
    if (count >= limits.severeCount) {
        return {FLOOD_TYPE_SEVERE, count == limits.severeCount};
    }
    if (count >= limits.minorCount) {
        return {FLOOD_TYPE_MINOR, count == limits.minorCount};
    }
    return {};
}

FloodCounter::FloodResult FloodCounter::handleRequest(const std::string& key, const FloodLimits& limits) {
    const auto result = getAttemptState(key, limits);
    addAttempt(key);
    return result;
}

FloodCounter::FloodResult FloodCounter::handleRequestUpToSevere(const std::string& key, const FloodLimits& limits) {
    Lock l(cs);
    const auto result = getAttemptState(key, limits);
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
    // Attempts of one key keep their order of recording.
    const auto range = attempts.equal_range(key);
    if (range.first != range.second)
        attempts.erase(std::prev(range.second));
}

void FloodCounter::removeExpired(uint64_t now) {
    const auto window = static_cast<uint64_t>(period) * 1000;
    for (auto i = attempts.begin(); i != attempts.end();) {
        if (i->second + window < now) {
            i = attempts.erase(i);
        } else {
            ++i;
        }
    }
}

} // namespace vesk
