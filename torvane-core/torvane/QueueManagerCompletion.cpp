// Finished files to their targets, and finished bundles through their hooks into the share.
#include "QueueManager.h"

#include "CoreUtil.h"
#include "File.h"
#include "HashManager.h"
#include "HashStore.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "ShareManager.h"
#include "ShareRefreshTask.h"
#include "UploadManager.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

// Removals of a batch come one by one; the bundle is looked at once they are over.
constexpr uint64_t BUNDLE_CHECK_DELAY_MS = 3000;

void logQueue(const std::string& message, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(message, severity, text(ResourceManager::SettingsQueue));
}

} // namespace

// ---- Files ----

void QueueManager::renameDownloadedFile(const std::string& source, const std::string& target,
                                        const QueueItemPtr& file) {
    File::ensureDirectory(Util::getFilePath(target));
    // Partial sharing may be uploading the temporary file.
    UploadManager::getInstance()->abortUpload(source, true);
    try {
        File::renameFile(source, target);
    } catch (const FileException& first) {
        const std::string fallback = Util::getFilePath(source) + Util::getFileName(target);
        try {
            File::renameFile(source, fallback);
            logQueue(formatText(text(ResourceManager::MoveFileFailed), fallback, Util::getFilePath(target),
                                first.getError()),
                     LogMessage::SEV_ERROR);
        } catch (const FileException& second) {
            logQueue(formatText(text(ResourceManager::UnableToRename), source, second.getError()),
                     LogMessage::SEV_ERROR);
            // The data stays in the temporary file, and the file is not complete while it is there.
            return;
        }
    }
    taskQueue.addTask([this, file] { runFileCompletionTask(file); });
}

void QueueManager::runFileCompletionTask(const QueueItemPtr& file) {
    // Removed while the task waited, or while its hooks waited on an API client: its data may be
    // gone, and no listener or peer is to hear of the file again.
    if (isRemovedBundleFile(file))
        return;
    runFileCompletionHooks(file);
    if (isRemovedBundleFile(file))
        return;
    notifyPeersOfFile(file);
    BundlePtr bundle;
    {
        RLock l(queueLock);
        bundle = file->getBundle();
        if (bundle && bundle->getQueuedFiles().empty() && bundle->getFinishedFiles().empty())
            bundle = nullptr;
    }
    if (bundle)
        checkBundleFinished(bundle);
}

bool QueueManager::runFileCompletionHooks(const QueueItemPtr& file) {
    bool hasBundle = false;
    {
        RLock l(queueLock);
        hasBundle = file->getBundle() != nullptr;
    }
    if (!hasBundle || fileCompletedHook.getSubscribers().empty()) {
        setValidatedFileStatus(file, nullptr);
        return true;
    }
    // The caller found the file before the hooks of others, which may have waited long: one
    // removed since holds nothing back and is not validated.
    if (!startFileValidation(file))
        return true;
    const auto rejection = fileCompletedHook.runHooksError(this, file);
    setValidatedFileStatus(file, rejection);
    return !rejection;
}

bool QueueManager::startFileValidation(const QueueItemPtr& file) {
    {
        WLock l(queueLock);
        if (isRemovedBundleFileLocked(file))
            return false;
        if (!storeFileStatus(file, QueueItem::STATUS_VALIDATION_RUNNING))
            return true;
    }
    fire(QueueManagerListener::ItemStatus(), file);
    return true;
}

bool QueueManager::isRemovedBundleFile(const QueueItemPtr& file) const {
    RLock l(queueLock);
    return isRemovedBundleFileLocked(file);
}

void QueueManager::setValidatedFileStatus(const QueueItemPtr& file, const ActionHookRejectionPtr& rejection) {
    const auto status = rejection ? QueueItem::STATUS_VALIDATION_ERROR : QueueItem::STATUS_COMPLETED;
    {
        WLock l(queueLock);
        // The hooks may have waited long: listeners heard of the removal and know the file no more.
        if (isRemovedBundleFileLocked(file))
            return;
        if (rejection)
            file->setHookError(rejection);
        if (!storeFileStatus(file, status))
            return;
    }
    fire(QueueManagerListener::ItemStatus(), file);
}

