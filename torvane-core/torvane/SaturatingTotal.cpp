/*
 * Clamps the exact 128-bit sum to the 64-bit range on reading and leaves the stored sum unchanged.
 */
#include "SaturatingTotal.h"

#include <limits>

namespace vesk {

int64_t SaturatingTotal::get() const noexcept {
    if (sum > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (sum < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(sum);
}

} // namespace vesk
