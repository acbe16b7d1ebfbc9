#ifndef TORVANE_FLOODCOUNTER_H
#define TORVANE_FLOODCOUNTER_H

#include <torvane/CriticalSection.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace vesk {

// Counts attempts per key (in practice a remote address) within a sliding window and judges them
// against a minor and a severe limit; the caller decides what a judgement means. Every operation
// takes the counter's lock, so it may be used from any thread.
class FloodCounter {
public:
    enum FloodType : int32_t { FLOOD_TYPE_OK = 0, FLOOD_TYPE_MINOR = 1, FLOOD_TYPE_SEVERE = 2 };

    struct FloodLimits {
        int32_t minorCount;
        int32_t severeCount;
    };

    struct FloodResult {
        FloodType type = FLOOD_TYPE_OK;
        // Set on every check whose count equals the returned level's limit exactly.
        bool hitLimit = false;
    };

    explicit FloodCounter(int32_t periodSeconds) : period(periodSeconds) {}

    void addAttempt(const std::string& key);
    // Expires old attempts of every key, then judges this one; records nothing.
    FloodResult getAttemptState(const std::string& key, const FloodLimits& limits);
    // Judges, then records the attempt whatever the judgement, in one step: each judgement counts
    // every attempt recorded before it, whichever thread made it.
    FloodResult handleRequest(const std::string& key, const FloodLimits& limits);
    // Judges, then records the attempt unless the key is past its severe limit already: a flood
    // that goes on holds no more attempts than that limit.
    FloodResult handleRequestUpToSevere(const std::string& key, const FloodLimits& limits);
    // Judges, and records the attempt only when it is within the limits, in one step: callers on
    // many threads cannot all pass one judgement before any of them is recorded.
    FloodResult addAttemptWithin(const std::string& key, const FloodLimits& limits);
    // Takes back the newest attempt of the key, one that turned out not to count.
    void removeAttempt(const std::string& key);

private:
    void removeExpired(uint64_t now);
    bool isExpired(uint64_t tick, uint64_t now) const;

    CriticalSection cs;
    // The ticks of each key's attempts, oldest first, and every attempt's key in the order of
    // recording: a flood of any size costs a look-up per judgement, not a walk over all attempts.
    std::map<std::string, std::deque<uint64_t>> attempts;
    std::deque<std::pair<uint64_t, std::string>> recorded;
    const int32_t period;
};

} // namespace vesk

#endif
