#ifndef TORVANE_FLAGS_H
#define TORVANE_FLAGS_H

#include <atomic>
#include <cstdint>

namespace vesk {

// A 32-bit flag set kept in Word: a plain integer or an atomic one.
template <typename Word>
class BasicFlags {
public:
    using MaskType = uint32_t;

    BasicFlags() = default;
    explicit BasicFlags(MaskType flags) : flags(flags) {}

    bool isSet(MaskType flag) const noexcept { return (getFlags() & flag) == flag; }
    bool isAnySet(MaskType mask) const noexcept { return (getFlags() & mask) != 0; }
    void setFlag(MaskType flag) noexcept { flags |= flag; }
    void unsetFlag(MaskType flag) noexcept { flags &= ~flag; }
    MaskType getFlags() const noexcept { return flags; }
    void setFlags(MaskType value) noexcept { flags = value; }

private:
    Word flags{0};
};

// For records whose owner guards them with its own lock.
using Flags = BasicFlags<uint32_t>;
// For records that threads change without a common lock: each change is one atomic step, so flags
// set at the same moment by different threads all stay set.
using AtomicFlags = BasicFlags<std::atomic<uint32_t>>;

} // namespace vesk

#endif
