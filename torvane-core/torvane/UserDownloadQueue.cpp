/*
 * Keeps two sorted lists per user, one of files and one of bundles, and searches them when a
 * connection to that user wants work. Adding a file updates the user's queued size and the
 * bundle's own per-user records, and the bundle's answer decides whether the bundle enters or
 * leaves that user's list. Both lists are sorted on insertion only, so a priority is changed by
 * taking the item out, setting it and putting it back. getNext searches the files first and the
 * bundles second.
 */
#include "UserDownloadQueue.h"

#include "ResourceManager.h"
#include "SettingsManager.h"

#include <algorithm>
#include <unordered_set>

namespace vesk {

namespace {

// Higher priority first, then the older bundle.
bool bundleBefore(const BundlePtr& a, const BundlePtr& b) {
    if (a->getPriority() != b->getPriority())
        return a->getPriority() > b->getPriority();
    // Equal bundles compare false both ways, which upper_bound needs from a strict order.
    return a->getTimeAdded() < b->getTimeAdded();
}

// Removes the first match only, and does nothing when the user or the value is not there. A list
// that becomes empty goes with its map entry, so users without work do not pile up in the map.
template <typename Map, typename Value>
void eraseFromList(Map& map, const UserPtr& user, const Value& value) {
    auto entry = map.find(user);
    if (entry == map.end())
        return;
    auto& list = entry->second;
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end())
        list.erase(it);
    if (list.empty())
        map.erase(entry);
}

} // namespace

void UserDownloadQueue::addFile(const QueueItemPtr& file) {
    for (const auto& source : file->getSources())
        addFile(file, source.getUser(), false);
}

void UserDownloadQueue::addFile(const QueueItemPtr& file, const HintedUser& source, bool isBadSource) {
    if (file->getPriority() == Priority::HIGHEST) {
        auto& list = highestFiles[source.user];
        // upper_bound puts the file behind those that compare equal, so ties stay in the order
        // they were added. There is no check for duplicates.
        list.insert(std::upper_bound(list.begin(), list.end(), file, QueueItem::SizeSortOrder()), file);
    }
    if (const auto& bundle = file->getBundle()) {
        source.user->addQueued(file->getSize());
        // A true result means that the bundle has to be entered in this user's list; otherwise
        // that list stays as it is.
        if (bundle->addUserFile(file, source, isBadSource))
            addBundle(bundle, source.user);
    }
}

void UserDownloadQueue::removeFile(const QueueItemPtr& file, bool removeRunning) {
    for (const auto& source : file->getSources())
        removeFile(file, source.getUser().user, removeRunning, 0);
}

// With removeRunning false the user's downloads of the file are left alone, which setFilePriority
// relies on when it takes a file out only to put it back.
void UserDownloadQueue::removeFile(const QueueItemPtr& file, const UserPtr& user, bool removeRunning,
                                   Flags::MaskType reason) {
    if (removeRunning)
        file->removeDownloads(user);
    if (const auto& bundle = file->getBundle()) {
        if (!bundle->isSource(user))
            return;
        user->removeQueued(file->getSize());
        if (bundle->removeUserFile(file, user, reason))
            removeBundle(bundle, user);
    }
    if (file->getPriority() == Priority::HIGHEST)
        eraseFromList(highestFiles, user, file);
}

void UserDownloadQueue::removeBundleFiles(const BundlePtr& bundle) {
    // Collected first so that each user's list is filtered once below, rather than searched again
    // for every file.
    std::unordered_set<QueueItemPtr> highest;
    for (const auto& file : bundle->getQueuedFiles()) {
        if (file->isDownloaded())
            continue;
        for (const auto& source : file->getSources()) {
            const auto& user = source.getUser().user;
            file->removeDownloads(user);
            if (bundle->isSource(user))
                user->removeQueued(file->getSize());
        }
        if (file->getPriority() == Priority::HIGHEST)
            highest.insert(file);
    }

    // The users are copied out here because the bundle's own records are cleared at the end;
    // isSource above is likewise asked before that.
    std::vector<HintedUser> users;
    bundle->getSourceUsers(users);
    for (const auto& user : users) {
        removeBundle(bundle, user.user);
        auto entry = highestFiles.find(user.user);
        if (highest.empty() || entry == highestFiles.end())
            continue;
        auto& list = entry->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const QueueItemPtr& f) { return highest.count(f); }),
                   list.end());
        if (list.empty())
            highestFiles.erase(entry);
    }
    bundle->clearUserFiles();
}

void UserDownloadQueue::setFilePriority(const QueueItemPtr& file, Priority priority) {
    // Must come before setPriority: removeFile looks in highestFiles only if the file still has
    // its old priority there, and a file leaving HIGHEST would otherwise stay listed.
    removeFile(file, false);
    file->setPriority(priority);
    addFile(file);
}

