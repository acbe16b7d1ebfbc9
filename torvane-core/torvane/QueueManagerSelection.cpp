// Choosing what a download connection fetches, and whether it may start.
#include "QueueManager.h"

#include "ClientManager.h"
#include "CoreUtil.h"
#include "Download.h"
#include "DownloadManager.h"
#include "Exception.h"
#include "File.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "UserConnection.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

int getInt(SettingsManager::IntSetting key) { return SettingsManager::getInstance()->getInt(key); }

// Lists other than those of a bundle may go through any hub the user is on.
bool useSourceHub(const QueueItemPtr& file) {
    return file->isSet(QueueItem::FLAG_FILE_LIST) && !file->isSet(QueueItem::FLAG_PARTIAL_BUNDLE_LIST);
}

} // namespace

// Chooses the next file for a user who may connect, then says whether it may start and in which
// kind of slot. An empty result means the user is offline or nothing is queued for them; a filled
// one can still refuse the start, with the bundle token and hub already set for the caller.
StartDownloadResult QueueManager::startDownload(const UserPtr& user, std::string& hubHint, DownloadSlotKind slotKind,
                                                uint32_t& bundleToken, bool& allowUrlChange, bool& hasDownload,
                                                std::string& lastError) {
    // Asked for before queueLock is taken: the download manager's tick runs checkDropSlowSource,
    // which takes queueLock, under its own lock, so the queue should not call into that manager
    // while holding queueLock.
    BundleTokens runningBundles;
    DownloadManager::getInstance()->getRunningBundles(runningBundles);
    const auto hubs = ClientManager::getInstance()->getHubSet(user->getCID());
    if (hubs.empty()) {
        lastError = text(ResourceManager::UserOffline);
        return {};
    }

    QueueItemPtr file;
    {
        RLock l(queueLock);
        file = userQueue.getNext(user, runningBundles, hubs, lastError, hasDownload, Priority::LOWEST, 0, 0, slotKind,
                                 false);
        if (!file)
            return {};
        if (file->getBundle())
            bundleToken = file->getBundle()->getToken();
        // A hint naming a hub the user has left is replaced by the first hub of the set, which the
        // check above guarantees is not empty.
        if (hubs.count(hubHint) == 0)
            hubHint = *hubs.begin();
        allowUrlChange = !file->isSet(QueueItem::FLAG_FILE_LIST);
        if (const auto* source = file->findSource(user))
            source->updateDownloadHubUrl(hubs, hubHint, useSourceHub(file));
    }

    StartDownloadResult result;
    // Runs after the read lock is released, since allowStartItem can reach onDownloadError, which
    // takes queueLock for writing.
    result.startDownload = allowStartItem(file, runningBundles, lastError);
    result.downloadType = file->usesSmallSlot() ? SLOT_SMALL : SLOT_ANY;
    return result;
}

bool QueueManager::hasDownload(const UserPtr& user, const BundleTokens& runningBundles,
                               const OrderedStringSet& onlineHubs, DownloadSlotKind slotKind, int64_t lastSpeed,
                               std::string& lastError) {
    QueueItemPtr file;
    {
        bool hasAny = false;
        RLock l(queueLock);
        file = userQueue.getNext(user, runningBundles, onlineHubs, lastError, hasAny, Priority::LOWEST, 0, lastSpeed,
                                 slotKind, false);
    }
    // The file may be null here; allowStartItem answers false for that.
    return allowStartItem(file, runningBundles, lastError);
}

// Picks a file and registers a download for it under one write lock, so no other connection can
// choose the same range in between. The returned pointer is the caller's until putDownload takes
// it back and deletes it; null means nothing was started.
Download* QueueManager::getDownload(UserConnection& source, const BundleTokens& runningBundles,
                                    const OrderedStringSet& onlineHubs, std::string& lastError, std::string& newUrl,
                                    DownloadSlotKind slotKind) {
    const auto& user = source.getUser();
    const int64_t wantedSize = source.getChunkSize();
    QueueItemPtr file;
    Download* download = nullptr;
    {
        WLock l(queueLock);
        bool hasAny = false;
        file = userQueue.getNext(user, runningBundles, onlineHubs, lastError, hasAny, Priority::LOWEST, wantedSize,
                                 source.getSpeed(), slotKind, false);
        if (!file)
            return nullptr;

        newUrl = source.getHintedUser().hint;
        auto* fileSource = file->findSource(user);
        if (fileSource)
            fileSource->updateDownloadHubUrl(onlineHubs, newUrl, useSourceHub(file));

        // Every download sizes the temporary file to the whole file: one missing or of another size
        // since no longer holds the recorded segments.
        if (file->getDownloadedBytes() > 0 && File::getSize(file->resolveTempTarget()) != file->getSize())
            file->resetDownloaded();
        download = new Download(source, *file);
        const Segment segment = download->getSegment();
        // A segment of size zero means no range was found, and its start tells why: -1 is a
        // general lack of a segment, while any other start on a partial source means the parts it
        // has are not needed.
        if (segment.getSize() == 0) {
            const bool partsNotNeeded = download->isSet(Download::FLAG_PARTIAL_SOURCE) && segment.getStart() != -1;
            delete download;
            if (partsNotNeeded) {
                // The user queue lets go of the file before the source itself is removed, the same
                // order as in removeItemSource.
                userQueue.removeFile(file, user, true, 0);
                file->removeSource(user, QueueItem::Source::FLAG_NO_NEED_PARTS);
                lastError = text(ResourceManager::NoNeededPart);
            } else {
                // The choice above may promise a range that the download's own choice, made with the
                // tree's block size or, without a tree, with no speed to overlap by, does not find.
                lastError = file->getNoSegmentReason(segment);
            }
            return nullptr;
        }
        // From here the file lists this raw pointer, so it must be taken off through
        // userQueue.removeDownload before the download is destroyed.
        userQueue.addDownload(file, download);
    }
    fire(QueueManagerListener::ItemSources(), file);
    return download;
}

