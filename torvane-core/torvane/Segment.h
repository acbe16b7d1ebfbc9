#ifndef TORVANE_SEGMENT_H
#define TORVANE_SEGMENT_H

#include <cstdint>
#include <set>
#include <tuple>

namespace vesk {

// A byte range of a file. Three values are answers rather than ranges: (0, -1) the whole file of
// unknown size, (-1, 0) nothing may start now, (0, 0) no free range.
class Segment {
public:
    Segment() = default;
    Segment(int64_t start, int64_t size, bool overlapped = false)
        : start(start), size(size), overlapped(overlapped) {}

    int64_t getStart() const noexcept { return start; }
    int64_t getSize() const noexcept { return size; }
    int64_t getEnd() const noexcept { return start + size; }
    bool getOverlapped() const noexcept { return overlapped; }
    void setOverlapped(bool value) noexcept { overlapped = value; }

    bool overlaps(const Segment& other) const noexcept {
        return start < other.getEnd() && other.start < getEnd();
    }

    bool operator<(const Segment& other) const noexcept {
        return std::tie(start, size) < std::tie(other.start, other.size);
    }
    bool operator==(const Segment& other) const noexcept {
        return start == other.start && size == other.size;
    }

private:
    int64_t start = 0;
    int64_t size = -1;
    bool overlapped = false;
};

using SegmentSet = std::multiset<Segment>;

} // namespace vesk

#endif
