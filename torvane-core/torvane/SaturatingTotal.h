#ifndef TORVANE_SATURATINGTOTAL_H
#define TORVANE_SATURATINGTOTAL_H

#include <cstdint>

namespace vesk {

// A running sum of 64-bit figures that peers announce and that may be anything: exact however
// they add up (a figure taken away again leaves the others as they were), and read as the nearest
// 64-bit value. Not locked: its owner guards it.
class SaturatingTotal {
public:
    void add(int64_t value) noexcept { sum += value; }
    void subtract(int64_t value) noexcept { sum -= value; }
    void clear() noexcept { sum = 0; }
    int64_t get() const noexcept;

private:
    // Far more figures than any process holds cannot leave this range.
    __int128 sum = 0;
};

} // namespace vesk

#endif