QueueItemPtr QueueManager::getNextDownloadInfo(const HintedUser& user) const {
    BundleTokens runningBundles;
    DownloadManager::getInstance()->getRunningBundles(runningBundles);
    // Only the hub in the hint counts as online, so a file that may not use that hub is not
    // offered.
    const OrderedStringSet hubs{user.hint};
    std::string lastError;
    bool hasAny = false;
    RLock l(queueLock);
    return userQueue.getNext(user.user, runningBundles, hubs, lastError, hasAny, Priority::LOWEST, 0, 0, SLOT_ANY,
                             false);
}

// Applies the start rules from the cheapest to the most specific and must be called without
// queueLock. Files using a small slot pass before the pause, disk and load checks.
bool QueueManager::allowStartItem(const QueueItemPtr& file, const BundleTokens& runningBundles,
                                  std::string& lastError) {
    if (!file)
        return false;
    if (file->usesSmallSlot())
        return true;
    if (file->isPausedPrio())
        return false;

    const auto& bundle = file->getBundle();
    // Disk space is checked only for a bundle already in the error state, which makes this the way
    // out of that state.
    if (bundle && bundle->getStatus() == Bundle::STATUS_DOWNLOAD_ERROR && !checkDiskSpace(bundle, file, lastError))
        return false;
    if (!allowStartByLoad(file, lastError))
        return false;
    // A lowest-priority bundle starts only when nothing runs or it is itself running: with bundle
    // 7 running, bundle 9 is refused, but with 7 and 9 running it may go on.
    if (bundle && bundle->getPriority() == Priority::LOWEST && !runningBundles.empty() &&
        runningBundles.count(bundle->getToken()) == 0) {
        lastError = text(ResourceManager::LowestPrioErrBundles);
        return false;
    }
    return file->getPriority() != Priority::LOWEST || allowStartLowest(file, runningBundles, lastError);
}

// A bundle's directory is made only by its first download; until then its disk is that of the
// nearest directory above it.
int64_t QueueManager::getTargetFreeSpace(const std::string& target) {
    std::string directory = Util::getFilePath(target);
    while (!File::isDirectory(directory)) {
        const std::string parent = Util::getParentDir(directory);
        // The root has no parent or is its own parent; without this stop, a path with no existing
        // directory would loop forever.
        if (parent.empty() || parent == directory)
            break;
        directory = parent;
    }
    return File::getFreeSpace(directory);
}

bool QueueManager::checkDiskSpace(const BundlePtr& bundle, const QueueItemPtr& file, std::string& lastError) {
    // Only the missing bytes need room: a 10 GiB file with 4 GiB downloaded needs 6 GiB free.
    if (getTargetFreeSpace(bundle->getTarget()) < file->getSize() - getDownloadedBytes(file)) {
        {
            RLock l(queueLock);
            // The earlier error text is kept and reported again, and is copied out first because
            // onDownloadError takes the write lock.
            lastError = bundle->getLastError();
        }
        onDownloadError(bundle, lastError);
        return false;
    }
    // Back to queued, so later starts skip the disk check until another error is reported.
    setBundleStatusIfChanged(bundle, Bundle::STATUS_QUEUED);
    return true;
}

