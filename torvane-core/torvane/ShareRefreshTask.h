#ifndef TORVANE_SHAREREFRESHTASK_H
#define TORVANE_SHAREREFRESHTASK_H

#include "Task.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vesk {

enum ShareRefreshType : uint8_t {
    REFRESH_ADD_DIRECTORY = 0,
    REFRESH_DIRECTORIES = 1,
    REFRESH_INCOMING = 2,
    REFRESH_ALL = 3,
    REFRESH_STARTUP = 4,
    REFRESH_ADD_BUNDLE = 5,
};

enum ShareRefreshPriority : uint8_t {
    PRIORITY_MANUAL = 0,
    PRIORITY_SCHEDULED = 1,
    PRIORITY_NORMAL = 2,
    // Runs on the caller's thread when nothing else runs.
    PRIORITY_BLOCKING = 3,
};

// One queued refresh of a set of real directory paths (each with a trailing '/'). Owned by the
// share's task queue; canceled may be set from any thread while the task runs.
class ShareRefreshTask : public Task {
public:
    using PathSet = std::set<std::string>;

    ShareRefreshTask(int token, const PathSet& dirs, const std::string& displayName, uint8_t type, uint8_t priority)
        : token(token), dirs(dirs), displayName(displayName), type(type), priority(priority) {}
    ShareRefreshTask(const ShareRefreshTask& other)
        : token(other.token), dirs(other.dirs), displayName(other.displayName), type(other.type),
          priority(other.priority), canceled(other.canceled.load()), running(other.running.load()),
          released(other.released) {}

    const int token;
    const PathSet dirs;
    const std::string displayName;
    const uint8_t type;
    const uint8_t priority;
    std::atomic<bool> canceled{false};
    std::atomic<bool> running{false};
    // Paths whose root was removed while the task waited or ran, or that the task is done with: no longer its
    // own, so a root added again there, or a refresh asked for it, is a task of its own (the files the
    // walk left to the hasher went with a removed root). Guarded by the share's task queue lock.
    PathSet released;
};

// What queueing a refresh did.
struct RefreshQueueResult {
    enum Code : uint8_t {
        STARTED = 0,
        // Another task runs, or the runner could not start: the task waits for the next runner.
        QUEUED = 1,
        // Every path is in a waiting or running task already.
        NOTHING_TO_DO = 2,
    };

    std::optional<int> token;
    uint8_t result;
};

} // namespace vesk

#endif
