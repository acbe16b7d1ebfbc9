/*
 * Serves large blocks with mmap and the rest with malloc, and tells them apart on release by
 * looking the address up in a small table. A null address marks a free slot, so one search finds
 * both a block and a free slot. Heap blocks are not recorded: the destructor unmaps what the table
 * still holds, but the owner must release the others.
 */
#include "MappedAllocator.h"

#include <sys/mman.h>

#include <cstdlib>

namespace vesk {

std::atomic<size_t> MappedAllocator::live{0};

MappedAllocator::~MappedAllocator() {
    for (auto& mapping : mappings) {
        if (mapping.address)
            release(mapping.address);
    }
}

void* MappedAllocator::allocate(size_t bytes) noexcept {
    if (bytes >= MappedThreshold) {
        if (void* block = map(bytes))
            return block;
    }
    return std::malloc(bytes);
}

void* MappedAllocator::map(size_t bytes) noexcept {
    // The slot comes first: a mapping that could not be recorded would later be passed to free.
    Mapping* slot = freeSlot();
    if (!slot)
        return nullptr;
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED)
        return nullptr;
    *slot = {address, bytes};
    live.fetch_add(1, std::memory_order_relaxed);
    return address;
}

void MappedAllocator::release(void* block) noexcept {
    // Needed before the search, where null would match a free slot and lower the live count.
    if (!block)
        return;
    Mapping* mapping = find(block);
    if (!mapping) {
        std::free(block);
        return;
    }
    ::munmap(mapping->address, mapping->bytes);
    *mapping = {};
    live.fetch_sub(1, std::memory_order_relaxed);
}

MappedAllocator::Mapping* MappedAllocator::freeSlot() noexcept {
    return find(nullptr);
}

MappedAllocator::Mapping* MappedAllocator::find(const void* block) noexcept {
    for (auto& mapping : mappings) {
        if (mapping.address == block)
            return &mapping;
    }
    return nullptr;
}

} // namespace vesk
