/*
 * Runs queued callbacks on one worker thread that sleeps on a semaphore. Adding a task lists it
 * under the lock and signals; the worker wakes, takes the front task and runs it outside the lock.
 * A stop sets a flag and signals too, so the same wait serves both.
 */
#include "DispatcherQueue.h"

namespace vesk {

DispatcherQueue::DispatcherQueue(bool start, Thread::Priority priority, DispatchF dispatchF)
    : priority(priority), dispatchF(std::move(dispatchF)) {
    if (start) {
        active = true;
        Thread::start();
    }
}

DispatcherQueue::~DispatcherQueue() {
    stopping = true;
    if (active) {
        taskSemaphore.signal();
    }
    // Also when the worker has already ended: it may still be finishing its completion callback.
    join();
}

void DispatcherQueue::addTask(Callback&& task) {
    auto item = std::make_unique<Callback>(std::move(task));
    {
        WLock l(taskListLock);
        taskList.push_back(std::move(item));
    }
    // Signalled after the push, so a woken worker finds the task listed.
    if (active) {
        taskSemaphore.signal();
    }
}

void DispatcherQueue::stop(Callback&& completion) {
    {
        WLock l(taskListLock);
        // A stop that asks for nothing keeps what an earlier one asked to run at the end.
        if (completion)
            completionF = std::move(completion);
    }
    stopping = true;
    taskSemaphore.signal();
}

std::unique_ptr<DispatcherQueue::Callback> DispatcherQueue::takeFront() {
    WLock l(taskListLock);
    if (taskList.empty()) {
        return nullptr;
    }
    auto task = std::move(taskList.front());
    taskList.pop_front();
    return task;
}

int DispatcherQueue::run() {
    workerId = std::this_thread::get_id();
    Thread::setCurrentThreadPriority(priority);
    for (;;) {
        taskSemaphore.wait();
        // Tested before a task is taken: with three tasks listed, a stop during the first leaves
        // the other two unrun.
        if (stopping) {
            break;
        }
        currentTask = takeFront();
        if (!currentTask) {
            continue;
        }
        if (dispatchF) {
            dispatchF(*currentTask);
        } else {
            (*currentTask)();
        }
        currentTask.reset();
    }
    stopping = false;
    active = false;
    Callback completion;
    {
        // Moved out under the lock but called without it, so the completion may itself call
        // addTask or stop.
        WLock l(taskListLock);
        completion = std::move(completionF);
    }
    if (completion) {
        completion();
    }
    return 0;
}

} // namespace vesk