void QueueManager::removeBundleItem(const QueueItemPtr& file, bool finished) {
    BundlePtr bundle;
    std::vector<HintedUser> users;
    bool downloaded = false;
    bool emptied = false;
    bool isNew = false;
    {
        WLock l(queueLock);
        bundle = file->getBundle();
        // Removed with its bundle meanwhile: its counts and directories left with the bundle.
        if (!bundle ||
            (bundle->getStatus() != Bundle::STATUS_NEW && bundleQueue.findBundle(bundle->getToken()) != bundle))
            return;
        const auto& queued = bundle->getQueuedFiles();
        const bool amongQueued = std::find(queued.begin(), queued.end(), file) != queued.end();
        // A download's finish marks the file downloaded before it moves it to the finished files: a
        // removal in between takes that step first, and the finish then finds the file gone.
        if (finished && !amongQueued)
            return;
        if (!finished && amongQueued && file->isDownloaded())
            bundleQueue.removeBundleItem(file, true);
        bundleQueue.removeBundleItem(file, finished);
        // Removing the last file still to download finishes the bundle as its download would.
        if (bundle->getQueuedFiles().empty() && !bundle->getFinishedFiles().empty() && !bundle->isDownloaded()) {
            bundleQueue.removeSearchPrio(bundle);
            bundle->markFinished();
            downloaded = true;
        }
        emptied = bundle->getQueuedFiles().empty() && bundle->getFinishedFiles().empty();
        isNew = bundle->getStatus() == Bundle::STATUS_NEW;
        bundle->getSourceUsers(users);
    }

    if (downloaded) {
        setBundleStatusIfChanged(bundle, Bundle::STATUS_DOWNLOADED);
        removeBundleLists(bundle);
    }
    if (!finished) {
        if (emptied) {
            if (!isNew) {
                if (beforeEmptiedBundleRemoved)
                    beforeEmptiedBundleRemoved(bundle);
                // Files that another addition queued into it meanwhile keep it.
                if (claimBundleRemoval(bundle, RemovalCondition::EMPTY))
                    removeClaimedBundle(bundle, false);
            }
            return;
        }
        scheduleBundleCheck(bundle);
    }

    for (const auto& user : users)
        fire(QueueManagerListener::SourceFilesUpdated(), user.user);
    fire(QueueManagerListener::BundleSources(), bundle);
    bundle->setDirty();
}

void QueueManager::scheduleBundleCheck(const BundlePtr& bundle) {
    const uint32_t token = bundle->getToken();
    delayedEvents.addEvent(
        delayedKey(DelayedTask::BundleCheck, token),
        [this, token] {
            taskQueue.addTask([this, token] {
                auto pending = findBundle(token);
                if (pending && !checkBundleFinished(pending)) {
                    pending->setFlag(Bundle::FLAG_UPDATE_SIZE);
                    addBundleUpdate(pending);
                }
            });
        },
        BUNDLE_CHECK_DELAY_MS);
}

// ---- Bundles ----

bool QueueManager::checkFailedBundleFiles(const BundlePtr& bundle, bool revalidate) {
    QueueItemList failed;
    {
        RLock l(queueLock);
        failed = bundle->getFailedFiles();
    }
    if (!failed.empty() && revalidate) {
        if (!setFinishedBundleStatus(bundle, Bundle::STATUS_VALIDATION_RUNNING))
            return false;
        QueueItemList stillFailed;
        for (const auto& file : failed) {
            // Removed while its hooks ran, it fails the bundle no more.
            if (!runFileCompletionHooks(file) && !isRemovedBundleFile(file))
                stillFailed.push_back(file);
        }
        if (!isStillValidating(bundle))
            return false;
        failed.swap(stillFailed);
    }
    if (failed.empty())
        return true;
    setFinishedBundleStatus(bundle, Bundle::STATUS_VALIDATION_ERROR, failed.front()->getHookError());
    return false;
}

bool QueueManager::checkBundleFinished(const BundlePtr& bundle) {
    {
        RLock l(queueLock);
        // A completed bundle was announced and shared already; the completion task of its last
        // file and the delayed check after a removal may both get here.
        if (bundle->isCompleted())
            return true;
        // Removed while the check waited: there is nothing left to finish.
        if (!isLiveBundle(bundle))
            return true;
        if (!bundle->isDownloaded())
            return false;
    }
    if (!checkFailedBundleFiles(bundle, false))
        return false;
    {
        RLock l(queueLock);
        if (!bundle->filesCompleted())
            return false;
    }
    if (!bundle->beginFinish())
        return true;
    Bundle::FinishNotifyList notified;
    {
        WLock l(queueLock);
        bundle->takeFinishNotifyUsers(notified);
    }
    for (const auto& [user, remoteToken] : notified)
        notifyPeerBundleFinished(user, remoteToken);
    logQueue(formatText(text(ResourceManager::DlBundleFinished), bundle->getName()), LogMessage::SEV_INFO);
    shareBundle(bundle, false);
    return true;
}

bool QueueManager::runBundleCompletionHooks(const BundlePtr& bundle) {
    if (hasFilesAwaitingTheirHooks(bundle))
        return false;
    if (!checkFailedBundleFiles(bundle, true))
        return false;
    if (!bundleCompletedHook.getSubscribers().empty()) {
        if (!setFinishedBundleStatus(bundle, Bundle::STATUS_VALIDATION_RUNNING))
            return false;
        const auto rejection = bundleCompletedHook.runHooksError(this, bundle);
        if (!isStillValidating(bundle))
            return false;
        if (rejection) {
            setFinishedBundleStatus(bundle, Bundle::STATUS_VALIDATION_ERROR, rejection);
            return false;
        }
    }
    return setFinishedBundleStatus(bundle, Bundle::STATUS_COMPLETED);
}

