#ifndef TORVANE_AHOCORASICKMATCHER_H
#define TORVANE_AHOCORASICKMATCHER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Finds every occurrence of many byte strings in one pass over a text, so the cost of a search
// does not grow with the number of patterns. Built once; any thread may search with it.
class AhoCorasickMatcher {
public:
    // Empty patterns are never found; a pattern keeps its index in this list.
    explicit AhoCorasickMatcher(const std::vector<std::string>& patterns);

    // Calls found(pattern index, start) for every occurrence, overlapping ones too, ordered by where
    // they end (longer patterns first among those ending at one byte).
    template <typename Found>
    void forEachMatch(const std::string& text, Found&& found) const {
        uint32_t state = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            state = step(state, static_cast<unsigned char>(text[i]));
            for (uint32_t output = states[state].pattern != none ? state : states[state].nextOutput; output != none;
                 output = states[output].nextOutput) {
                const size_t pattern = states[output].pattern;
                found(pattern, i + 1 - patternLengths[pattern]);
            }
        }
    }

    size_t getPatternCount() const noexcept { return patternLengths.size(); }

private:
    static constexpr uint32_t none = UINT32_MAX;

    struct State {
        std::vector<std::pair<unsigned char, uint32_t>> edges; // sorted by byte
        uint32_t failure = 0;
        uint32_t pattern = none;    // the pattern that ends exactly here
        uint32_t nextOutput = none; // the nearest state on the failure chain where a pattern ends
    };

    uint32_t edge(uint32_t state, unsigned char byte) const noexcept;
    uint32_t step(uint32_t state, unsigned char byte) const noexcept;
    void addPattern(const std::string& pattern, size_t index);
    void linkFailures();

    std::vector<State> states;
    std::vector<size_t> patternLengths;
};

} // namespace vesk

#endif
