#ifndef TORVANE_SHAREBLOOM_H
#define TORVANE_SHAREBLOOM_H

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// Substring bloom filter over shared names: every window of WINDOW bytes of a lower-case name sets
// one bit, so a search term can be ruled out without walking the tree. Bits are only ever added,
// and the words are atomic: a refresh adds names to the live filter without the share's lock while
// other threads add and match. Replacing or clearing the whole filter takes the share's lock.
class ShareBloom {
public:
    static constexpr size_t WINDOW = 5;

    explicit ShareBloom(size_t bits);

    // Also into the filter being mirrored into, when one is.
    void add(const std::string& lowerName);
    // False when some window of the lower-case text was never added; texts shorter than a window
    // cannot be ruled out.
    bool match(const std::string& lowerText) const;
    void clear();
    // Takes the other filter's bits; the other is not in use meanwhile.
    void assign(const ShareBloom& other);
    // Adds the bits of another filter of the same size; the other is not in use meanwhile.
    void merge(const ShareBloom& other);
    // While a filter is built afresh to replace this one, what is added here must reach it too, or
    // the replacement drops it. Null ends the mirroring; the other outlives it.
    void mirrorInto(ShareBloom* other) noexcept { mirror = other; }

private:
    size_t bitOf(const char* window) const noexcept;
    void set(size_t bit) noexcept;
    bool test(size_t bit) const noexcept;

    size_t bits;
    std::unique_ptr<std::atomic<uint64_t>[]> words;
    std::atomic<ShareBloom*> mirror{nullptr};
};

} // namespace vesk

#endif
