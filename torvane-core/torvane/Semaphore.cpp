#include "Semaphore.h"

#include <chrono>

namespace vesk {

namespace {

// Whole milliseconds from now on the wall clock; the sub-millisecond part of now is dropped,
// so that a wait of 0 ms is already past its deadline.
std::chrono::system_clock::time_point deadlineAfter(uint32_t milliseconds) {
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
    auto micros = (sinceEpoch - wholeSeconds).count();
    auto totalMillis = static_cast<int64_t>(milliseconds) + micros / 1000;
    return system_clock::time_point(duration_cast<system_clock::duration>(wholeSeconds + std::chrono::milliseconds(totalMillis)));
}

} // namespace

void Semaphore::signal() {
    Lock l(cs);
    ++count;
    condition.notify_one();
}

bool Semaphore::wait() {
    std::unique_lock<CriticalSection> l(cs);
    condition.wait(l, [this] { return count > 0; });
    --count;
    return true;
}

bool Semaphore::wait(uint32_t milliseconds) {
    if (milliseconds == 0)
        return tryTake();
    auto deadline = deadlineAfter(milliseconds);
    std::unique_lock<CriticalSection> l(cs);
    if (!condition.wait_until(l, deadline, [this] { return count > 0; })) {
        return false;
    }
    --count;
    return true;
}

// A socket thread polls its queue between every two reads: a wait on the condition with a deadline
// already past would still be a futex call each time.
bool Semaphore::tryTake() {
    Lock l(cs);
    if (count == 0)
        return false;
    --count;
    return true;
}

} // namespace vesk
