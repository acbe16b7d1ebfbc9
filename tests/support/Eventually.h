#ifndef TORVANE_TESTS_EVENTUALLY_H
#define TORVANE_TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace vesk::test {

// Polls for something that another thread brings about; false when it has not happened after a
// few seconds of real time.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace vesk::test

#endif
