#ifndef TORVANE_USERDOWNLOADQUEUE_H
#define TORVANE_USERDOWNLOADQUEUE_H

#include "Bundle.h"
#include "QueueItem.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

// For each source user, what can be downloaded from it: its highest-priority files, and the
// bundles in which it is a source, in download order. Owns nothing and takes no lock: used under
// the queue manager's lock, exclusive for changes.
class UserDownloadQueue {
public:
    using BundleTokens = std::set<uint32_t>;

    void addFile(const QueueItemPtr& file);
    void addFile(const QueueItemPtr& file, const HintedUser& source, bool isBadSource);
    void removeFile(const QueueItemPtr& file, bool removeRunning);
    void removeFile(const QueueItemPtr& file, const UserPtr& user, bool removeRunning, Flags::MaskType reason);
    // removeFile(file, true) for every queued file of the bundle, in one pass over its users.
    void removeBundleFiles(const BundlePtr& bundle);
    void setFilePriority(const QueueItemPtr& file, Priority priority);
    void setBundlePriority(const BundlePtr& bundle, Priority priority);
    void addBundle(const BundlePtr& bundle, const UserPtr& user);
    void removeBundle(const BundlePtr& bundle, const UserPtr& user);

    void getUserFiles(const UserPtr& user, QueueItemList& out) const;
    void getUserBundles(const UserPtr& user, std::vector<BundlePtr>& out) const;
    QueueItemPtr getNext(const UserPtr& user, const BundleTokens& runningBundles, const OrderedStringSet& onlineHubs,
                         std::string& lastError, bool& hasDownload, Priority minPriority = Priority::LOWEST,
                         int64_t wantedSize = 0, int64_t lastSpeed = 0, DownloadSlotKind slotKind = SLOT_ANY,
                         bool allowOverlap = false) const;
    QueueItemPtr getNextHighestFile(const UserPtr& user, const OrderedStringSet& onlineHubs, int64_t wantedSize,
                                    int64_t lastSpeed, DownloadSlotKind slotKind, bool allowOverlap,
                                    std::string& lastError) const;
    QueueItemPtr getNextBundleFile(const UserPtr& user, const BundleTokens& runningBundles,
                                   const OrderedStringSet& onlineHubs, Priority minPriority, int64_t wantedSize,
                                   int64_t lastSpeed, DownloadSlotKind slotKind, bool allowOverlap,
                                   std::string& lastError, bool& hasDownload) const;

    void addDownload(const QueueItemPtr& file, Download* download) { file->addDownload(download); }
    void removeDownload(const QueueItemPtr& file, const std::string& connectionToken) {
        file->removeDownload(connectionToken);
    }

private:
    std::unordered_map<UserPtr, QueueItemList, UserPtrHash> highestFiles;
    std::unordered_map<UserPtr, std::vector<BundlePtr>, UserPtrHash> userBundles;
};

} // namespace vesk

#endif