bool QueueManager::allowStartByLoad(const QueueItemPtr& file, std::string& lastError) const {
    auto* downloads = DownloadManager::getInstance();
    const auto running = static_cast<int64_t>(downloads->getRegularDownloadCount());
    const int slots = CoreUtil::getAutoSlots(true, 0, getInt(SettingsManager::SettingsProfile));
    const int speedLimit = CoreUtil::getAutoSpeedLimit(true, 0);
    // A limit of zero means unlimited, for slots as well as for speed.
    const bool slotsFull = slots != 0 && running >= slots;
    const bool speedFull = speedLimit != 0 && downloads->getRunningAverage() >= static_cast<int64_t>(speedLimit) * 1024;
    if (!slotsFull && !speedFull)
        return true;
    // Only highest-priority files may use the extra slots. With 5 slots and 2 extra, such a file
    // still starts with 5 or 6 running and is refused at 7, while others are refused from 5. A
    // full speed limit is likewise passed over for them until the extra slots are full.
    const bool extraSlotsFull = slots != 0 && running >= slots + getInt(SettingsManager::ExtraDownloadSlots);
    if (extraSlotsFull || file->getPriority() != Priority::HIGHEST) {
        lastError = text(slotsFull ? ResourceManager::AllDownloadSlotsTaken : ResourceManager::MaxDlSpeedReached);
        return false;
    }
    return true;
}

bool QueueManager::allowStartLowest(const QueueItemPtr& file, const BundleTokens& /*runningBundles*/,
                                    std::string& lastError) const {
    const auto& bundle = file->getBundle();
    // Without a bundle to compare within, a lowest-priority file waits until no regular download
    // runs at all.
    if (!bundle)
        return DownloadManager::getInstance()->getRegularDownloadCount() == 0;
    const size_t bundleDownloads = DownloadManager::getInstance()->getBundleDownloadCount(bundle);
    RLock l(queueLock);
    // Equal counts mean that all of the bundle's downloads belong to this file. With 3 running in
    // the bundle and 3 in this file, another segment may start; with 2 in this file, a sibling is
    // running and it must wait.
    if (bundleDownloads == 0 || bundleDownloads == file->getDownloads().size())
        return true;
    lastError = text(ResourceManager::LowestPrioErrFiles);
    return false;
}

void QueueManager::onDownloadError(const BundlePtr& bundle, const std::string& error) {
    if (!bundle)
        return;
    bool pause = false;
    bool changed = false;
    {
        WLock l(queueLock);
        const auto status = bundle->getStatus();
        // A bundle already in error is paused again, as a failed retry comes through here too. In
        // other states it gets the error status without a pause.
        pause = status == Bundle::STATUS_QUEUED || status == Bundle::STATUS_DOWNLOAD_ERROR;
        changed = status != Bundle::STATUS_DOWNLOAD_ERROR;
        if (changed)
            storeBundleStatus(bundle, Bundle::STATUS_DOWNLOAD_ERROR);
        // Stored even when the status stays the same, so the latest error text replaces the old
        // one.
        bundle->setLastError(error);
    }
    // On the task thread: the caller may be the thread of a download that the forced pause stops.
    if (pause)
        taskQueue.addTask([this, bundle] { setBundlePriority(bundle, Priority::PAUSED_FORCE, false, 0); });
    if (changed)
        fire(QueueManagerListener::BundleStatus(), bundle);
}

// ---- Progress reported by the transfers and the API ----

void QueueManager::addDoneSegment(const QueueItemPtr& file, const Segment& segment) {
    {
        WLock l(queueLock);
        file->addFinishedSegment(segment);
    }
    fire(QueueManagerListener::ItemStatus(), file);
}

void QueueManager::resetFileDownloaded(const QueueItemPtr& file) {
    {
        WLock l(queueLock);
        file->resetDownloaded();
    }
    fire(QueueManagerListener::ItemStatus(), file);
}

// A target no longer in the queue is ignored.
void QueueManager::setFileListSize(const std::string& target, int64_t size) {
    WLock l(queueLock);
    if (auto file = fileQueue.findFile(target))
        file->setSize(size);
}

bool QueueManager::hasDownloadedBytes(const std::string& target) const {
    RLock l(queueLock);
    auto file = fileQueue.findFile(target);
    // Throwing keeps a removed file distinct from one that is queued with nothing downloaded yet.
    if (!file)
        throw QueueException(text(ResourceManager::TargetRemoved));
    return file->getDownloadedBytes() > 0;
}

bool QueueManager::isChunkDownloaded(const TTHValue& tth, int64_t start, int64_t& length, int64_t& fileSize,
                                     std::string& path) const {
    RLock l(queueLock);
    QueueItemList files;
    fileQueue.findFiles(tth, files);
    if (files.empty() || !files.front()->fileExistsOnDisk())
        return false;
    // Only the first file with this hash is looked at, even when several targets share it.
    const auto& file = files.front();
    // Size and path are filled in even if the chunk turns out to be missing, so the caller must go
    // by the return value.
    fileSize = file->getSize();
    path = file->isDownloaded() ? file->getTarget() : file->getTempTarget();
    // A request "to the end" asks for what is there from the start.
    if (length == -1)
        length = fileSize - start;
    return file->isChunkDownloaded(start, length);
}

} // namespace vesk
