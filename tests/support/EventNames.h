#ifndef TORVANE_TESTS_EVENTNAMES_H
#define TORVANE_TESTS_EVENTNAMES_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// The names of events as a listener heard them, from any thread, in order; a test thread may wait
// for one.
class EventNames {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> l(mutex);
        recorded.push_back(event);
        changed.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> l(mutex);
        return recorded;
    }
    // The events so far, which are forgotten.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(mutex);
        return std::move(recorded);
    }

    // Each waits a few seconds at most.
    bool waitFor(const std::string& event) {
        return waitUntil([&](const std::string& name) { return name == event; });
    }
    bool waitForPrefix(const std::string& prefix) {
        return waitUntil([&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    }

    size_t countPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> l(mutex);
        return std::count_if(recorded.begin(), recorded.end(),
                             [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    }
    // The rest of the first event with the prefix; empty when there is none.
    std::string afterPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> l(mutex);
        for (const auto& name : recorded) {
            if (name.rfind(prefix, 0) == 0)
                return name.substr(prefix.size());
        }
        return {};
    }

private:
    template <typename Test>
    bool waitUntil(Test test) {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(10),
                                [&] { return std::any_of(recorded.begin(), recorded.end(), test); });
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> recorded;
};

} // namespace vesk::test

#endif
