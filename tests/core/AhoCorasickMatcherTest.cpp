/*
 * Checks the matcher in two ways: against hand-written cases and against a plain search on random
 * strings. Both searches return pairs of pattern index and start offset in a vector, so the
 * comparisons cover the order of the matches as well as their set.
 */
#include <torvane/AhoCorasickMatcher.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using Matches = std::vector<std::pair<size_t, size_t>>; // pattern, start

Matches matchesOf(const std::vector<std::string>& patterns, const std::string& text) {
    Matches found;
    AhoCorasickMatcher(patterns).forEachMatch(text, [&](size_t pattern, size_t start) { found.emplace_back(pattern, start); });
    return found;
}

// Every occurrence of every pattern by plain comparison, ordered by end, then longer first.
Matches naiveMatchesOf(const std::vector<std::string>& patterns, const std::string& text) {
    Matches found;
    for (size_t pattern = 0; pattern < patterns.size(); ++pattern) {
        const auto& p = patterns[pattern];
        // Skips an empty pattern and one already seen at a lower index. With {"", "x", "x"} only
        // index 1 is searched for.
        if (p.empty() || std::find(patterns.begin(), patterns.begin() + pattern, p) != patterns.begin() + pattern)
            continue;
        // Adding on the left avoids the unsigned wrap that text.size() - p.size() would give for a
        // pattern longer than the text.
        for (size_t start = 0; start + p.size() <= text.size(); ++start) {
            if (text.compare(start, p.size(), p) == 0)
                found.emplace_back(pattern, start);
        }
    }
    // No two matches tie: different patterns that end at the same place must differ in length. The
    // result is thus fully determined although std::sort is not stable.
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        const size_t endA = a.second + patterns[a.first].size();
        const size_t endB = b.second + patterns[b.first].size();
        return endA != endB ? endA < endB : patterns[a.first].size() > patterns[b.first].size();
    });
    return found;
}

TEST(AhoCorasickMatcherTest, FindsOverlappingAndNestedPatterns) {
    // In "ushers", "she" (1 to 4) and "he" (2 to 4) end together, so the longer comes first;
    // "hers" ends at 6 and comes last. The strings with a zero byte are built with an explicit
    // length, which would otherwise stop at that byte.
    const struct {
        std::vector<std::string> patterns;
        std::string text;
        Matches matches;
    } cases[] = {
        {{"he", "she", "his", "hers"}, "ushers", {{1, 1}, {0, 2}, {3, 2}}},
        {{"aa"}, "aaaa", {{0, 0}, {0, 1}, {0, 2}}},
        {{"a", "ab", "b"}, "ab", {{0, 0}, {1, 0}, {2, 1}}},
        // An empty pattern is never found; a repeated one under its first index.
        {{"", "x", "x"}, "xx", {{1, 0}, {1, 1}}},
        {{"abc"}, "ab", {}},
        {{}, "anything", {}},
        {{std::string("\xff\x00", 2), "\x80"}, std::string("\x80\xff\x00", 3), {{1, 0}, {0, 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesOf(c.patterns, c.text), c.matches) << c.text;
}

TEST(AhoCorasickMatcherTest, AgreesWithPlainComparisonOnRandomTexts) {
    // The fixed seed repeats the same strings on every run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(7);
    // Lengths run from 0 to maxLength inclusive. Only the letters a to c are used, which makes
    // nested, repeated and empty patterns frequent.
    const auto randomString = [&](size_t maxLength) {
        std::string s(std::uniform_int_distribution<size_t>(0, maxLength)(random), 'a');
        for (auto& c : s)
            c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(random));
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> patterns(std::uniform_int_distribution<size_t>(1, 8)(random));
        for (auto& pattern : patterns)
            pattern = randomString(5);
        const auto text = randomString(60);
        ASSERT_EQ(matchesOf(patterns, text), naiveMatchesOf(patterns, text)) << text;
    }
}

} // namespace
} // namespace vesk
