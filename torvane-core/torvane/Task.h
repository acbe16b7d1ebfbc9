#ifndef TORVANE_TASK_H
#define TORVANE_TASK_H

#include <functional>
#include <utility>

namespace vesk {

// Base of queued work items of differing kinds.
class Task {
public:
    virtual ~Task() = default;
};

// Work to run later.
class AsyncTask : public Task {
public:
    explicit AsyncTask(std::function<void()> f) : f(std::move(f)) {}

    std::function<void()> f;
};

} // namespace vesk

#endif
