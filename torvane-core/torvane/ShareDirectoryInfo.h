#ifndef TORVANE_SHAREDIRECTORYINFO_H
#define TORVANE_SHAREDIRECTORYINFO_H

#include "MerkleTree.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vesk {

// How a share root is described to callers, and how they ask for one to be added or changed.
class ShareDirectoryInfo {
public:
    using Ptr = std::shared_ptr<ShareDirectoryInfo>;

    // An empty virtual name becomes the last directory of the path, an empty profile set the
    // default profile.
    ShareDirectoryInfo(const std::string& path, const std::string& virtualName = "", bool incoming = false,
                       const std::set<int>& profiles = {});

    std::string virtualName;
    std::set<int> profiles;
    TTHValue id;
    std::string path;
    bool incoming;
    int64_t size = 0;
    // -1: not counted.
    int folderCount = -1;
    int fileCount = -1;
    uint8_t refreshState = 0;
    int64_t lastRefreshTime = 0;
    std::optional<int> refreshTaskToken;
};

} // namespace vesk

#endif