// Re-opened while the hooks ran, the bundle holds files they did not see. Its new files' completion
// tasks, queued behind this one, finish it again once their own hooks have run.
bool QueueManager::isStillValidating(const BundlePtr& bundle) const {
    RLock l(queueLock);
    return bundle->getStatus() == Bundle::STATUS_VALIDATION_RUNNING;
}

// Re-opened and finished again before this task started: the completion tasks of its new files come
// after it and finish the bundle again once their hooks have run.
bool QueueManager::hasFilesAwaitingTheirHooks(const BundlePtr& bundle) const {
    RLock l(queueLock);
    const auto& finished = bundle->getFinishedFiles();
    return std::any_of(finished.begin(), finished.end(),
                       [](const QueueItemPtr& file) { return file->getStatus() == QueueItem::STATUS_DOWNLOADED; });
}

bool QueueManager::setFinishedBundleStatus(const BundlePtr& bundle, Bundle::Status status,
                                           const ActionHookRejectionPtr& rejection) {
    {
        WLock l(queueLock);
        // Re-opened: the bundle finishes again when its new files are done. Removed while a hook
        // ran: there is nothing left to finish.
        if (!isFinishedLiveBundle(bundle))
            return false;
        if (rejection)
            bundle->setHookError(rejection);
        if (bundle->getStatus() == status)
            return true;
        storeBundleStatus(bundle, status);
    }
    fire(QueueManagerListener::BundleStatus(), bundle);
    return true;
}

void QueueManager::shareBundle(const BundlePtr& bundle, bool skipValidation, bool onlyIfValidationFailed) {
    {
        RLock l(queueLock);
        if (bundle->getStatus() == Bundle::STATUS_SHARED)
            return;
    }
    taskQueue.addTask([this, bundle, skipValidation, onlyIfValidationFailed] {
        runShareBundleTask(bundle, skipValidation, onlyIfValidationFailed);
        bundle->endFinish();
    });
}

void QueueManager::runShareBundleTask(const BundlePtr& bundle, bool skipValidation, bool onlyIfValidationFailed) {
    {
        // Removed while the task waited: its files are gone from the queue, or from the disk.
        RLock l(queueLock);
        if (!isLiveBundle(bundle))
            return;
        if (onlyIfValidationFailed && bundle->getStatus() != Bundle::STATUS_VALIDATION_ERROR)
            return;
    }
    if (!skipValidation && !runBundleCompletionHooks(bundle))
        return;
    if (!setFinishedBundleStatus(bundle, Bundle::STATUS_COMPLETED))
        return;

    auto* share = ShareManager::getInstance();
    const bool allowed = share->allowShareDirectoryHooked(bundle->getTarget(), this);
    {
        // The share's hooks may have waited long: a bundle removed or re-opened meanwhile is not
        // shared, nor one finished again, whose new files its own finish still checks and shares.
        RLock l(queueLock);
        if (!isLiveBundle(bundle) || !bundle->isCompleted())
            return;
    }
    if (!allowed) {
        logQueue(formatText(text(ResourceManager::NotInSharedDir), bundle->getTarget()), LogMessage::SEV_INFO);
        return;
    }
    registerFinishedFiles(bundle);
    share->shareBundle(bundle);
    // A directory bundle is shared once the share's refresh of it has finished.
    if (bundle->isFileBundle())
        setBundleStatusIfChanged(bundle, Bundle::STATUS_SHARED);
}

void QueueManager::registerFinishedFiles(const BundlePtr& bundle) const {
    QueueItemList files;
    {
        RLock l(queueLock);
        files = bundle->getFinishedFiles();
    }
    auto* hashes = HashManager::getInstance();
    HashManager::PauseScope paused;
    for (const auto& file : files) {
        try {
            hashes->registerHashedFile(file->getTarget(), HashedFile(file->getTTH(),
                                                                     File::getLastModified(file->getTarget()),
                                                                     file->getSize()));
        } catch (const Exception&) {
            // The share hashes the file itself.
        }
    }
}

void QueueManager::checkCompletedBundles(const std::string& path, bool reshare) {
    std::vector<BundlePtr> completed;
    {
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles()) {
            if (bundle->isCompleted() && (path.empty() || CoreUtil::isParentOrExactPath(path, bundle->getTarget(), '/')))
                completed.push_back(bundle);
        }
    }
    auto* share = ShareManager::getInstance();
    for (const auto& bundle : completed) {
        if (share->isRealPathShared(bundle->getTarget()))
            setBundleStatusIfChanged(bundle, Bundle::STATUS_SHARED);
        else if (reshare)
            shareBundle(bundle, false);
    }
}

void QueueManager::on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool succeeded,
                      const ShareRefreshStats& /*stats*/) noexcept {
    if (!succeeded)
        return;
    if (task.type == REFRESH_ALL) {
        checkCompletedBundles(std::string(), false);
        return;
    }
    for (const auto& path : task.dirs)
        checkCompletedBundles(path, false);
}

} // namespace vesk