void UserDownloadQueue::setBundlePriority(const BundlePtr& bundle, Priority priority) {
    std::vector<HintedUser> users;
    bundle->getSourceUsers(users);
    // The bundle leaves every list before its priority changes, since a list holding it at an
    // outdated position would no longer be sorted for the binary search in addBundle.
    for (const auto& user : users)
        removeBundle(bundle, user.user);
    bundle->setPriority(priority);
    for (const auto& user : users)
        addBundle(bundle, user.user);
}

void UserDownloadQueue::addBundle(const BundlePtr& bundle, const UserPtr& user) {
    auto& list = userBundles[user];
    // With equal priorities, a bundle added at time 150 lands between those of 100 and 200.
    list.insert(std::upper_bound(list.begin(), list.end(), bundle, bundleBefore), bundle);
}

void UserDownloadQueue::removeBundle(const BundlePtr& bundle, const UserPtr& user) {
    eraseFromList(userBundles, user, bundle);
}

void UserDownloadQueue::getUserFiles(const UserPtr& user, QueueItemList& out) const {
    auto highest = highestFiles.find(user);
    if (highest != highestFiles.end())
        for (const auto& file : highest->second)
            if (!file->getBundle())
                out.push_back(file);
    auto bundles = userBundles.find(user);
    if (bundles != userBundles.end())
        for (const auto& bundle : bundles->second)
            bundle->getUserFiles(user, out);
}

void UserDownloadQueue::getUserBundles(const UserPtr& user, std::vector<BundlePtr>& out) const {
    auto bundles = userBundles.find(user);
    if (bundles != userBundles.end())
        out.insert(out.end(), bundles->second.begin(), bundles->second.end());
}

QueueItemPtr UserDownloadQueue::getNext(const UserPtr& user, const BundleTokens& runningBundles,
                                        const OrderedStringSet& onlineHubs, std::string& lastError,
                                        bool& hasDownload, Priority minPriority, int64_t wantedSize,
                                        int64_t lastSpeed, DownloadSlotKind slotKind, bool allowOverlap) const {
    // By default the first pass runs without overlap and the second with it, so overlapping
    // segments are a last resort. If the caller already allows overlap, both passes would be the
    // same and the loop ends after one.
    for (const bool overlap : {allowOverlap, true}) {
        // Files of the highest priority are asked for with a wanted size and last speed of 0; the
        // caller's values go to the bundle search only.
        auto file = getNextHighestFile(user, onlineHubs, 0, 0, slotKind, overlap, lastError);
        if (!file)
            file = getNextBundleFile(user, runningBundles, onlineHubs, minPriority, wantedSize, lastSpeed, slotKind,
                                     overlap, lastError, hasDownload);
        if (file) {
            // hasDownload is only ever set to true in these searches, so the caller has to
            // initialize it.
            hasDownload = true;
            return file;
        }
        if (allowOverlap)
            break;
    }
    return nullptr;
}

QueueItemPtr UserDownloadQueue::getNextHighestFile(const UserPtr& user, const OrderedStringSet& onlineHubs,
                                                   int64_t wantedSize, int64_t lastSpeed, DownloadSlotKind slotKind,
                                                   bool allowOverlap, std::string& lastError) const {
    lastError.clear();
    auto highest = highestFiles.find(user);
    if (highest == highestFiles.end())
        return nullptr;
    for (const auto& file : highest->second)
        if (file->hasSegment(user, onlineHubs, lastError, wantedSize, lastSpeed, slotKind, allowOverlap))
            return file;
    return nullptr;
}

QueueItemPtr UserDownloadQueue::getNextBundleFile(const UserPtr& user, const BundleTokens& runningBundles,
                                                  const OrderedStringSet& onlineHubs, Priority minPriority,
                                                  int64_t wantedSize, int64_t lastSpeed, DownloadSlotKind slotKind,
                                                  bool allowOverlap, std::string& lastError,
                                                  bool& hasDownload) const {
    lastError.clear();
    auto bundles = userBundles.find(user);
    if (bundles == userBundles.end())
        return nullptr;

    // Zero or a negative setting means no limit; without the max, a negative value would turn into
    // a huge size_t.
    const auto limit = static_cast<size_t>(
        std::max(0, SettingsManager::getInstance()->getInt(SettingsManager::MaxRunningBundles)));
    for (const auto& bundle : bundles->second) {
        // At the limit, only bundles that are already running may go on. With a limit of 3 and
        // tokens 4, 7 and 9 running, bundle 7 is searched and bundle 12 is skipped. The loop
        // continues because a running bundle may come later in the list.
        if (limit > 0 && runningBundles.size() >= limit && runningBundles.count(bundle->getToken()) == 0) {
            hasDownload = true;
            lastError = ResourceManager::getString(ResourceManager::MaxBundlesRunning);
            continue;
        }
        // The list is in descending priority, so every bundle after this one is too low as well.
        if (bundle->getPriority() < minPriority)
            break;
        if (auto file = bundle->getNextFile(user, onlineHubs, lastError, minPriority, wantedSize, lastSpeed, slotKind,
                                            allowOverlap))
            return file;
    }
    return nullptr;
}

} // namespace vesk
