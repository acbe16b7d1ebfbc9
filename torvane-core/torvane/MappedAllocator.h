#ifndef TORVANE_MAPPEDALLOCATOR_H
#define TORVANE_MAPPEDALLOCATOR_H

#include <array>
#include <atomic>
#include <cstddef>

namespace vesk {

// Hands out large blocks straight from anonymous mappings, so that releasing one gives its pages
// back to the system at once; freed heap blocks would stay resident in the thread's malloc arena.
// Small blocks, and large ones beyond the few it tracks, come from the heap.
//
// One owner uses an allocator from one thread at a time; the count of live mappings is
// process-wide and may be read from any thread. Whatever is still mapped goes with the allocator.
class MappedAllocator {
public:
    // Smaller blocks are not worth a system call each.
    static constexpr size_t MappedThreshold = 16 * 1024;

    MappedAllocator() = default;
    ~MappedAllocator();
    MappedAllocator(const MappedAllocator&) = delete;
    MappedAllocator& operator=(const MappedAllocator&) = delete;

    // Null when neither a mapping nor the heap has the room.
    void* allocate(size_t bytes) noexcept;
    // Takes only blocks of this allocator; null is ignored.
    void release(void* block) noexcept;

    static size_t liveMappings() noexcept { return live.load(std::memory_order_relaxed); }

private:
    struct Mapping {
        void* address = nullptr;
        size_t bytes = 0;
    };

    void* map(size_t bytes) noexcept;
    Mapping* freeSlot() noexcept;
    Mapping* find(const void* block) noexcept;

    // A zlib deflater makes four large blocks; the rest leave room for a second stream.
    std::array<Mapping, 8> mappings{};
    static std::atomic<size_t> live;
};

} // namespace vesk

#endif
