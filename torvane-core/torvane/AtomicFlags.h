#ifndef TORVANE_ATOMICFLAGS_H
#define TORVANE_ATOMICFLAGS_H

#include "Flags.h"

#include <atomic>

namespace vesk {

// The flag set of Flags for records that threads change without a common lock: each change is one
// atomic step, so flags set at the same moment by different threads all stay set.
class AtomicFlags {
public:
    using MaskType = Flags::MaskType;

    AtomicFlags() = default;
    explicit AtomicFlags(MaskType flags) : flags(flags) {}

    bool isSet(MaskType flag) const noexcept { return (flags.load() & flag) == flag; }
    bool isAnySet(MaskType mask) const noexcept { return (flags.load() & mask) != 0; }
    void setFlag(MaskType flag) noexcept { flags.fetch_or(flag); }
    void unsetFlag(MaskType flag) noexcept { flags.fetch_and(~flag); }
    MaskType getFlags() const noexcept { return flags.load(); }
    void setFlags(MaskType value) noexcept { flags.store(value); }

private:
    std::atomic<MaskType> flags{0};
};

} // namespace vesk

#endif
