/*
 * Takes the lock by swapping 1 into the flag: whoever gets 0 back owns it, and the others pause
 * once, then retry between sleeps of a microsecond.
 */
#include "SpinLock.h"

#include <time.h>

namespace vesk {

namespace {

void spinWaitHint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

void sleepOneMicrosecond() noexcept {
    timespec pause{0, 1000};
    nanosleep(&pause, nullptr);
}

} // namespace

void SpinLock::lock() noexcept {
    if (flag.exchange(1, std::memory_order_acquire) == 0) {
        return;
    }
    spinWaitHint();
    // Retries are unordered, so a late caller may win before one already waiting.
    while (flag.exchange(1, std::memory_order_acquire) != 0) {
        sleepOneMicrosecond();
    }
}

} // namespace vesk
