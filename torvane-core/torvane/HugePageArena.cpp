#include "HugePageArena.h"

#include <sys/mman.h>

#include <cstdint>

namespace vesk {

void* HugePageArena::allocate(size_t bytes) noexcept {
    constexpr size_t alignment = alignof(std::max_align_t);
    bytes = (bytes + alignment - 1) & ~(alignment - 1);
    std::lock_guard<std::mutex> l(cs);
    if (bytes > left) {
        const auto regions = (bytes + REGION_SIZE - 1) / REGION_SIZE;
        auto* mapped = mapRegions(regions * REGION_SIZE);
        if (!mapped)
            return nullptr;
        // The old region's rest stays unused; the pools' blocks are sized to leave little of it.
        next = mapped;
        left = regions * REGION_SIZE;
    }
    auto* block = next;
    next += bytes;
    left -= bytes;
    return block;
}

char* HugePageArena::mapRegions(size_t bytes) noexcept {
    // One region more than asked for, so that an aligned start lies inside; the rest is unmapped.
    const auto mappedBytes = bytes + REGION_SIZE;
    auto* mapped = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const auto aligned = (start + REGION_SIZE - 1) & ~uintptr_t(REGION_SIZE - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    const auto end = start + mappedBytes;
    if (end > aligned + bytes)
        munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    auto* region = reinterpret_cast<char*>(aligned);
    // Without huge pages the region still serves, on ordinary pages.
    madvise(region, bytes, MADV_HUGEPAGE);
    return region;
}

} // namespace vesk
