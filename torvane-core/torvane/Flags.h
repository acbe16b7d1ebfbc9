#ifndef TORVANE_FLAGS_H
#define TORVANE_FLAGS_H

#include <cstdint>

namespace vesk {

// A 32-bit flag set for records whose owner guards them with its own lock.
class Flags {
public:
    using MaskType = uint32_t;

    Flags() = default;
    explicit Flags(MaskType flags) : flags(flags) {}

    bool isSet(MaskType flag) const noexcept { return (flags & flag) == flag; }
    bool isAnySet(MaskType mask) const noexcept { return (flags & mask) != 0; }
    void setFlag(MaskType flag) noexcept { flags |= flag; }
    void unsetFlag(MaskType flag) noexcept { flags &= ~flag; }
    MaskType getFlags() const noexcept { return flags; }
    void setFlags(MaskType value) noexcept { flags = value; }

private:
    MaskType flags = 0;
};

} // namespace vesk

#endif
