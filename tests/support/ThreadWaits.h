#ifndef TORVANE_TESTS_THREADWAITS_H
#define TORVANE_TESTS_THREADWAITS_H

#include "support/Eventually.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vesk::test {

// The caller's kernel thread id, for threadWaits on another thread.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Polls until the thread sleeps on a futex (a lock, a condition or a join), for a test that must
// know another thread got as far as a wait it has no way to announce; false after a few seconds.
inline bool threadWaits(pid_t thread) {
    const auto path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    return eventually([&] {
        std::ifstream state(path);
        long call = -1;
        return state >> call && call == SYS_futex;
    });
}

// Lets go of the last reference on a thread of its own and returns once that thread waits, as a
// destructor that waits for a held worker does (false if it never does); the caller lets the worker
// go and joins the thread.
template <typename T>
bool releaseOnAnotherThread(std::shared_ptr<T>& last, std::thread& releasing) {
    // The promise goes with the thread, which may still be inside set_value when get returns.
    std::promise<pid_t> releaser;
    auto releaserId = releaser.get_future();
    releasing = std::thread([&last, releaser = std::move(releaser)]() mutable {
        releaser.set_value(currentThreadId());
        last.reset();
    });
    return threadWaits(releaserId.get());
}

} // namespace vesk::test

#endif
