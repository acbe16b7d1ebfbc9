#ifndef TORVANE_BUNDLEQUEUE_H
#define TORVANE_BUNDLEQUEUE_H

#include "Bundle.h"
#include "ClientManager.h"
#include "Exception.h"
#include "SaturatingTotal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

// The bundles of the queue by token, an index of the directories of directory bundles (to find
// dupes of other users' directories and the bundle a path belongs to), and the lists from which
// bundles are picked for alternate searches. No lock of its own: used under the queue manager's
// lock, exclusive for changes.
class BundleQueue {
public:
    // One directory of a directory bundle: its own or one below it. Exists while it counts a file.
    struct PathInfo {
        PathInfo(std::string path, BundlePtr bundle) : path(std::move(path)), bundle(std::move(bundle)) {}

        int queuedFileCount = 0;
        int finishedFileCount = 0;
        SaturatingTotal size;
        std::string path;
        BundlePtr bundle;
    };
    using PathInfoList = std::vector<const PathInfo*>;
    using BundleSourceList = std::vector<std::pair<BundlePtr, Bundle::BundleSource>>;
    // Writes one bundle's queue file; throws FileException.
    using BundleWriter = std::function<void(const BundlePtr&)>;

    BundleQueue();
    ~BundleQueue();
    BundleQueue(const BundleQueue&) = delete;
    BundleQueue& operator=(const BundleQueue&) = delete;

    // ---- Bundles ----
    void addBundle(const BundlePtr& bundle);
    // Forgets the bundle; deleting its queue file is the caller's.
    void removeBundle(const BundlePtr& bundle);
    BundlePtr findBundle(uint32_t token) const;
    size_t getFileCount() const noexcept;
    void getUserSourceEntries(const UserPtr& user, BundleSourceList& sources, BundleSourceList& badSources) const;
    const std::unordered_map<uint32_t, BundlePtr>& getBundles() const noexcept { return bundles; }
    int64_t getQueuedBytes() const noexcept { return queuedBytes.get(); }

    // ---- Files ----
    void addBundleItem(const QueueItemPtr& file, const BundlePtr& bundle);
    void removeBundleItem(const QueueItemPtr& file, bool finished);
    // removeBundleItem(file, false) for every file of a bundle that is removed whole; its
    // directories go with removeBundle.
    void removeBundleFiles(const BundlePtr& bundle);

    // ---- Path index ----
    const PathInfoList* findBundlePaths(const std::string& target) const;
    BundlePtr findBundleByTarget(const std::string& target) const;
    size_t countBundleDirectories(const BundlePtr& bundle) const;
    const PathInfo* findPathInfo(const std::string& directory) const;
    BundlePtr findBundleByDirectory(const std::string& directory) const;
    void matchRemoteDirectory(const std::string& remotePath, PathInfoList& out) const;
    // 0 none, 3 queued partly, 4 queued fully, 5 finished partly, 6 finished fully.
    int getDirectoryDupe(const std::string& remotePath, int64_t size) const;
    std::vector<std::string> getLocalPaths(const std::string& remotePath) const;
    const PathInfo* findSubPathInfo(const std::string& relativePath, const BundlePtr& bundle) const;

    // ---- Merging ----
    BundlePtr findMergeBundle(const std::string& target) const;
    void findSubBundles(const std::string& directory, std::vector<BundlePtr>& out) const;

    // ---- Alternate searches ----
    void addSearchQueue(const BundlePtr& bundle);
    void removeSearchPrio(const BundlePtr& bundle);
    void recalculateSearchTimes(bool recent, bool force, uint64_t tick);
    BundlePtr findSearchItem();
    BundlePtr findRecentSearchItem();
    QueueItemList getSearchItems(const BundlePtr& bundle) const;
    uint64_t getNextSearch() const noexcept { return nextSearch; }
    uint64_t getNextRecentSearch() const noexcept { return nextRecentSearch; }

    // ---- Saving ----
    // Every bundle when forced, else the dirty ones; a failed write is logged and stays dirty.
    void saveQueue(bool force, const BundleWriter& write) const;
    static void reportSaveFailure(const BundlePtr& bundle, const FileException& error);

private:
    using SearchQueue = std::vector<BundlePtr>;
    enum class Step { ADD, FINISH, REMOVE };

    void walkBundlePaths(const BundlePtr& bundle, const QueueItemPtr& file, Step step);
    bool addToLastAddedPaths(const BundlePtr& bundle, const QueueItemPtr& file, std::string_view directory);
    // Inserted into the bundle's sorted list at its place.
    PathInfo* addPathInfo(const std::string& directory, const BundlePtr& bundle, PathInfoList& list,
                          PathInfoList::iterator position);
    void removePathInfo(const PathInfo* info);
    static size_t countSearchable(const SearchQueue& queue);
    SearchQueue& searchQueueOf(const BundlePtr& bundle);

    std::mt19937 searchGenerator{5489u};
    std::array<SearchQueue, static_cast<size_t>(Priority::LAST)> searchQueues;
    SearchQueue recentSearchQueue;
    uint64_t nextSearch;
    uint64_t nextRecentSearch;
    std::unordered_multimap<std::string, PathInfo, NoCaseStringHash, NoCaseStringEq> directoryNames;
    std::unordered_map<std::string, PathInfoList, NoCaseStringHash, NoCaseStringEq> bundlePaths;
    std::unordered_map<uint32_t, BundlePtr> bundles;
    // The infos from the directory of the file added last up to its bundle: files come directory
    // by directory, and adding only counts up, so they stay those a walk would find until a
    // removal (which clears them).
    std::vector<PathInfo*> lastAddedPaths;
    SaturatingTotal queuedBytes;
};

} // namespace vesk

#endif
