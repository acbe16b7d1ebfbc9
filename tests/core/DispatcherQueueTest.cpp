/*
 * Checks that a DispatcherQueue runs its tasks one at a time, in the order added, on a worker
 * thread, and how stopping, destroying, inactivity, a dispatch function and a priority affect
 * that; the last test steps through a TaskQueue by hand. Tasks leave their results in a Journal,
 * atomics or plain variables, and the test thread looks at them after a synchronising step such as
 * drain, join or the queue's destruction. Where a test needs a task to be still listed, it first
 * blocks the worker inside an earlier one.
 */
#include <torvane/DispatcherQueue.h>
#include <torvane/TaskQueue.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A journal that tasks on the worker write to and the test reads from.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> l(mutex);
        entries.push_back(entry);
    }

    // Returns a copy made under the lock, so the caller can compare it while the worker may still
    // be adding.
    std::vector<std::string> read() const {
        std::lock_guard<std::mutex> l(mutex);
        return entries;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> entries;
};

// Completes when the queue has run everything added before it.
void drain(DispatcherQueue& queue) {
    std::promise<void> done;
    auto reached = done.get_future();
    // The queue runs in order, so this marker is reached only after the earlier tasks; the future
    // also makes their plain writes visible to the waiting thread.
    queue.addTask([&done] { done.set_value(); });
    ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
}

TEST(DispatcherQueueTest, RunsTasksOneAfterAnotherInOrderOnItsOwnThread) {
    Journal journal;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::thread::id worker;
    // Declared after the variables its tasks capture, so it is destroyed before them.
    DispatcherQueue queue(true, Thread::NORMAL);

    for (int i = 0; i < 3; ++i) {
        queue.addTask([&, i] {
            // A task running alone raises the count from 0 to 1; one that overlapped it would get
            // 2 and set the flag.
            overlapped = overlapped || ++running > 1;
            worker = std::this_thread::get_id();
            // Stretches the task, so that a second one run in parallel would have time to overlap
            // it.
            std::this_thread::sleep_for(2ms);
            journal.add(std::to_string(i));
            --running;
        });
    }
    drain(queue);

    EXPECT_EQ(journal.read(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(overlapped);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(DispatcherQueueTest, TaskAddedByATaskRunsAfterIt) {
    Journal journal;
    DispatcherQueue queue(true, Thread::NORMAL);
    std::promise<void> done;

    queue.addTask([&] {
        queue.addTask([&] {
            journal.add("child");
            // Signalled by the child, because a drain from the test thread could place its marker
            // ahead of a child not yet added.
            done.set_value();
        });
        journal.add("parent");
    });

    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"parent", "child"}));
}

TEST(DispatcherQueueTest, ConcurrentAddersKeepTheirOwnOrder) {
    constexpr int adders = 4;
    constexpr int perAdder = 100;
    // Sized before the threads start and then changed only by tasks on the one worker, so it needs
    // no lock.
    std::vector<std::vector<int>> seen(adders);
    DispatcherQueue queue(true, Thread::NORMAL);

    std::vector<std::thread> threads;
    for (int a = 0; a < adders; ++a) {
        threads.emplace_back([&, a] {
            for (int i = 0; i < perAdder; ++i) {
                queue.addTask([&, a, i] { seen[a].push_back(i); });
            }
        });
    }
    for (auto& thread : threads) {
        // Once the adders are joined, all 4 * 100 tasks are queued ahead of drain's marker.
        thread.join();
    }
    drain(queue);

    for (int a = 0; a < adders; ++a) {
        ASSERT_EQ(seen[a].size(), static_cast<size_t>(perAdder));
        for (int i = 0; i < perAdder; ++i) {
            // Only the order within one adder is checked; how the adders interleave is left open.
            EXPECT_EQ(seen[a][i], i);
        }
    }
}

TEST(DispatcherQueueTest, StopFinishesTheRunningTaskThenRunsTheCompletionOnTheWorker) {
    Journal journal;
    std::promise<void> started, release, completed;
    auto releasedFuture = release.get_future();
    std::thread::id taskThread, completionThread;
    DispatcherQueue queue(true, Thread::NORMAL);

    queue.addTask([&] {
        taskThread = std::this_thread::get_id();
        started.set_value();
        releasedFuture.wait();
        journal.add("running");
    });
    queue.addTask([&] { journal.add("behind"); });
    // Stopping before the first task has begun could drop it, so the test waits until the worker
    // is inside it.
    started.get_future().wait();
    queue.stop([&] {
        completionThread = std::this_thread::get_id();
        journal.add("completed");
        completed.set_value();
    });
    queue.addTask([&] { journal.add("after stop"); });
    // Released last, so "behind" is still listed when stop is called and "after stop" is added
    // before the completion can run.
    release.set_value();

    ASSERT_EQ(completed.get_future().wait_for(10s), std::future_status::ready);
    queue.join();
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"running", "completed"}));
    EXPECT_EQ(completionThread, taskThread);
}

