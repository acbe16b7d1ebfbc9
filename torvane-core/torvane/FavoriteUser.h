#ifndef TORVANE_FAVORITEUSER_H
#define TORVANE_FAVORITEUSER_H

#include "User.h"

#include <cstdint>
#include <string>

namespace vesk {

// What is kept of a favourite user. A plain value: the favourites hold the records under their
// lock and hand out copies.
struct FavoriteUser {
    enum Flags {
        FLAG_GRANTSLOT = 0x01,
        // Its client-to-client connections are not speed-limited.
        FLAG_SUPERUSER = 0x02,
    };

    bool isSet(Flags flag) const noexcept { return (flags & flag) != 0; }

    int flags = 0;
    UserPtr user;
    std::string cid;
    std::string nick;
    std::string url;
    // Seconds since the epoch when the user was last seen going offline; 0 when never.
    int64_t lastSeen = 0;
    std::string description;
};

} // namespace vesk

#endif
