/*
 * Checks queued and finished files on disk against their stored hash trees and corrects the queue
 * to match. recheckBundle and recheckFiles force a pause, run recheckFileImpl on one file after
 * another, and then restore priority, automatic flag and status. recheckFileImpl reads the file,
 * rebuilds its finished segments from the matching blocks and lets applyRecheckResult complete it
 * or move it back to its temporary path. Finished files found damaged are collected and handed to
 * requeueFinishedFiles at the end. Reading and waiting happen without queueLock, so the code tests
 * again afterwards whether an item is still queued.
 */
#include "QueueManager.h"

#include "DirSFVReader.h"
#include "Exception.h"
#include "File.h"
#include "FileReader.h"
#include "HashManager.h"
#include "QueueLog.h"
#include "ResourceManager.h"
#include "Utf8.h"
#include "Util.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

namespace vesk {

namespace {

// Smaller files are cheaper to download again than to check.
constexpr int64_t MIN_RECHECK_SIZE = 64 * 1024;
// Lets the downloads of a forced pause stop before their files are read.
constexpr auto PAUSE_SETTLE_TIME = std::chrono::seconds(1);

std::string formatIntegrity(const std::string& finding, const std::string& target) {
    return formatText(text(ResourceManager::IntegrityCheck), finding, target);
}

// What reading the examined file gave.
struct RecheckRead {
    TigerTree tree;
    // Empty if no SFV entry was found for the file. The checksum is then not calculated and crc
    // keeps its start value, so crc means something only when this is set.
    std::optional<uint32_t> sfvCrc;
    uint32_t crc = 0;
};

// Hashes the data at path but looks for the SFV entry under target, because a temporary file may
// have another name. Tree and checksum come from a single pass, so a large file is read once.
RecheckRead readExaminedFile(const std::string& path, const std::string& target, int64_t blockSize) {
    RecheckRead read{TigerTree(blockSize), DirSFVReader(Util::getFilePath(target)).findCrc(
                                               Utf8::toLower(Util::getFileName(target))),
                     static_cast<uint32_t>(crc32(0L, Z_NULL, 0))};
    FileReader().read(path, [&read](const void* data, size_t size) {
        read.tree.update(data, size);
        if (read.sfvCrc)
            read.crc = static_cast<uint32_t>(crc32(read.crc, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
        return true;
    });
    // Root and leaves are read by the caller, so the tree has to be closed after the last block.
    read.tree.finalize();
    return read;
}

} // namespace

// Picks the file on disk to examine and tests whether checking it makes sense. True fills
// examinedPath and tth, false means there is nothing to check and needs no message, and an
// exception carries the reason that recheckFileImpl reports.
bool QueueManager::checkRecheckable(const QueueItemPtr& file, bool isBundleCheck, std::string& examinedPath,
                                    TTHValue& tth) {
    std::string tempTarget;
    {
        // Settling the path writes it, and readers of the shared side read it.
        WLock l(queueLock);
        tempTarget = file->resolveTempTarget();
    }
    RLock l(queueLock);
    // A file at its final place is preferred; the temporary one is examined only if the target
    // does not exist.
    examinedPath = Util::fileExists(file->getTarget()) ? file->getTarget() : tempTarget;
    const int64_t size = File::getSize(examinedPath);
    // No file on disk is normal for an item that has downloaded nothing, but an error once some
    // bytes count as downloaded.
    if (size == -1) {
        if (file->getDownloadedBytes() > 0)
            throw QueueException(text(ResourceManager::UnfinishedFileNotFound));
        return false;
    }
    // A bundle check passes over small files silently, while a check requested for single files
    // tells the user why nothing happened.
    if (size < MIN_RECHECK_SIZE) {
        if (isBundleCheck)
            return false;
        throw QueueException(text(ResourceManager::UnfinishedFileTooSmall));
    }
    // At the final place a different size is an error. A temporary file is set to the full size
    // instead, so that its blocks lie at the same positions as those of the stored tree.
    if (size != file->getSize()) {
        if (examinedPath == file->getTarget())
            throw QueueException(text(ResourceManager::SizeMismatch));
        File(examinedPath, File::WRITE, 0).setSize(file->getSize());
    }
    if (!file->getDownloads().empty())
        throw QueueException(text(ResourceManager::DownloadsRunning));
    tth = file->getTTH();
    return true;
}

// Compares the trees leaf by leaf and adds each matching block to the finished segments, which the
// caller has emptied before. Returns the bytes of blocks that had counted as finished but do not
// match; oldDone is the state from before the reset.
int64_t QueueManager::markRecheckedBlocks(const QueueItemPtr& file, const TigerTree& stored, const TigerTree& computed,
                                          const SegmentSet& oldDone) {
    const auto& storedLeaves = stored.getLeaves();
    const auto& computedLeaves = computed.getLeaves();
    const int64_t blockSize = stored.getBlockSize();
    int64_t corrupted = 0;
    int64_t position = 0;
    // Stops at the shorter leaf list so that neither is read past its end.
    for (size_t i = 0; i < std::min(storedLeaves.size(), computedLeaves.size()); ++i, position += blockSize) {
        // The last block may be shorter: with 64 KiB blocks and a file of 150 KiB, the third
        // starts at 128 KiB and is 22 KiB long.
        const int64_t length = std::min(blockSize, file->getSize() - position);
        if (storedLeaves[i] == computedLeaves[i]) {
            file->addFinishedSegment(Segment(position, length));
        } else if (std::any_of(oldDone.begin(), oldDone.end(), [&](const Segment& done) {
                       return done.getStart() <= position && done.getEnd() >= position + length;
                   })) {
            corrupted += blockSize;
        }
    }
    return corrupted;
}

// Checks one file and returns true only if it was already downloaded and proved damaged, so that
// the caller must queue it again. A skipped file, a good one and an error all give false. Damaged
// bytes are added to failedBytes, which runs on over several files.
bool QueueManager::recheckFileImpl(const std::string& path, bool isBundleCheck, int64_t& failedBytes) {
    QueueItemPtr file;
    {
        RLock l(queueLock);
        file = fileQueue.findFile(path);
    }
    if (!file || file->isFileList())
        return false;
    fire(QueueManagerListener::FileRecheckStarted(), path);

    try {
        std::string examinedPath;
        TTHValue tth;
        if (!checkRecheckable(file, isBundleCheck, examinedPath, tth))
            return false;

        // The start value does not matter once readTree has filled the tree. The loaded block size
        // is then used for the tree calculated from disk, as leaves can only be compared at equal
        // block sizes.
        TigerTree stored(1024);
        const bool hasTree = HashManager::getInstance()->readTree(tth, stored);
        {
            RLock l(queueLock);
            // Compares the pointer and not just the path, so a file removed and added again
            // meanwhile also ends the check. Tested before the missing tree is reported, as a
            // removed file needs no error.
            if (fileQueue.findFile(path) != file)
                return false;
            if (!hasTree)
                throw QueueException(text(ResourceManager::NoFullTree));
        }

        // Runs without queueLock: reading a large file takes long and would block the whole queue.
        const auto read = readExaminedFile(examinedPath, file->getTarget(), stored.getBlockSize());
        int64_t corrupted;
        bool covered;
        {
            WLock l(queueLock);
            if (fileQueue.findFile(path) != file)
                return false;
            // Cleared only once the file was read: a read error says nothing about the finished data.
            const SegmentSet oldDone = file->getDone();
            // The finished segments are rebuilt from the hashes alone. The old set had to be
            // copied first, because it decides which mismatches count as damage.
            file->resetDownloaded();
            corrupted = markRecheckedBlocks(file, stored, read.tree, oldDone);
            // True if the segments marked just now leave nothing to download.
            covered = file->segmentsDone();
        }

        // The whole file is judged by its root, independently of which blocks had been finished.
        const bool good = read.tree.getRoot() == tth;
        if (corrupted > 0) {
            failedBytes += corrupted;
            logQueueMessage(formatIntegrity(formatText(text(ResourceManager::FileCorruptionFound),
                                                       Util::formatBytes(corrupted)),
                                            file->getTarget()),
                            LogMessage::SEV_WARNING);
        } else if (good && read.sfvCrc && *read.sfvCrc != read.crc) {
            logQueueMessage(file->getTarget() + ": " + text(ResourceManager::ErrorHashingCrc32), LogMessage::SEV_ERROR);
        }
        return applyRecheckResult(file, examinedPath, good, covered);
    } catch (const Exception& e) {
        // Errors from the preliminary tests and from reading end here. The result is false, so the
        // file is not queued again because of them.
        fire(QueueManagerListener::FileRecheckFailed(), file, e.getError());
        logQueueMessage(formatIntegrity(e.getError(), file->getTarget()), LogMessage::SEV_ERROR);
        return false;
    }
}

// Acts on the verdict in three ways: a good file not yet downloaded is completed, a damaged one at
// its final place is moved back to its temporary path, and in other cases listeners are only told
// that the check is done. True asks the caller to queue a downloaded file again.
bool QueueManager::applyRecheckResult(const QueueItemPtr& file, const std::string& examinedPath, bool good,
                                      bool covered) {
    const std::string& target = file->getTarget();
    const bool downloaded = file->isDownloaded();
    if (good && !downloaded) {
        file->setTimeFinished(std::time(nullptr));
        setFileStatus(file, QueueItem::STATUS_DOWNLOADED);
        {
            WLock l(queueLock);
            userQueue.removeFile(file, true);
        }
        removeBundleItem(file, true);
        // Data already at the target needs no move and is complete at once. Data in the temporary
        // file goes through the same renaming as a download.
        if (examinedPath == target) {
            setFileStatus(file, QueueItem::STATUS_COMPLETED);
            // No download ended here, so nothing else tells the bundle that its last file is done.
            BundlePtr bundle;
            {
                RLock l(queueLock);
                bundle = file->getBundle();
            }
            if (bundle)
                taskQueue.addTask([this, bundle] { checkBundleFinished(bundle); });
        } else {
            renameDownloadedFile(examinedPath, target, file);
        }
        return false;
    }
    // Further downloading works on the temporary file, so damaged data has to leave the target. If
    // the segments already cover the file there is nothing left to fetch, and it stays.
    if (!good && !covered && (downloaded || examinedPath == target)) {
        std::string tempTarget;
        {
            WLock l(queueLock);
            tempTarget = file->resolveTempTarget();
        }
        try {
            File::renameFile(target, tempTarget);
        } catch (const FileException& e) {
            logQueueMessage(formatText(text(ResourceManager::UnableToRename), target, e.getError()),
                            LogMessage::SEV_ERROR);
            // The good blocks stay behind at the target; counted as done, the download would leave
            // them out of the temporary file and so out of the finished one.
            WLock l(queueLock);
            file->resetDownloaded();
        }
        // The file still counts as finished here. The callers collect it and pass it to
        // requeueFinishedFiles after their last check.
        if (downloaded)
            return true;
    }
    fire(QueueManagerListener::FileRecheckDone(), target);
    fire(QueueManagerListener::ItemStatus(), file);
    return false;
}

// Checks all files of a bundle under a forced pause. It blocks the calling thread while it waits
// and reads.
void QueueManager::recheckBundle(uint32_t bundleToken) {
    BundlePtr bundle;
    QueueItemList files;
    std::vector<std::string> tempTargets;
    {
        RLock l(queueLock);
        bundle = bundleQueue.findBundle(bundleToken);
        if (!bundle)
            return;
        // Copied, because a check can move a file from the queued to the finished list while the
        // loop below is still running.
        files = bundle->getQueuedFiles();
        files.insert(files.end(), bundle->getFinishedFiles().begin(), bundle->getFinishedFiles().end());
        // The temporary paths are copied under the lock, as resolveTempTarget writes them. The
        // sizes can then be read from disk without holding it.
        for (const auto& file : files)
            tempTargets.push_back(file->getTempTarget());
    }
    int64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& target = files[i]->getTarget();
        // A file missing on disk reports -1 and counts as zero, so it does not lower the total.
        total += std::max<int64_t>(File::getSize(Util::fileExists(target) ? target : tempTargets[i]), 0);
    }
    logQueueMessage(formatText(text(ResourceManager::IntegrityCheckStartBundle), bundle->getName(),
                               Util::formatBytes(total)));

    // Saved before the pause overwrites them, to be put back after the check.
    const auto priority = bundle->getPriority();
    const bool autoPriority = bundle->getAutoPriority();
    const auto status = bundle->getStatus();
    // Paused without the automatic flag, which would set a priority during the check.
    setBundlePriority(bundle, Priority::PAUSED_FORCE, false, 0);
    std::this_thread::sleep_for(PAUSE_SETTLE_TIME);
    // Set only after the pause, because changeBundlePriority ignores a bundle with this status.
    // For the same reason the old status must be back before the priority is restored.
    setBundleStatusIfChanged(bundle, Bundle::STATUS_RECHECK);

    int64_t failed = 0;
    QueueItemList damaged;
    for (const auto& file : files) {
        // The second argument makes files below the minimum size pass silently. One failing file
        // does not stop the others, as errors are reported inside the call.
        if (recheckFileImpl(file->getTarget(), true, failed))
            damaged.push_back(file);
    }
    logQueueMessage(formatText(text(ResourceManager::IntegrityCheckFinishedBundle), bundle->getName(),
                               Util::formatBytes(failed)));
    {
        WLock l(queueLock);
        // A check that found the last files complete has finished the bundle meanwhile.
        if (bundle->getStatus() == Bundle::STATUS_RECHECK)
            bundle->setStatus(status);
    }
    // Comes before the test for a finished bundle, since putting damaged files back changes what
    // the bundle still has to download.
    requeueFinishedFiles(damaged);
    bool queued;
    bool finished = false;
    QueueItemList finishedAlone;
    {
        WLock l(queueLock);
        queued = bundleQueue.findBundle(bundleToken) == bundle;
        // A bundle the check finished takes no priority any more, and would stay paused for good.
        finished = queued && bundle->isDownloaded();
        if (finished) {
            // Set directly in the queue, because setBundlePriority turns away a downloaded bundle.
            // The events and the dirty mark it would have given follow below.
            userQueue.setBundlePriority(bundle, priority);
            bundle->setAutoPriority(autoPriority);
            if (bundle->isFileBundle())
                finishedAlone = bundle->getFinishedFiles();
            // Empty unless this is a single-file bundle, whose file has to carry the same priority
            // and flag.
            for (const auto& file : finishedAlone) {
                file->setPriority(priority);
                file->setAutoPriority(autoPriority);
            }
        } else if (queued) {
            // The user's automatic flag comes back with the priority, which then keeps it.
            bundle->setAutoPriority(autoPriority);
        }
    }
    if (finished) {
        for (const auto& file : finishedAlone)
            fire(QueueManagerListener::ItemPriority(), file);
        fire(QueueManagerListener::BundlePriority(), bundle);
        bundle->setDirty();
        return;
    }
    // A removed bundle set to a priority would come back into the user and search queues.
    if (queued)
        setBundlePriority(bundle, priority, true, 0);
}

// Checks the files one by one, each with its own pause, and restores its priority before the next
// begins. Only damaged finished files wait until the end.
void QueueManager::recheckFiles(const QueueItemList& files) {
    logQueueMessage(formatText(text(ResourceManager::IntegrityCheckStartFiles), files.size()));
    int64_t failed = 0;
    QueueItemList damaged;
    for (const auto& file : files) {
        bool running;
        {
            RLock l(queueLock);
            if (!isQueued(file))
                continue;
            // Noted before the pause stops the downloads. The waiting time is spent only if there
            // was a download that has to end.
            running = !file->getDownloads().empty();
        }
        const auto priority = file->getPriority();
        const bool autoPriority = file->getAutoPriority();
        // For the file of a single-file bundle this pauses the bundle, which is why both flags are
        // put back below.
        setFilePriority(file, Priority::PAUSED_FORCE, false);
        if (running)
            std::this_thread::sleep_for(PAUSE_SETTLE_TIME);
        if (recheckFileImpl(file->getTarget(), false, failed))
            damaged.push_back(file);
        bool queued;
        bool finished = false;
        BundlePtr bundle;
        bool bundleFinished = false;
        {
            WLock l(queueLock);
            queued = isQueued(file);
            // A file, or a single-file bundle, the check finished takes no priority any more.
            finished = queued && file->isDownloaded();
            bundle = file->getBundle();
            if (finished) {
                // Set on the file directly, because changeFilePriority leaves a downloaded file
                // unchanged.
                file->setPriority(priority);
                file->setAutoPriority(autoPriority);
                bundleFinished = bundle && bundle->isFileBundle() && bundle->isDownloaded();
                if (bundleFinished) {
                    userQueue.setBundlePriority(bundle, priority);
                    bundle->setAutoPriority(autoPriority);
                }
            } else if (queued) {
                // The user's automatic flag comes back with the priority, which then keeps it; a
                // single-file bundle holds it for its file.
                file->setAutoPriority(autoPriority);
                if (bundle && bundle->isFileBundle())
                    bundle->setAutoPriority(autoPriority);
            }
        }
        if (finished) {
            fire(QueueManagerListener::ItemPriority(), file);
            if (bundleFinished)
                fire(QueueManagerListener::BundlePriority(), bundle);
            if (bundle)
                bundle->setDirty();
            continue;
        }
        // A removed file set to a priority would come back into the user queues of its sources.
        if (!queued)
            continue;
        // The bundle is addressed directly here: going through setFilePriority would pass the
        // change on without keeping the automatic flag just restored.
        if (bundle && bundle->isFileBundle())
            setBundlePriority(bundle, priority, true, 0);
        else
            setFilePriority(file, priority, true);
    }
    requeueFinishedFiles(damaged);
    logQueueMessage(formatText(text(ResourceManager::IntegrityCheckFinishedFiles), Util::formatBytes(failed)));
}

// Returns damaged finished files to the download queue. The changes to all files and bundles
// happen under one write lock, and listeners hear of them after it is released.
void QueueManager::requeueFinishedFiles(const QueueItemList& files) {
    std::vector<BundlePtr> bundles;
    QueueItemList dropped;
    {
        WLock l(queueLock);
        for (const auto& file : files) {
            const auto bundle = file->getBundle();
            // Removed while it was checked, alone or with its bundle.
            if (!bundle || !isQueued(file))
                continue;
            // The file leaves the bundle while it still has its finished state. Status, bundle and
            // finish time are then reset before it is added again as a queued file and offered to
            // its sources.
            bundleQueue.removeBundleItem(file, false);
            file->setStatus(QueueItem::STATUS_QUEUED);
            file->setBundle(nullptr);
            file->setTimeFinished(0);
            bundleQueue.addBundleItem(file, bundle);
            userQueue.addFile(file);
            // Several files may share a bundle, which is still to be added again and announced
            // only once.
            if (std::find(bundles.begin(), bundles.end(), bundle) == bundles.end())
                bundles.push_back(bundle);
        }
        // Runs after all files are back in place, so each bundle is handled with its full set.
        // Files that readdBundle puts into dropped are announced after the lock.
        for (const auto& bundle : bundles)
            readdBundle(bundle, dropped);
    }
    announceDroppedFiles(dropped);
    for (const auto& bundle : bundles)
        fire(QueueManagerListener::BundleStatus(), bundle);
}

} // namespace vesk
