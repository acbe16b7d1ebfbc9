/*
 * Runs a low-priority worker thread that takes files from an ordered queue, reads each one once to
 * build its Tiger tree and, where an SFV entry exists, its CRC32, and hands good results to the
 * manager. The queue, the device counts and the current-file fields are shared with other threads
 * under the manager's hasherLock; the methods that queue, remove or query take no lock themselves,
 * so their caller must hold it. Every semaphore wake-up drives one cycle of run: take a file, hash
 * it without the lock, then let endCycle settle the books. Events and log messages are collected
 * as closures under the lock and run after its release.
 */
#include "Hasher.h"

#include "File.h"
#include "HashManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "Utf8.h"
#include "TimerManager.h"
#include "Util.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace vesk {

namespace {

std::string formatSpeed(int64_t bytes, int64_t milliseconds) {
    // For example, 3000000 bytes in 1500 ms give 2000000 bytes per second. A duration of 0 gives a
    // speed of 0 instead of a division by zero.
    return Util::formatBytes(milliseconds > 0 ? bytes * 1000 / milliseconds : 0) + "/s";
}

std::string formatHashTime(int64_t milliseconds) {
    return Util::formatDuration(static_cast<uint64_t>(milliseconds / 1000), true, false);
}

// A plain prefix test: the directory needs its trailing separator, and is not inside itself. An
// empty directory contains every non-empty path, so endCycle closes no directory while initialDir
// is unset.
bool isInsideDirectory(const std::string& directory, const std::string& path) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0;
}

} // namespace

Hasher::Hasher(HashManager& manager, bool paused, int hasherId)
    : manager(manager), hasherId(hasherId), paused(paused) {
    start();
}

bool Hasher::QueueOrder::operator()(const std::string& a, const std::string& b) const {
    return Util::comparePathsDirFirst(a, b) < 0;
}

bool Hasher::enqueueFile(const std::string& path, int64_t size, int64_t deviceId) {
    const auto queued = queue.size();
    // The end is the likely place: a directory is usually queued in its own order.
    queue.emplace_hint(queue.end(), WorkItem{path, size, deviceId});
    // An unchanged size means that the path was queued already. The old entry then keeps its size
    // and device, and neither the counters nor the semaphore may move.
    if (queue.size() == queued) {
        return false;
    }

    devices[deviceId]++;
    dryReported = false;
    bytesLeft += size;
    bytesAdded += size;
    ++filesAdded;
    // One signal per added file, so that run gets at least one cycle for each.
    semaphore.signal();
    return true;
}

bool Hasher::hasQueuedFile(const std::string& path) const {
    return queue.find(path) != queue.end();
}

// Tells whether the file in work will still yield a result for this size. hashFile replaces the
// queued size with that of the opened file, and sets -1 after a failure, which no real size
// matches.
bool Hasher::isHashing(const std::string& path, int64_t size) const {
    // A stop abandons the file: queued again, it is hashed anew.
    return !stopping && !currentFile.empty() && currentFile == path && currentSize == size;
}

// A negative time means that the file has not been opened yet, so hashFile will still see whatever
// is on disk by then.
bool Hasher::isUnchangedSinceOpened(int64_t modified) const {
    return currentModified < 0 || currentModified == modified;
}

bool Hasher::hasDevice(int64_t deviceId) const {
    return devices.count(deviceId) != 0;
}

bool Hasher::hasDevices() const {
    return !devices.empty();
}

// Apart from curFile, which is overwritten, the figures are added to what the caller passes in, so
// one set of variables can sum several hashers. The file in work has left the queue and is counted
// through running.
void Hasher::collectStats(std::string& curFile, int64_t& bytesLeftTotal, int& filesLeft, int64_t& speed,
                          int& filesAddedTotal, int64_t& bytesAddedTotal) const {
    curFile = currentFile;
    filesLeft += static_cast<int>(queue.size()) + (running ? 1 : 0);
    if (running) {
        speed += lastSpeed;
    }
    bytesLeftTotal += bytesLeft;
    filesAddedTotal += static_cast<int>(filesAdded);
    bytesAddedTotal += bytesAdded;
}

// Takes effect between files: run tests the flag after a wake-up, so a file being read is finished
// first.
bool Hasher::pause() {
    paused = true;
    return true;
}

