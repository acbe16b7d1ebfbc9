#ifndef TORVANE_SHAREBLOOM_H
#define TORVANE_SHAREBLOOM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

// Substring bloom filter over shared names: every window of WINDOW bytes of a lower-case name sets
// one bit, so a search term can be ruled out without walking the tree. Bits are only ever added.
// Not locked: the share's lock guards it.
class ShareBloom {
public:
    static constexpr size_t WINDOW = 5;

    explicit ShareBloom(size_t bits);

    void add(const std::string& lowerName);
    // False when some window of the lower-case text was never added; texts shorter than a window
    // cannot be ruled out.
    bool match(const std::string& lowerText) const;
    void clear();

private:
    size_t bitOf(const char* window) const noexcept;

    std::vector<bool> table;
};

} // namespace vesk

#endif