// The first callback holds state of its own, which a second request must not free while it runs.
TEST(DispatcherQueueTest, AStopRequestWhileTheCompletionRunsLeavesItWhole) {
    Journal journal;
    std::promise<void> completing, secondRequested;
    auto secondRequestedFuture = secondRequested.get_future();
    const std::string entry = "first completion, with a text too long to sit inside the callback";
    DispatcherQueue queue(true, Thread::NORMAL);

    queue.stop([&journal, &completing, &secondRequestedFuture, entry] {
        completing.set_value();
        secondRequestedFuture.wait();
        journal.add(entry);
    });
    completing.get_future().wait();
    // The worker is still blocked inside the first completion here, and the expected journal shows
    // that this second one is dropped.
    queue.stop([&journal] { journal.add("second completion"); });
    secondRequested.set_value();
    queue.join();

    EXPECT_EQ(journal.read(), std::vector<std::string>{entry});
}

TEST(DispatcherQueueTest, DestroyingDropsListedTasksAfterTheRunningOne) {
    Journal journal;
    std::promise<void> started;
    std::atomic<bool> release{false};
    auto tracker = std::make_shared<int>(0);
    // After the reset below, the listed task's capture is the only owner, so expiry proves that
    // the task was destroyed and not just skipped.
    std::weak_ptr<int> listedTaskState = tracker;
    std::thread releaser;
    {
        DispatcherQueue queue(true, Thread::NORMAL);
        queue.addTask([&] {
            started.set_value();
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            journal.add("running");
        });
        queue.addTask([&, tracker] { journal.add("listed"); });
        tracker.reset();
        started.get_future().wait();
        // Released only while the destructor already waits, so the listed task is still listed then.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            release = true;
        });
    }
    releaser.join();

    EXPECT_EQ(journal.read(), (std::vector<std::string>{"running"}));
    EXPECT_TRUE(listedTaskState.expired());
}

TEST(DispatcherQueueTest, InactiveQueueRunsNothing) {
    std::atomic<int> runs{0};
    {
        DispatcherQueue queue(false, Thread::NORMAL);
        for (int i = 0; i < 3; ++i) {
            queue.addTask([&] { ++runs; });
        }
        // Gives a worker that wrongly ran tasks time to show itself; the count is read after the
        // block, so it covers the destructor too.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(runs, 0);
}

TEST(DispatcherQueueTest, DispatchFunctionReceivesEveryTask) {
    Journal journal;
    std::atomic<int> dispatched{0};
    DispatcherQueue queue(true, Thread::NORMAL, [&](DispatcherQueue::Callback& task) {
        ++dispatched;
        try {
            // The queue leaves the call to this function, so without it no task would run and
            // drain would time out.
            task();
        } catch (const std::exception& e) {
            journal.add(std::string("caught ") + e.what());
        }
    });

    queue.addTask([&] { journal.add("plain"); });
    queue.addTask([] { throw std::runtime_error("bad"); });
    drain(queue);

    // The plain task, the throwing one and drain's marker make 3, which also shows that the worker
    // outlives the exception.
    EXPECT_EQ(dispatched, 3);
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"plain", "caught bad"}));
}

TEST(DispatcherQueueTest, WorkerRunsAtTheConfiguredPriority) {
    // Nice values lie between -20 and 19, so -100 cannot pass for a measured one.
    std::atomic<int> nice{-100};
    DispatcherQueue queue(true, Thread::LOW);
    queue.addTask([&] {
        errno = 0;
        // On Linux the nice value belongs to each thread, so the worker must ask with its own
        // thread id.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    drain(queue);

    EXPECT_EQ(nice, Thread::LOW);
}

TEST(TaskQueueTest, FrontStaysQueuedUntilPopped) {
    TaskQueue queue;
    std::vector<int> ran;
    queue.add(0, std::make_unique<AsyncTask>([&] { ran.push_back(1); }));
    queue.add(1, std::make_unique<AsyncTask>([&] { ran.push_back(2); }));

    auto front = queue.getFront();
    ASSERT_NE(front.second, nullptr);
    EXPECT_EQ(front.first, 0);
    static_cast<AsyncTask*>(front.second)->f();
    // Running a task does not remove it: the same pointer stays in front until popFront.
    EXPECT_EQ(queue.getFront().second, front.second);

    queue.popFront();
    front = queue.getFront();
    EXPECT_EQ(front.first, 1);
    static_cast<AsyncTask*>(front.second)->f();
    queue.popFront();

    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // An empty queue answers with a null task pointer, which a caller must test before the cast.
    EXPECT_EQ(queue.getFront().second, nullptr);
    EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace vesk