void Hasher::resume() {
    {
        // The flag changes under the mutex so that a waiter cannot test it, miss the notification
        // and then sleep on.
        std::lock_guard<std::mutex> l(pauseMutex);
        paused = false;
    }
    pauseCondition.notify_all();
}

void Hasher::waitWhilePaused() {
    std::unique_lock<std::mutex> l(pauseMutex);
    // A pause asked for after the shut-down began would never be taken back.
    pauseCondition.wait(l, [this] { return !paused || shuttingDown; });
}

// Needs no signal. A read in progress sees the flag at its next block; an idle thread keeps it
// until its next wake-up, where run clears it before taking a file.
void Hasher::stop() {
    clearQueue();
    stopping = true;
}

void Hasher::shutdown() {
    // Must be set before stopping: run tests stopping first, and would otherwise take this for an
    // ordinary stop, clear the flag and carry on.
    shuttingDown = true;
    clearQueue();
    stopping = true;
    if (paused) {
        resume();
    }
    // Wakes a thread that is idle on the semaphore. The thread then deletes the hasher in
    // endThread, so the caller must not use it after giving up the hasherLock.
    semaphore.signal();
}

void Hasher::removeQueuedUnder(const std::string& baseDir) {
    // Only what lies inside the directory: "/data/a/" must not take "/data/ab/...".
    const auto directory = Util::ensureTrailingSlash(baseDir);
    // The file in work is no longer in the queue, so it is finished even when it lies under the
    // directory.
    for (auto i = queue.begin(); i != queue.end();) {
        if (isInsideDirectory(directory, i->path)) {
            bytesLeft -= i->size;
            releaseDevice(i->deviceId);
            i = queue.erase(i);
        } else {
            ++i;
        }
    }
}

void Hasher::clearQueue() {
    queue.clear();
    devices.clear();
    resetStats();
}

void Hasher::addToTotals(int64_t hashTime, int64_t sizeHashed, bool fileHashed) {
    // Other threads reset the totals under the hasher lock.
    WLock l(manager.hasherLock);
    // Reset by the stop: the totals are those of the work queued since.
    if (stopping) {
        return;
    }
    totalHashTime += hashTime;
    totalSizeHashed += sizeHashed;
    if (fileHashed) {
        ++totalFilesHashed;
    }
}

// Leaves the directory figures alone: they belong to the worker thread, which updates them without
// the lock and clears them in resetDirectoryRun.
void Hasher::resetStats() {
    bytesLeft = 0;
    bytesAdded = 0;
    filesAdded = 0;
    totalSizeHashed = 0;
    totalHashTime = 0;
    totalDirsHashed = 0;
    totalFilesHashed = 0;
    lastSpeed = 0;
}

// The count covers queued files and the one in work, as endCycle releases it after hashing. With
// two files on a device it goes from 2 to 1, and then the entry is erased so that hasDevice turns
// false. The entry may be gone already when a stop has cleared the map.
void Hasher::releaseDevice(int64_t deviceId) {
    auto i = devices.find(deviceId);
    if (i != devices.end() && --i->second == 0) {
        devices.erase(i);
    }
}

void Hasher::addBytesLeft(int64_t difference) noexcept {
    bytesLeft += difference;
}

void Hasher::subtractBytesLeftWhilePositive(int64_t bytes) noexcept {
    auto current = bytesLeft.load();
    // A failed exchange reloads current, so if another thread resets the counter to 0 in between,
    // the loop ends without subtracting.
    while (current > 0 && !bytesLeft.compare_exchange_weak(current, current - bytes)) {
    }
}

void Hasher::logMessage(const std::string& message, bool isError) {
    manager.logHasherMessage(message, hasherId, isError, true);
}

void Hasher::endThread() {
    {
        // Unregistering comes before the deletion, so that nobody can find the hasher through the
        // manager once it is gone.
        WLock l(manager.hasherLock);
        manager.unregisterHasher(this);
    }
    delete this;
}

