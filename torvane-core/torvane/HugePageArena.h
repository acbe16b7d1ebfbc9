#ifndef TORVANE_HUGEPAGEARENA_H
#define TORVANE_HUGEPAGEARENA_H

#include <cstddef>
#include <mutex>

namespace vesk {

// Whether the share's records come from the pools of huge pages. Under AddressSanitizer they come
// from the global heap instead, where a use after free is caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool HUGE_PAGE_POOLS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool HUGE_PAGE_POOLS = false;
#else
inline constexpr bool HUGE_PAGE_POOLS = true;
#endif
#else
inline constexpr bool HUGE_PAGE_POOLS = true;
#endif

// Memory for the records that the share holds millions of and that a search reads scattered:
// taken from 2 MiB-aligned regions that the kernel is asked to back with huge pages, so that a
// search's walk over them costs no page walks. Nothing is given back; the pools above keep freed
// records for later trees, so at most one region per arena is partly used. Thread-safe.
class HugePageArena {
public:
    static constexpr size_t REGION_SIZE = size_t(2) << 20;

    HugePageArena() = default;
    HugePageArena(const HugePageArena&) = delete;
    HugePageArena& operator=(const HugePageArena&) = delete;

    // Null when the system has no memory left; a request larger than a region gets a run of its own.
    void* allocate(size_t bytes) noexcept;

private:
    static char* mapRegions(size_t bytes) noexcept;

    std::mutex cs;
    char* next = nullptr;
    size_t left = 0;
};

// A Boost.Pool user allocator whose blocks come from one arena per tag. Pools never free their
// blocks, so free has nothing to do.
template <typename Tag>
struct HugePageBlocks {
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;

    // The records of type T that fill a pool block of one region, the pool's own two words included.
    template <typename T>
    static constexpr size_t recordsPerRegion() {
        return (HugePageArena::REGION_SIZE - 2 * sizeof(void*)) / sizeof(T);
    }

    static char* malloc(size_type bytes) { return static_cast<char*>(arena().allocate(bytes)); }
    static void free(char*) {}

private:
    static HugePageArena& arena() {
        static HugePageArena instance;
        return instance;
    }
};

} // namespace vesk

#endif
