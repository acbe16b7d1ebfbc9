#include "QueueManager.h"

#include "ConnectionManager.h"
#include "CoreUtil.h"
#include "Download.h"
#include "DownloadManager.h"
#include "File.h"
#include "FileExistenceCache.h"
#include "QueueLog.h"
#include "ResourceManager.h"
#include "UploadManager.h"
#include "Util.h"

#include <string>
#include <vector>

namespace vesk {

namespace {

constexpr int DIRECTORY_REMOVE_ATTEMPTS = 10;

} // namespace

// ---- Files ----

void QueueManager::removeFile(const QueueItemPtr& file, bool deleteData) {
    std::string tempTarget;
    {
        WLock l(queueLock);
        tempTarget = file->resolveTempTarget();
    }
    UploadManager::getInstance()->abortUpload(tempTarget, true);

    std::vector<std::string> runningTokens;
    bool wasQueued = false;
    bool keptData = false;
    {
        WLock l(queueLock);
        // Found by the caller before another removal took it, or taken while the uploads above
        // stopped: its bundle and its sources' counts must not lose it a second time, nor a file
        // queued at the same target since then its data. Listeners still hear of it, as they did.
        wasQueued = isQueued(file);
        if (wasQueued) {
            if (file->isSet(QueueItem::FLAG_MATCH_QUEUE))
                bundleFileLists.left.erase(file->getTarget());
            if (file->getDownloads().empty()) {
                // Resolved above: a list keeps its remote directory where files keep their temporary path.
                if (!tempTarget.empty() && tempTarget != file->getTarget()) {
                    // A finished file that could not be moved has its only copy there.
                    keptData = !deleteData && file->isDownloaded() && Util::fileExists(tempTarget);
                    if (!keptData)
                        File::deleteFile(tempTarget);
                }
            } else {
                for (const auto* download : file->getDownloads())
                    runningTokens.push_back(download->getConnectionToken());
            }
            if (!file->isDownloaded())
                userQueue.removeFile(file, true);
            fileQueue.remove(file);
        }
    }

    if (wasQueued && deleteData)
        File::deleteFile(file->getTarget());
    if (keptData)
        logQueueMessage("The downloaded data of " + file->getTarget() + " could not be moved there and was kept in " +
                            tempTarget,
                        LogMessage::SEV_WARNING);
    fire(QueueManagerListener::ItemRemoved(), file, false);
    if (wasQueued)
        removeBundleItem(file, false);
    for (const auto& token : runningTokens)
        ConnectionManager::getInstance()->disconnect(token);
}

void QueueManager::removeBundleLists(const BundlePtr& bundle) {
    QueueItemList lists;
    {
        RLock l(queueLock);
        const auto range = bundleFileLists.right.equal_range(bundle->getToken());
        for (auto i = range.first; i != range.second; ++i) {
            if (auto list = fileQueue.findFile(i->second))
                lists.push_back(list);
        }
    }
    for (const auto& list : lists)
        removeFile(list, false);
}

size_t QueueManager::countBundleLists(uint32_t bundleToken) const {
    return bundleFileLists.right.count(bundleToken);
}

// ---- Bundles ----

// What a bundle's removal must do once the queue no longer holds it.
struct QueueManager::RemovedBundle {
    bool completed = false;
    std::vector<HintedUser> users;
    std::vector<std::string> abortedUploads;
    std::vector<std::string> deletions;
};

void QueueManager::detachRemovedFiles(const BundlePtr& bundle, bool removeFinishedFiles, RemovedBundle& removed) {
    for (const auto& file : bundle->getFinishedFiles()) {
        fileQueue.remove(file);
        if (removeFinishedFiles) {
            removed.abortedUploads.push_back(file->getTarget());
            // One that has just finished may not have been moved to its target yet. Its data goes
            // first: moved there meanwhile, it is then still deleted at the target.
            const auto& tempTarget = file->getTempTarget();
            if (!tempTarget.empty() && tempTarget != file->getTarget())
                removed.deletions.push_back(tempTarget);
            removed.deletions.push_back(file->getTarget());
        }
    }
    for (const auto& file : bundle->getQueuedFiles()) {
        // Partial sharing uploads what the temporary file holds.
        const auto& tempTarget = file->resolveTempTarget();
        removed.abortedUploads.push_back(tempTarget);
        // One that has just finished is still here until it moves to the finished files; its data
        // is a finished file's, kept unless those go too.
        const bool keptAsFinished = file->isDownloaded() && !removeFinishedFiles;
        if (file->getDownloads().empty() && !keptAsFinished && !tempTarget.empty() && tempTarget != file->getTarget())
            removed.deletions.push_back(tempTarget);
        fileQueue.remove(file);
    }
    // Whole-bundle passes: file by file, each list the bundle keeps would be searched once per file.
    userQueue.removeBundleFiles(bundle);
    bundleQueue.removeBundleFiles(bundle);
}

bool QueueManager::claimBundleRemoval(const BundlePtr& bundle, RemovalCondition condition) {
    WLock l(queueLock);
    if (!isLiveBundle(bundle))
        return false;
    if (condition == RemovalCondition::COMPLETED && !bundle->isCompleted())
        return false;
    if (condition == RemovalCondition::EMPTY &&
        !(bundle->getQueuedFiles().empty() && bundle->getFinishedFiles().empty()))
        return false;
    bundle->setFlag(Bundle::FLAG_REMOVING);
    return true;
}

void QueueManager::removeBundle(const BundlePtr& bundle, bool removeFinishedFiles) {
    // Listeners read the bundle's files when they hear of the removal, so it is announced before
    // they leave; the claim keeps a second removal from announcing it again.
    if (bundle->getStatus() == Bundle::STATUS_NEW || !claimBundleRemoval(bundle, RemovalCondition::NONE))
        return;
    removeClaimedBundle(bundle, removeFinishedFiles);
}

void QueueManager::removeClaimedBundle(const BundlePtr& bundle, bool removeFinishedFiles) {
    DownloadManager::getInstance()->disconnectFileDownloads(bundle, UserPtr());
    fire(QueueManagerListener::BundleRemoved(), bundle);

    RemovedBundle removed;
    {
        // Taken first, as the periodic save does: a bundle written while it leaves would come back.
        std::lock_guard<std::mutex> save(saveLock);
        WLock l(queueLock);
        if (bundleQueue.findBundle(bundle->getToken()) != bundle)
            return;
        removed.completed = bundle->isCompleted();
        bundle->getSourceUsers(removed.users);
        detachRemovedFiles(bundle, removeFinishedFiles, removed);
        bundleQueue.removeBundle(bundle);
        bundle->deleteBundleFile();
    }

    // Aborts may wait for each upload to stop: never under the lock.
    auto* uploads = UploadManager::getInstance();
    for (const auto& path : removed.abortedUploads)
        uploads->abortUpload(path, true);
    // Most temporary files of a big bundle were never begun: a missing directory is asked once.
    FileExistenceCache existing;
    for (const auto& path : removed.deletions)
        if (existing.exists(path))
            File::deleteFile(path);

    if (!bundle->isFileBundle() && (!removed.completed || removeFinishedFiles)) {
        if (!CoreUtil::removeDirectoryIfEmpty(bundle->getTarget(), DIRECTORY_REMOVE_ATTEMPTS) && !removeFinishedFiles)
            logQueueMessage(formatText(ResourceManager::getString(ResourceManager::DirectoryNotRemoved),
                                       bundle->getTarget()));
    }
    if (!removed.completed)
        logQueueMessage(formatText(ResourceManager::getString(ResourceManager::BundleXRemoved), bundle->getName()));
    for (const auto& user : removed.users)
        fire(QueueManagerListener::SourceFilesUpdated(), user.user);
    removeBundleLists(bundle);
}

bool QueueManager::removeBundle(uint32_t bundleToken, bool removeFinishedFiles) {
    auto bundle = findBundle(bundleToken);
    if (!bundle)
        return false;
    removeBundle(bundle, removeFinishedFiles);
    return true;
}

int QueueManager::removeCompletedBundles() {
    std::vector<BundlePtr> completed;
    {
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles()) {
            if (bundle->isCompleted())
                completed.push_back(bundle);
        }
    }
    int removed = 0;
    for (const auto& bundle : completed) {
        // Files queued into it since it was collected have re-opened it.
        if (claimBundleRemoval(bundle, RemovalCondition::COMPLETED)) {
            removeClaimedBundle(bundle, false);
            ++removed;
        }
    }
    return removed;
}

} // namespace vesk
