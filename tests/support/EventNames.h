#ifndef TORVANE_TESTS_EVENTNAMES_H
#define TORVANE_TESTS_EVENTNAMES_H

#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// The names of events as a listener heard them, from any thread, in order.
class EventNames {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> l(mutex);
        recorded.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> l(mutex);
        return recorded;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

} // namespace vesk::test

#endif
