#ifndef TORVANE_SHAREDIRECTORYINFO_H
#define TORVANE_SHAREDIRECTORYINFO_H

#include "MerkleTree.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vesk {

// How a share root is described to callers, and how they ask for one to be added or changed.
// A record that one thread owns uses its fields directly; a record that several threads share (as
// the web API's root records are) is read and changed only through read and change.
class ShareDirectoryInfo {
public:
    using Ptr = std::shared_ptr<ShareDirectoryInfo>;

    // An empty virtual name becomes the last directory of the path, an empty profile set the
    // default profile.
    ShareDirectoryInfo(const std::string& path, const std::string& virtualName = "", bool incoming = false,
                       const std::set<int>& profiles = {});
    ShareDirectoryInfo(const ShareDirectoryInfo&) = delete;
    ShareDirectoryInfo& operator=(const ShareDirectoryInfo&) = delete;

    // What the reader takes from the record, read with it locked; it must not call back into the record.
    template <class Reader>
    auto read(Reader&& reader) const {
        std::lock_guard<std::mutex> l(cs);
        return reader(*this);
    }
    template <class Change>
    void change(Change&& apply) {
        std::lock_guard<std::mutex> l(cs);
        apply(*this);
    }
    // Takes every field but the id and the path from the other record, which no one else may change meanwhile.
    void copyStateFrom(const ShareDirectoryInfo& other);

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

private:
    mutable std::mutex cs;
};

} // namespace vesk

#endif
