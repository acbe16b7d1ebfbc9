#ifndef TORVANE_SUBSTRINGSEARCH_H
#define TORVANE_SUBSTRINGSEARCH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// One lower-cased search term with a quick-search skip table, so a mismatch advances by up to the
// term's length plus one. Immutable once built; any number of threads may search with it at once.
class SubstringSearch {
public:
    using List = std::vector<SubstringSearch>;
    static constexpr size_t NOT_FOUND = std::string::npos;

    explicit SubstringSearch(const std::string& term);

    void setPattern(const std::string& term);
    void initShifts();

    const std::string& getPattern() const noexcept { return term; }
    size_t size() const noexcept { return term.size(); }

    // The first occurrence at or after start in a text that the caller lower-cased.
    size_t findIn(const std::string& lowerText, size_t start = 0) const noexcept;

    // Every term occurs somewhere in the text, in any order; true for an empty list.
    static bool matchesAll(const List& terms, const std::string& text);
    static bool matchesAny(const List& terms, const std::string& lowerText);
    static bool matchesAnyText(const List& terms, const std::string& text);
    // Counts the terms found, preferring for each term an occurrence at or after the previous
    // term's. Without allowMissing a missing term makes the result 0 and resets the positions found
    // so far. When given, positions holds one entry per term (it is grown with NOT_FOUND as needed).
    static size_t matchPositions(const List& terms, const std::string& lowerText, bool allowMissing,
                                 std::vector<size_t>* positions = nullptr);
    // Empty terms are skipped.
    static void addTerm(List& terms, const std::string& term);

private:
    size_t findNextAfter(const std::string& lowerText, size_t previous, size_t& passedOver) const noexcept;

    std::array<uint16_t, 256> shifts{};
    std::string term;
};

} // namespace vesk

#endif
