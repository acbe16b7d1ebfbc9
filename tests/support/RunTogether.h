#ifndef TORVANE_TESTS_RUNTOGETHER_H
#define TORVANE_TESTS_RUNTOGETHER_H

#include <atomic>
#include <thread>
#include <vector>

namespace vesk::test {

// Runs the action on that many threads at once: each starts only when all of them are up, so
// that they race as closely as the machine allows. Returns how many calls gave true.
template <typename Action>
int runTogether(int threads, Action action) {
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&] {
            ++ready;
            while (ready < threads)
                std::this_thread::yield();
            if (action())
                ++succeeded;
        });
    }
    for (auto& thread : running)
        thread.join();
    return succeeded;
}

} // namespace vesk::test

#endif
