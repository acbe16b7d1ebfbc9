#ifndef TORVANE_TESTS_LIVEHEAPBYTES_H
#define TORVANE_TESTS_LIVEHEAPBYTES_H

#include <cstddef>

// The sanitizers keep freed blocks aside for a while: only their own count tells what is still held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TORVANE_TESTS_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TORVANE_TESTS_SANITIZER_HEAP 1
#endif
#endif

#ifdef TORVANE_TESTS_SANITIZER_HEAP
// From the sanitizer runtime, whose header not every compiler package ships.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vesk::test {

// The bytes the whole process has allocated and not freed yet, large blocks included.
inline size_t liveHeapBytes() {
#ifdef TORVANE_TESTS_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace vesk::test

#endif
