#ifndef TORVANE_SEMAPHORE_H
#define TORVANE_SEMAPHORE_H

#include "CriticalSection.h"

#include <condition_variable>
#include <cstdint>

namespace vesk {

// A counting semaphore; the count never falls below zero.
class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    // Blocks until the count is positive, then takes one; always true.
    bool wait();
    // False when the count stayed zero until the deadline; a wait of 0 ms is a non-blocking poll.
    bool wait(uint32_t milliseconds);

private:
    bool tryTake();

    std::condition_variable_any condition;
    CriticalSection cs;
    int32_t count = 0;
};

} // namespace vesk

#endif
