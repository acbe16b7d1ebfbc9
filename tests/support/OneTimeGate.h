#ifndef TORVANE_TESTS_ONETIMEGATE_H
#define TORVANE_TESTS_ONETIMEGATE_H

#include <chrono>
#include <future>
#include <mutex>

namespace vesk::test {

// Holds the first thread that reaches it until the test lets go; later ones pass at once.
class OneTimeGate {
public:
    void pass() {
        std::call_once(passed, [this] {
            reached.set_value();
            released.wait();
        });
    }
    // False after ten seconds without a thread reaching it.
    bool waitUntilReached() {
        return reachedOnce.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // May be called more than once, also before a thread has reached it.
    void release() {
        std::call_once(releasedOnce, [this] { letGo.set_value(); });
    }

private:
    std::once_flag passed;
    std::once_flag releasedOnce;
    std::promise<void> reached;
    std::promise<void> letGo;
    std::future<void> reachedOnce = reached.get_future();
    std::shared_future<void> released = letGo.get_future().share();
};

} // namespace vesk::test

#endif
