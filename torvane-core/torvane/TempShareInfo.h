#ifndef TORVANE_TEMPSHAREINFO_H
#define TORVANE_TEMPSHAREINFO_H

#include "MerkleTree.h"
#include "User.h"

#include <cstdint>
#include <string>

namespace vesk {

// One file offered by its TTH without sharing its directory: to everybody, or to one user only.
class TempShareInfo {
public:
    TempShareInfo(const std::string& name, const std::string& path, int64_t size, const TTHValue& tth,
                  const UserPtr& user);

    // Names the record to API callers; grants nothing by itself.
    int id;
    std::string name;
    // Null: everybody may fetch it.
    UserPtr user;
    std::string path;
    int64_t size;
    TTHValue tth;
    // Seconds since the epoch.
    int64_t timeAdded;

    bool isOpenTo(const UserPtr& requester) const noexcept { return !user || user == requester; }
};

} // namespace vesk

#endif