int Hasher::run() {
    Thread::setCurrentThreadPriority(Thread::LOW);

    std::string path;
    for (;;) {
        semaphore.wait();
        // The wake-up already consumed is not lost: after the pause the same cycle goes on to take
        // its file. The flush comes first because a paused hasher no longer asks whether one is
        // due.
        if (paused) {
            running = false;
            manager.flushHashResults(hasherId);
            waitWhilePaused();
        }
        // Tested after the pause, because a shutdown may be what ended it.
        if (stopping) {
            if (shuttingDown) {
                endThread();
                return 0;
            }
            stopping = false;
            // The stopped run is not reported, and what is queued after the stop starts a run of its own.
            resetDirectoryRun();
        }

        bool failed = true;
        bool stored = false;
        HashedFile info(TTHValue(), 0, -1);
        std::optional<WorkItem> item;
        bool directoryChanged = false;
        {
            WLock l(manager.hasherLock);
            if (queue.empty()) {
                path.clear();
            } else {
                // An empty initialDir forces a reload even for the same directory, since the SFV
                // data was cleared when the queue last ran dry.
                directoryChanged = initialDir.empty() ||
                                   Util::getFilePath(path) != Util::getFilePath(queue.begin()->path);
                // From here the queue no longer knows the file; the current-file fields, set under
                // the same lock, let isHashing answer for it.
                item = std::move(queue.extract(queue.begin()).value());
                path = item->path;
                currentFile = path;
                currentSize = item->size;
                currentModified = -1;
            }
        }

        if (item) {
            running = true;
            const auto directory = Util::getFilePath(path);
            if (initialDir.empty()) {
                initialDir = directory;
            }
            if (directoryChanged) {
                sfvReader.loadPath(directory);
            }
            stored = hashFile(*item, failed, info);
        } else {
            running = false;
        }

        // True means that endCycle has deleted this object, so run must return without touching a
        // member.
        if (endCycle(item.has_value(), failed, stored, item ? item->deviceId : -1, path, info)) {
            return 0;
        }
    }
}

void Hasher::throttle(size_t blockLength, uint64_t& lastRead) const {
    const int maxSpeed = SettingsManager::getInstance()->getInt(SettingsManager::MaxHashSpeed);
    if (maxSpeed <= 0) {
        // Keeps up with the clock while there is no limit, so that a limit set in mid-file starts
        // from now.
        lastRead = TimerManager::getTick();
        return;
    }
    // The milliseconds this block may take at maxSpeed MiB per second: a block of 1048576 bytes at
    // 10 gives 100.
    const uint64_t minimumTime = blockLength * 1000 / (static_cast<uint64_t>(maxSpeed) * 1048576);
    const auto now = TimerManager::getTick();
    if (lastRead + minimumTime > now) {
        Thread::sleep(lastRead + minimumTime - now);
    }
    // Advances by the planned time, not to the present, so a block that came late shortens the
    // waits after it and the average holds.
    lastRead += minimumTime;
}

