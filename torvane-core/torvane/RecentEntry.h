#ifndef TORVANE_RECENTENTRY_H
#define TORVANE_RECENTENTRY_H

#include "User.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// One remembered hub, private chat or file list. Does not change once made, so any thread may read
// it: a hub's new name or description comes as a new entry in the old one's place.
struct RecentEntry {
    enum Type : uint8_t { HUB = 0, PRIVATE_CHAT = 1, FILELIST = 2, TYPE_LAST };

    RecentEntry(std::string url, std::string name, std::string description, UserPtr user, int64_t lastOpened)
        : url(std::move(url)), name(std::move(name)), description(std::move(description)), user(std::move(user)),
          lastOpened(lastOpened) {}

    std::string url;
    std::string name;
    std::string description;
    // Empty for hubs.
    UserPtr user;
    // Seconds since the epoch.
    int64_t lastOpened;
};

using RecentEntryPtr = std::shared_ptr<RecentEntry>;

} // namespace vesk

#endif
