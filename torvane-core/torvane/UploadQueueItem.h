#ifndef TORVANE_UPLOADQUEUEITEM_H
#define TORVANE_UPLOADQUEUEITEM_H

#include "HintedUser.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>

namespace vesk {

// One file a refused user asked for, kept in the upload queue until the user gets a slot.
// Read-only apart from the position, which the upload manager changes under its lock while the
// copies of the queue it handed out are read without it.
struct UploadQueueItem {
    UploadQueueItem(HintedUser user, std::string file, int64_t position, int64_t size)
        : user(std::move(user)), file(std::move(file)), position(position), size(size), time(std::time(nullptr)) {}

    const UserPtr& getUser() const noexcept { return user.user; }
    const std::string& getHubUrl() const noexcept { return user.hint; }

    const HintedUser user;
    // The real path the request resolved to.
    const std::string file;
    std::atomic<int64_t> position;
    const int64_t size;
    // Seconds since the epoch.
    const time_t time;
};

using UploadQueueItemPtr = std::shared_ptr<UploadQueueItem>;

// A user in the upload queue: its files, and the token of its last refused connection, with which
// it is called back.
struct WaitingUser {
    std::set<UploadQueueItemPtr> files;
    HintedUser user;
    std::string token;
};

} // namespace vesk

#endif
