#ifndef TORVANE_SPINLOCK_H
#define TORVANE_SPINLOCK_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vesk {

// For critical sections of a few instructions that never block; waiters back off to short sleeps.
class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept;
    void unlock() noexcept { flag.store(0, std::memory_order_release); }

private:
    std::atomic<uint8_t> flag{0};
};

using SpinLockGuard = std::lock_guard<SpinLock>;

} // namespace vesk

#endif
