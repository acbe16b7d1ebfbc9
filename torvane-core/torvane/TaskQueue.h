#ifndef TORVANE_TASKQUEUE_H
#define TORVANE_TASKQUEUE_H

#include "CriticalSection.h"
#include "Task.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace vesk {

// Typed work items in arrival order. The owner's worker looks at the front, runs it without the lock
// and only then removes it, so that the item being worked on still counts as queued.
class TaskQueue {
public:
    using TaskPair = std::pair<uint8_t, std::unique_ptr<Task>>;

    void add(uint8_t type, std::unique_ptr<Task> task) {
        Lock l(cs);
        tasks.emplace_back(type, std::move(task));
    }

    // The front item, or a null task when the queue is empty; it stays owned by the queue.
    std::pair<uint8_t, Task*> getFront() {
        Lock l(cs);
        if (tasks.empty()) {
            return {0, nullptr};
        }
        return {tasks.front().first, tasks.front().second.get()};
    }

    void popFront() {
        Lock l(cs);
        if (!tasks.empty()) {
            tasks.pop_front();
        }
    }

    bool empty() {
        Lock l(cs);
        return tasks.empty();
    }

private:
    CriticalSection cs;
    std::deque<TaskPair> tasks;
};

} // namespace vesk

#endif