// Returns true only when the result went to the manager. The caller passes failed as true, and it
// turns false only after a complete read with no CRC mismatch and no stop.
bool Hasher::hashFile(const WorkItem& item, bool& failed, HashedFile& info) {
    const auto startTime = static_cast<int64_t>(TimerManager::getTick());
    // Until the file is open this is the queued size, so a failure to open it takes exactly that
    // amount off bytesLeft.
    int64_t sizeLeft = item.size;
    try {
        // Regular when queued, the path may have turned into a pipe or a device since.
        if (File::isSpecialFile(item.path)) {
            throw FileException("Not a regular file");
        }
        // Opened once for its size, its time and its content: small files cost little more.
        File file(item.path, File::READ, 0, File::BUFFER_SEQUENTIAL);
        int64_t size = 0;
        int64_t timestamp = 0;
        {
            // Under the lock a refresh queues with: a change it finds after this is queued again.
            WLock l(manager.hasherLock);
            size = file.getFileSize();
            timestamp = static_cast<int64_t>(file.getLastModifiedTime());
            currentSize = size;
            currentModified = timestamp;
        }
        // Corrects the total for a change since queueing: queued with 1000 bytes and opened with
        // 1500, it adds 500.
        addBytesLeft(size - item.size);
        sizeLeft = size;
        if (timestamp < 0) {
            throw FileException(text(ResourceManager::InvalidModificationDate));
        }

        TigerTree tree(TigerTree::getHashingBlockSize(size));
        uLong crc = crc32(0L, Z_NULL, 0);
        const auto expectedCrc = sfvReader.findCrc(Utf8::toLower(Util::getFileName(item.path)));

        uint64_t lastRead = TimerManager::getTick();
        reader.read(file, [&](const void* data, size_t length) {
            throttle(length, lastRead);
            tree.update(data, length);
            if (expectedCrc) {
                crc = crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(length));
            }

            // Bytes read past the size it was opened with are no queued file's.
            const auto counted = std::min(static_cast<int64_t>(length), std::max<int64_t>(sizeLeft, 0));
            // For a file opened at 100 bytes and read as two blocks of 64, counted is 64 and then
            // 36, while sizeLeft goes to 36 and then to -28.
            sizeLeft -= static_cast<int64_t>(length);
            const auto now = static_cast<int64_t>(TimerManager::getTick());
            // A stop has reset the figures: what is read after it is no file's queued since.
            if (!stopping) {
                subtractBytesLeftWhilePositive(counted);
            }
            if (now > startTime) {
                lastSpeed = (size - sizeLeft) * 1000 / (now - startTime);
            }
            // A large file must not hold back the results of the files before it.
            manager.requestFlushIfDue(static_cast<uint64_t>(now));
            return !stopping && HashManager::isWithinSize(tree, size);
        });
        // A stop leaves the tree short on purpose, so completeness is checked only without one.
        if (!stopping) {
            HashManager::checkWholeFileRead(tree, size);
        }
        tree.finalize();

        failed = (expectedCrc && *expectedCrc != static_cast<uint32_t>(crc)) || stopping;
        const auto hashTime = std::max<int64_t>(static_cast<int64_t>(TimerManager::getTick()) - startTime, 0);
        // Read again because a stop may arrive after failed was computed. Such a file is not
        // stored, and one that failed merely through a stop is not reported as a CRC error.
        const bool stopNow = stopping;

        // A failed file still costs its time but adds no bytes and no file to the totals.
        addToTotals(hashTime, failed ? 0 : size, !failed);
        dirHashTime += hashTime;
        if (!failed) {
            ++dirFilesHashed;
            dirSizeHashed += size;
            if (!stopNow) {
                const int64_t speed = hashTime > 0 ? size * 1000 / hashTime : 0;
                info = HashedFile(tree.getRoot(), timestamp, size);
                manager.storeHashResult(item.path, tree, speed, info, hasherId);
                return true;
            }
        } else if (!stopNow) {
            logMessage(text(ResourceManager::ErrorHashing) + item.path + ": " + text(ResourceManager::ErrorHashingCrc32),
                       true);
            manager.fire(HashManagerListener::FileFailed(), item.path, info);
        }
    } catch (const FileException& e) {
        failed = true;
        {
            // Done with it: a refresh that finds the file from now on, maybe written anew, queues it again.
            WLock l(manager.hasherLock);
            currentSize = -1;
        }
        // A file that grew has been counted off already.
        subtractBytesLeftWhilePositive(std::max<int64_t>(sizeLeft, 0));
        logMessage(text(ResourceManager::ErrorHashing) + " " + item.path + ": " + e.getError(), true);
        manager.fire(HashManagerListener::FileFailed(), item.path, info);
    }
    return false;
}

// Settles the cycle in a fixed order: counts and reports under the lock, then the flush, the
// collected tasks and FileHashed without it. Returns true when the hasher has deleted itself.
bool Hasher::endCycle(bool hadFile, bool failed, bool stored, int64_t deviceId, const std::string& path,
                      const HashedFile& info) {
    Deferred deferred;
    bool queueRanDry = false;
    bool reportedDry = false;
    {
        WLock l(manager.hasherLock);
        if (hadFile) {
            releaseDevice(deviceId);
        }

        if (!queue.empty()) {
            // A run abandoned by a stop goes unreported, and counts in none of the runs queued since.
            if (!stopping && !isInsideDirectory(initialDir, queue.begin()->path)) {
                // Subdirectories belong to the run: one begun in "/data/a/" goes on with
                // "/data/a/b/x" and ends at "/data/c/y".
                finishDirectory(failed, deferred);
            }
        } else {
            queueRanDry = true;
            running = false;
            // Files dropped by a stop or a removal leave their wake-ups behind: those cycles find
            // nothing that was not reported already.
            if (hadFile || !dryReported) {
                reportedDry = true;
                reportQueueRanDry(hadFile, failed, deferred);
            }
        }
        currentFile.clear();
    }

    if (reportedDry) {
        manager.flushHashResults(hasherId);
    }
    // Listeners and the log are reached without the hasher lock, so they may ask for statistics.
    for (const auto& task : deferred) {
        task();
    }
    if (stored) {
        manager.fire(HashManagerListener::FileHashed(), path, info);
    }

    // Hasher 0 stays and waits for more work; the others end once their queue is dry.
    if (hasherId == 0 || !queueRanDry) {
        return false;
    }
    {
        WLock l(manager.hasherLock);
        // The lock was free while the tasks ran, so files may have been queued since. Testing and
        // unregistering under one lock keeps a file from landing in a hasher that is about to go.
        if (!queue.empty()) {
            return false;
        }
        manager.unregisterHasher(this);
    }
    delete this;
    return true;
}

