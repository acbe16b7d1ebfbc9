#ifndef TORVANE_HIGHLIGHTSCANNER_H
#define TORVANE_HIGHLIGHTSCANNER_H

#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

// Where the links and the release names of a chat text lie. Texts come from hubs and peers and
// may be built to be slow: each search is one pass with work bounded per byte of the text.
// Stateless; any thread.
class HighlightScanner {
public:
    // A range of bytes: end is the first one after it.
    struct Range {
        size_t start;
        size_t end;

        bool operator==(const Range& other) const { return start == other.start && end == other.end; }
    };

    // Links: a scheme of up to eleven characters with one to three slashes, "www." (up to three
    // digits before the dot), "magnet:?" up to its first "=", "spotify:", or a host name ending in
    // a dot, two to four letters and a slash; then the rest of the address, which may hold
    // parentheses two levels deep and does not end in punctuation. Leftmost first, each search
    // going on after the previous match.
    static std::vector<Range> findLinks(const std::string& text);

    // Release names: whole words (a trailing punctuation mark before a blank is left out) that
    // hold a capital, begin with a capital or digit (or one word character and then one), go on
    // with letters, digits and dashes up to a dot, an underscore or a dash that a year-like run of
    // four digits follows somewhere later, and end in a dash and a group of two or more word
    // characters.
    static std::vector<Range> findReleaseNames(const std::string& text);
};

} // namespace vesk

#endif
