// Downloads handed back by the transfers, and the sources they show to be bad or slow.
#include "QueueManager.h"

#include "Base32.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "DirectoryListingManager.h"
#include "Download.h"
#include "DownloadManager.h"
#include "File.h"
#include "HashManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "UploadManager.h"
#include "UserConnection.h"
#include "Util.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>

namespace vesk {

namespace {

// A missing tree is a reason to drop only sources of files large enough to need one.
constexpr int64_t NO_TREE_REMOVE_SIZE = 20971520;

bool getBool(SettingsManager::BoolSetting key) { return SettingsManager::getInstance()->getBool(key); }
int getInt(SettingsManager::IntSetting key) { return SettingsManager::getInstance()->getInt(key); }

bool writesToTempFile(const Download& download) {
    return !download.getTempTarget().empty() && Util::stricmp(download.getTempTarget(), download.getPath()) != 0;
}

bool hasOtherDownloads(const QueueItem& file, const Download& download) {
    const auto& running = file.getDownloads();
    return std::any_of(running.begin(), running.end(), [&download](const Download* other) {
        return other->getConnectionToken() != download.getConnectionToken();
    });
}

// The download was to take over the tail of a slow one and ends before it started (a download
// that started is marked only when another overlaps it): the slow one is marked as overlapped,
// which would keep every later source from taking its tail.
void releaseOverlappedOwner(const QueueItem& file, const Download& overlapping) {
    const Segment tail = overlapping.getSegment();
    for (auto* running : file.getDownloads()) {
        const Segment segment = running->getSegment();
        if (running != &overlapping && segment.getOverlapped() && segment.getStart() <= tail.getStart() &&
            segment.getEnd() >= tail.getEnd()) {
            running->setSegmentOverlapped(false);
            return;
        }
    }
}

} // namespace

void QueueManager::putDownload(Download* handedBack, bool finished, bool noAccess, bool rotateQueue) {
    const std::unique_ptr<Download> download(handedBack);
    // Its file is let go first: streams share one open file per name, so a download opening the
    // name after the file below is deleted or renamed would write into the old one.
    download->close();
    QueueItemPtr file;
    {
        WLock l(queueLock);
        file = fileQueue.findFile(download->getPath());
        // Its own file was removed and another queued at the same target since: nothing it wrote
        // belongs to that one, and the temporary name it used is that file's now.
        if (file && file->getToken() != download->getFileToken())
            return;
        if (file && file->isDownloaded()) {
            // Finishing the file took off the downloads of its sources only; one removed as a
            // source meanwhile would stay listed after this download is gone.
            userQueue.removeDownload(file, download->getConnectionToken());
            return;
        }
    }
    if (!file) {
        deleteOrphanedTempFile(*download);
        return;
    }

    if (!finished)
        handleFailedDownload(file, *download, noAccess, rotateQueue);
    else if (file->isSet(QueueItem::FLAG_FILE_LIST))
        handleFinishedList(file, *download);
    else if (download->getType() == Download::TYPE_TREE)
        handleFinishedTree(file, *download);
    else
        handleFinishedSegment(file, *download);
}

void QueueManager::deleteOrphanedTempFile(const Download& download) const {
    const bool fileTemp = download.getType() == Download::TYPE_FILE && writesToTempFile(download);
    const bool listTemp = download.getType() == Download::TYPE_FULL_LIST && !download.getTempTarget().empty();
    // A view's download writes straight to its target, which existed for the view only; the closed
    // view has mostly deleted it already, so a failure needs no retry.
    const bool viewFile = download.getType() == Download::TYPE_FILE && download.isSet(Download::FLAG_VIEW);
    if (fileTemp || listTemp) {
        File::deleteFileEx(download.getTempTarget(), 3);
    } else if (viewFile) {
        File::deleteFile(download.getPath());
    }
}

void QueueManager::handleFailedDownload(const QueueItemPtr& file, const Download& download, bool noAccess,
                                        bool rotateQueue) {
    if (download.getType() == Download::TYPE_FULL_LIST && !download.getTempTarget().empty())
        File::deleteFile(download.getTempTarget());

    std::vector<HintedUser> otherSources;
    {
        WLock l(queueLock);
        if (download.getType() != Download::TYPE_TREE && file->getDownloadedBytes() == 0 &&
            !hasOtherDownloads(*file, download)) {
            // Nothing to resume from: the next download picks a fresh temporary name.
            if (download.getType() == Download::TYPE_FILE)
                File::deleteFile(download.getTempTarget());
            file->setTempTarget(std::string());
        }
        if (download.getType() == Download::TYPE_FILE) {
            const int64_t blockSize = download.getTigerTree().getBlockSize();
            const int64_t kept = blockSize > 0 ? download.getPos() - download.getPos() % blockSize : 0;
            if (kept > 0)
                file->addFinishedSegment(Segment(download.getSegment().getStart(), kept));
            if (download.getStart() == 0 && download.getSegment().getOverlapped())
                releaseOverlappedOwner(*file, download);
        }
        // Trees too: one the peer keeps answering wrongly would otherwise be asked for first on
        // every connection, and none of the peer's other files would start.
        if (rotateQueue && file->getBundle())
            file->getBundle()->rotateUserFile(file, download.getUser());
        if (noAccess)
            file->blockSourceHub(download.getHintedUser());
        if (!file->isPausedPrio())
            file->getOnlineUsers(otherSources);
        userQueue.removeDownload(file, download.getConnectionToken());
    }

    for (const auto& user : otherSources) {
        if (user.user != download.getUser())
            ConnectionManager::getInstance()->getDownloadConnection(user, false);
    }
    fire(QueueManagerListener::ItemStatus(), file);
}

std::vector<std::string> QueueManager::finishFile(const QueueItemPtr& file, const std::string& connectionToken) {
    std::vector<std::string> otherTokens;
    for (const auto* running : file->getDownloads()) {
        if (running->getConnectionToken() != connectionToken)
            otherTokens.push_back(running->getConnectionToken());
    }
    file->setTimeFinished(std::time(nullptr));
    file->setStatus(QueueItem::STATUS_DOWNLOADED);
    userQueue.removeFile(file, true);
    // Taken off by its token too: a user removed as a source meanwhile is no longer among those
    // above, and the finished file would go on listing a download that is gone.
    userQueue.removeDownload(file, connectionToken);
    return otherTokens;
}

void QueueManager::handleFinishedSegment(const QueueItemPtr& file, Download& download) {
    auto segment = download.getSegment();
    segment.setOverlapped(false);
    BundlePtr bundle;
    std::vector<std::string> otherDownloads;
    {
        WLock l(queueLock);
        // Finished by another connection since this one was handed back, which moved its data.
        if (file->isDownloaded()) {
            userQueue.removeDownload(file, download.getConnectionToken());
            return;
        }
        bundle = file->getBundle();
        file->addFinishedSegment(segment);
        if (!file->segmentsDone()) {
            userQueue.removeDownload(file, download.getConnectionToken());
            l.unlock();
            fire(QueueManagerListener::ItemStatus(), file);
            return;
        }
        otherDownloads = finishFile(file, download.getConnectionToken());
        if (!bundle)
            fileQueue.remove(file);
    }
    for (const auto& token : otherDownloads)
        ConnectionManager::getInstance()->disconnect(token);

    if (bundle)
        removeBundleItem(file, true);
    if (writesToTempFile(download) && !removedWithItsData(file, download))
        renameDownloadedFile(download.getTempTarget(), file->getTarget(), file);
    logDownload(download);

    const auto lastSource = ClientManager::getInstance()->getNicksText(download.getHintedUser());
    {
        WLock l(queueLock);
        file->setLastSource(lastSource);
    }
    fire(QueueManagerListener::ItemFinished(), file, std::string(), download.getHintedUser(),
         download.getAverageSpeed());
    if (bundle)
        fire(QueueManagerListener::ItemStatus(), file);
    else
        fire(QueueManagerListener::ItemRemoved(), file, true);
}

bool QueueManager::removedWithItsData(const QueueItemPtr& file, const Download& download) const {
    bool queued = false;
    {
        RLock l(queueLock);
        queued = isQueued(file);
    }
    return !queued && !Util::fileExists(download.getTempTarget());
}

void QueueManager::handleFinishedList(const QueueItemPtr& file, const Download& download) {
    {
        WLock l(queueLock);
        file->addFinishedSegment(Segment(0, file->getSize()));
        if (download.isSet(Download::FLAG_XML_BZLIST))
            file->setFlag(QueueItem::FLAG_XML_BZLIST);
    }

    if (file->isSet(QueueItem::FLAG_CLIENT_VIEW)) {
        if (download.getType() == Download::TYPE_PARTIAL_LIST)
            fire(QueueManagerListener::PartialListFinished(), download.getHintedUser(), download.getListText(),
                 file->getTempTarget());
        else
            fire(QueueManagerListener::ItemFinished(), file, file->getTempTarget(), download.getHintedUser(),
                 download.getAverageSpeed());
    } else if (download.isSet(Download::FLAG_TTHLIST_RECEIVED)) {
        // Only the answer tells: a full list, or a peer without TTH lists, sends a file list.
        matchTTHList(download.getListText(), download.getHintedUser(), file->getFlags());
    } else if (auto* lists = DirectoryListingManager::getInstance()) {
        lists->processListHooked(file->getListName(), download.getListText(), download.getHintedUser(),
                                 download.getListDirectory(), file->getFlags());
    }

    logDownload(download);
    {
        WLock l(queueLock);
        if (file->isSet(QueueItem::FLAG_MATCH_QUEUE))
            bundleFileLists.left.erase(file->getTarget());
        userQueue.removeFile(file, true);
        fileQueue.remove(file);
    }
    fire(QueueManagerListener::ItemRemoved(), file, true);
}

void QueueManager::handleFinishedTree(const QueueItemPtr& file, const Download& download) {
    {
        WLock l(queueLock);
        userQueue.removeDownload(file, download.getConnectionToken());
    }
    HashManager::getInstance()->storeTree(download.getTigerTree());
    fire(QueueManagerListener::ItemStatus(), file);
}

void QueueManager::logDownload(const Download& download) const {
    if (download.isFileList() && !getBool(SettingsManager::LogFilelistTransfers))
        return;
    if (getBool(SettingsManager::SystemShowDownloads)) {
        LogManager::getInstance()->postMessage(formatText(text(ResourceManager::FinishedDownload), download.getPath()),
                                               LogMessage::SEV_INFO, text(ResourceManager::SettingsQueue));
    }
    if (getBool(SettingsManager::LogDownloads)) {
        ParameterMap params;
        download.getParams(params);
        LogManager::getInstance()->logToArea(LogManager::DOWNLOAD, params);
    }
}

// ---- Slow and bad sources ----

bool QueueManager::checkDropSlowSource(Download* download) {
    int onlineSources = 0;
    BundlePtr bundle;
    {
        RLock l(queueLock);
        auto file = fileQueue.findFile(download->getPath());
        bundle = file ? file->getBundle() : nullptr;
        if (!bundle)
            return false;
        onlineSources = bundle->countOnlineUsers();
    }

    const int fileSpeedLimit = getInt(SettingsManager::DisconnectFileSpeed);
    if (fileSpeedLimit != 0 && bundle->getSpeed() <= static_cast<int64_t>(fileSpeedLimit) * 1024)
        onlineSources = 0;
    if (onlineSources < 2)
        return false;

    download->setFlag(Download::FLAG_SLOW_USER);
    if (download->getAverageSpeed() < static_cast<int64_t>(getInt(SettingsManager::RemoveSpeed)) * 1024)
        return true;
    // Straight to its connection, which lives while the download runs: the download manager's
    // second tick calls this under its lock, which the connection manager takes under its own.
    download->getUserConnection().disconnect(true);
    return false;
}

void QueueManager::handleSlowDisconnect(const UserPtr& user, const std::string& target, const BundlePtr& bundle) {
    switch (getInt(SettingsManager::DLAutoDisconnectMode)) {
    case 0:
        removeFileSource(target, user, QueueItem::Source::FLAG_SLOW_SOURCE, true);
        break;
    case 1:
        removeBundleSource(bundle, user, QueueItem::Source::FLAG_SLOW_SOURCE);
        break;
    case 2:
        removeSourceFromQueue(user, QueueItem::Source::FLAG_SLOW_SOURCE,
                              [](const QueueItemPtr& file) { return file->getSources().size() < 2; });
        break;
    default:
        break;
    }
}

void QueueManager::removeItemSource(const QueueItemPtr& file, const UserPtr& user, Flags::MaskType reason,
                                    bool removeConn) {
    bool wasRunning = false;
    {
        WLock l(queueLock);
        auto* source = file->findSource(user);
        // A file listed before the lock may have left the queue since: its bundle no longer counts it
        // for the user, and taking it off again would take another file's place.
        if (!source || file->isDownloaded() || !isQueued(file))
            return;
        if (file->isSet(QueueItem::FLAG_FILE_LIST)) {
            source->setFlag(reason);
            l.unlock();
            removeFile(file, false);
            return;
        }
        if (reason == QueueItem::Source::FLAG_NO_TREE) {
            source->setFlag(reason);
            if (file->getSize() < NO_TREE_REMOVE_SIZE)
                return;
        }
        wasRunning = !file->getDownloads().empty();
        userQueue.removeFile(file, user, false, reason);
        file->removeSource(user, reason);
    }

    fire(QueueManagerListener::ItemSources(), file);
    if (const auto bundle = file->getBundle()) {
        bundle->setDirty();
        fire(QueueManagerListener::BundleSources(), bundle);
    }
    if (wasRunning && removeConn)
        DownloadManager::getInstance()->abortDownload(file->getTarget(), user);
}

void QueueManager::removeFileSource(const std::string& target, const UserPtr& user, Flags::MaskType reason,
                                    bool removeConn) {
    const auto file = findFile(target);
    if (!file)
        return;
    removeItemSource(file, user, reason, removeConn);
    fire(QueueManagerListener::SourceFilesUpdated(), user);
}

int QueueManager::removeSourceFromQueue(const UserPtr& user, Flags::MaskType reason, const FileExclusion& exclude) {
    QueueItemList files;
    {
        RLock l(queueLock);
        QueueItemList userFiles;
        userQueue.getUserFiles(user, userFiles);
        for (const auto& file : userFiles) {
            if (!exclude || !exclude(file))
                files.push_back(file);
        }
    }
    for (const auto& file : files)
        removeItemSource(file, user, reason, true);
    fire(QueueManagerListener::SourceFilesUpdated(), user);
    return static_cast<int>(files.size());
}

int QueueManager::removeBundleSource(uint32_t bundleToken, const UserPtr& user, Flags::MaskType reason) {
    const auto bundle = findBundle(bundleToken);
    return bundle ? removeBundleSource(bundle, user, reason) : 0;
}

int QueueManager::removeBundleSource(const BundlePtr& bundle, const UserPtr& user, Flags::MaskType reason) {
    if (!bundle)
        return 0;
    QueueItemList files;
    Bundle::FinishNotifyList peers;
    {
        RLock l(queueLock);
        bundle->getUserFiles(user, files);
        const auto& notified = bundle->getFinishNotifyUsers();
        std::copy_if(notified.begin(), notified.end(), std::back_inserter(peers),
                     [&user](const auto& peer) { return peer.first.user == user; });
    }
    // A partial-sharing peer would go on telling us of every file it gets.
    for (const auto& [peer, remoteToken] : peers)
        notifyPeerBundleFinished(peer, remoteToken);
    for (const auto& file : files)
        removeItemSource(file, user, reason, true);
    fire(QueueManagerListener::SourceFilesUpdated(), user);
    return static_cast<int>(files.size());
}

} // namespace vesk