void Hasher::reportQueueRanDry(bool hadFile, bool failed, Deferred& deferred) {
    dryReported = true;
    // The totals are captured by value, as resetStats clears them below before the task runs.
    deferred.emplace_back([this, dirs = totalDirsHashed, files = totalFilesHashed, bytes = totalSizeHashed,
                           time = totalHashTime] {
        manager.fire(HashManagerListener::HasherFinished(), dirs, files, bytes, time, hasherId);
    });

    if (totalSizeHashed > 0) {
        // Read before finishDirectory raises the count: a run of one directory sees 0 and gets no
        // separate total, while a second directory sees 1 and does.
        const bool reportTotal = totalDirsHashed != 0;
        finishDirectory(failed, deferred);
        if (reportTotal) {
            deferred.emplace_back([this, message = formatText(text(ResourceManager::HashingFinishedTotal),
                                                              totalFilesHashed, Util::formatBytes(totalSizeHashed),
                                                              totalDirsHashed, formatHashTime(totalHashTime),
                                                              formatSpeed(totalSizeHashed, totalHashTime))] {
                logMessage(message, false);
            });
        }
    } else {
        if (hadFile) {
            deferred.emplace_back([this] { logMessage(text(ResourceManager::HashingFinished), false); });
        }
        // A run of empty files or a stopped one goes unreported; it must not count in the next.
        resetDirectoryRun();
    }

    resetStats();
    sfvReader.clear();
}

void Hasher::finishDirectory(bool failed, Deferred& deferred) {
    // With a setting other than 1, directories that end while files are still queued are counted
    // but not reported.
    const bool reportSkipped = SettingsManager::getInstance()->getInt(SettingsManager::HashersPerVolume) != 1 &&
                               !queue.empty();
    if (!reportSkipped && (dirFilesHashed > 1 || !failed)) {
        std::string message;
        // With a count of 1, the test above implies that the last file succeeded, so currentFile
        // names it. endCycle must therefore clear currentFile only after this call.
        if (dirFilesHashed == 1) {
            message = formatText(text(ResourceManager::HashingFinishedFile), currentFile, Util::formatBytes(dirSizeHashed),
                                 formatHashTime(dirHashTime), formatSpeed(dirSizeHashed, dirHashTime));
        } else {
            message = formatText(text(ResourceManager::HashingFinishedDir), Util::getFilePath(initialDir),
                                 dirFilesHashed, Util::formatBytes(dirSizeHashed), formatHashTime(dirHashTime),
                                 formatSpeed(dirSizeHashed, dirHashTime));
        }
        // Copies are captured because resetDirectoryRun wipes the figures before the task runs.
        deferred.emplace_back([this, dir = initialDir, files = dirFilesHashed, bytes = dirSizeHashed,
                               time = dirHashTime, message] {
            manager.fire(HashManagerListener::DirectoryHashed(), dir, files, bytes, time, hasherId);
            logMessage(message, false);
        });
    }

    ++totalDirsHashed;
    resetDirectoryRun();
}

void Hasher::resetDirectoryRun() {
    dirSizeHashed = 0;
    dirHashTime = 0;
    dirFilesHashed = 0;
    // Empty marks that no run is open: the next file's directory becomes the new base.
    initialDir.clear();
}

} // namespace vesk
