/*
 * Builds a trie of byte strings and turns it into an automaton that can find them all in one pass
 * over a text. The constructor first adds the patterns, then links the states, since the links
 * depend on the finished trie. States refer to each other by index into one vector, with the root
 * at 0.
 */
#include "AhoCorasickMatcher.h"

#include <algorithm>
#include <deque>

namespace vesk {

AhoCorasickMatcher::AhoCorasickMatcher(const std::vector<std::string>& patterns) : states(1) {
    patternLengths.reserve(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        patternLengths.push_back(patterns[i].size());
        // An empty pattern would mark the root as a match; its length is still recorded, so
        // indexes stay aligned.
        if (!patterns[i].empty())
            addPattern(patterns[i], i);
    }
    linkFailures();
}

uint32_t AhoCorasickMatcher::edge(uint32_t state, unsigned char byte) const noexcept {
    const auto& edges = states[state].edges;
    const auto found = std::lower_bound(edges.begin(), edges.end(), byte,
                                        [](const auto& edge, unsigned char wanted) { return edge.first < wanted; });
    return found != edges.end() && found->first == byte ? found->second : none;
}

void AhoCorasickMatcher::addPattern(const std::string& pattern, size_t index) {
    uint32_t state = 0;
    for (const char c : pattern) {
        const auto byte = static_cast<unsigned char>(c);
        uint32_t next = edge(state, byte);
        if (next == none) {
            next = static_cast<uint32_t>(states.size());
            auto& edges = states[state].edges;
            const auto place = std::lower_bound(edges.begin(), edges.end(), byte,
                                                [](const auto& e, unsigned char wanted) { return e.first < wanted; });
            // Must precede emplace_back, which may reallocate states and leave this reference
            // dangling.
            edges.insert(place, {byte, next});
            states.emplace_back();
        }
        state = next;
    }
    // A pattern listed twice is found under its first index.
    if (states[state].pattern == none)
        states[state].pattern = static_cast<uint32_t>(index);
}

void AhoCorasickMatcher::linkFailures() {
    std::deque<uint32_t> pending;
    // The root's children are only queued: step(0, byte) would link each to itself.
    for (const auto& [byte, child] : states[0].edges)
        pending.push_back(child);
    while (!pending.empty()) {
        const uint32_t state = pending.front();
        pending.pop_front();
        for (const auto& [byte, child] : states[state].edges) {
            // Breadth-first order means shorter states are already linked. With "she" and "he",
            // the state for "she" fails to "he", which becomes its nextOutput.
            const uint32_t failure = step(states[state].failure, byte);
            states[child].failure = failure;
            states[child].nextOutput = states[failure].pattern != none ? failure : states[failure].nextOutput;
            pending.push_back(child);
        }
    }
}

uint32_t AhoCorasickMatcher::step(uint32_t state, unsigned char byte) const noexcept {
    for (;;) {
        const uint32_t next = edge(state, byte);
        if (next != none)
            return next;
        if (state == 0)
            return 0;
        state = states[state].failure;
    }
}

} // namespace vesk
