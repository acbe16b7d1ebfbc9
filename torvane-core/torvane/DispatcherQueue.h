#ifndef TORVANE_DISPATCHERQUEUE_H
#define TORVANE_DISPATCHERQUEUE_H

#include "CriticalSection.h"
#include "Semaphore.h"
#include "Thread.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace vesk {

// A worker thread that runs the functions handed to it one at a time, in the order they were added.
// Tasks must not throw, unless the owner supplies a dispatch function that runs them inside its own
// error handling.
class DispatcherQueue : public Thread {
public:
    using Callback = std::function<void()>;
    using DispatchF = std::function<void(Callback&)>;

    DispatcherQueue(bool start, Thread::Priority priority, DispatchF dispatchF = nullptr);
    // Returns once the worker has ended; listed tasks are dropped. Never call it from the worker.
    ~DispatcherQueue() override;

    // Never runs the task itself and never waits for the worker.
    void addTask(Callback&& task);
    // Returns at once; the worker ends after its current task and runs the callback (or, given none,
    // the one an earlier stop gave) as its last act.
    void stop(Callback&& completionF = nullptr);

    // Whether the caller runs on the worker, which must not destroy the queue.
    bool isWorkerThread() const noexcept { return workerId == std::this_thread::get_id(); }

protected:
    int run() override;

private:
    std::unique_ptr<Callback> takeFront();

    Semaphore taskSemaphore;
    SharedMutex taskListLock; // Also guards completionF, which a stop request may replace meanwhile.
    std::deque<std::unique_ptr<Callback>> taskList;
    std::unique_ptr<Callback> currentTask;
    std::atomic<bool> stopping{false};
    std::atomic<bool> active{false};
    std::atomic<std::thread::id> workerId{};
    Thread::Priority priority;
    Callback completionF;
    DispatchF dispatchF;
};

} // namespace vesk

#endif
