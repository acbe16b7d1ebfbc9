#include <torvane/Exception.h>
#include <torvane/Thread.h>

#include "support/ThreadStackShortage.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace vesk {
namespace {

// A thread whose body is supplied by the test.
class FunctionThread : public Thread {
public:
    explicit FunctionThread(std::function<void()> body) : body(std::move(body)) {}
    ~FunctionThread() override { join(); }

protected:
    int run() override {
        body();
        return 0;
    }

private:
    std::function<void()> body;
};

// As a socket's thread does: the run ends by deleting its own object.
class SelfDeletingThread : public Thread {
public:
    explicit SelfDeletingThread(std::atomic<int>& finished) : finished(finished) {}

protected:
    int run() override {
        std::atomic<int>& count = finished;
        delete this;
        ++count;
        return 0;
    }

private:
    std::atomic<int>& finished;
};

TEST(ThreadTest, ARunMayDeleteItsObjectAtOnce) {
    constexpr int threads = 100;
    std::atomic<int> finished{0};
    for (int i = 0; i < threads; ++i)
        (new SelfDeletingThread(finished))->start();
    while (finished < threads)
        Thread::yield();
}

TEST(ThreadTest, JoinWithoutStartReturnsAtOnce) {
    FunctionThread thread([] {});
    thread.join();
    thread.join();
}

TEST(ThreadTest, RunsAgainAfterPreviousRunEnded) {
    std::atomic<int> runs{0};
    FunctionThread thread([&] { ++runs; });

    thread.start();
    thread.join();
    thread.start();
    thread.start();
    thread.join();

    EXPECT_EQ(runs, 3);
}

TEST(ThreadTest, StartWaitsForTheRunInProgress) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> runs{0};
    FunctionThread thread([&] {
        int now = ++active;
        maxActive = std::max(maxActive.load(), now);
        if (++runs == 1) {
            released.wait();
        }
        --active;
    });

    thread.start();
    auto restart = std::async(std::launch::async, [&] { thread.start(); });
    EXPECT_EQ(restart.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    restart.get();
    thread.join();

    EXPECT_EQ(runs, 2);
    EXPECT_EQ(maxActive, 1);
}

// A run that joins its own object (as a listener stopping the timer from its tick does) cannot wait
// for itself; the owner's later join must still wait until the run has ended.
TEST(ThreadTest, JoinFromTheRunItselfLeavesTheOwnersJoinWaiting) {
    std::promise<void> selfJoined;
    std::atomic<bool> runEnded{false};
    FunctionThread* self = nullptr;
    FunctionThread thread([&] {
        self->join();
        selfJoined.set_value();
        Thread::sleep(50);
        runEnded = true;
    });
    self = &thread;

    thread.start();
    selfJoined.get_future().wait();
    thread.join();

    EXPECT_TRUE(runEnded);
}

TEST(ThreadTest, ResumeBeforeSuspendDoesNotLast) {
    std::atomic<bool> suspending{false};
    std::atomic<bool> woke{false};
    FunctionThread* self = nullptr;
    FunctionThread thread([&] {
        suspending = true;
        self->suspend();
        woke = true;
    });
    self = &thread;

    thread.resume();
    thread.start();
    while (!suspending) {
        Thread::yield();
    }
    // The early resume must not let the suspend through; wait a moment to see it stays blocked.
    Thread::sleep(30);
    EXPECT_FALSE(woke);

    // A resume that lands before the wait starts is lost, so repeat until the thread is out.
    while (!woke) {
        thread.resume();
        Thread::sleep(1);
    }
    thread.join();
}

TEST(ThreadTest, PriorityAppliesToTheCallingThreadOnly) {
    auto niceOfCaller = [] {
        errno = 0;
        return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    };
    int mainBefore = niceOfCaller();
    int workerNice = -100;
    FunctionThread thread([&] {
        Thread::setCurrentThreadPriority(Thread::LOW);
        workerNice = niceOfCaller();
    });

    thread.start();
    thread.join();

    EXPECT_EQ(workerNice, Thread::LOW);
    EXPECT_EQ(niceOfCaller(), mainBefore);
}

// The refusal is provoked in a child process, which has no room left for a new thread stack.
TEST(ThreadDeathTest, RefusedCreationThrowsAndLeavesTheThreadStartable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [] {
        std::atomic<int> runs{0};
        FunctionThread thread([&] { ++runs; });

        const auto text = test::threadRefusalOf([&] { thread.start(); });
        if (text != "Unable to create thread" || runs != 0) {
            _exit(1);
        }
        thread.start();
        thread.join();
        _exit(runs == 1 ? 0 : 2);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk
