/*
 * Spreads files waiting to be hashed over a changing set of Hasher threads and keeps their results
 * in the HashStore. A file enters through queueFileForHashing, chooseHasher picks or creates a
 * thread for it, and the finished tree comes back through storeHashResult, which stores it and
 * asks for a flush when one is due. The list of hashers is guarded by hasherLock and the nested
 * pause count by pauseMutex, which is taken first where both are needed. Shutting down refuses new
 * files, waits for the list of hashers to empty and then flushes what is pending.
 */
#include "HashManager.h"

#include "File.h"
#include "FileReader.h"
#include "Hasher.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "StartupLoader.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <optional>

namespace vesk {

namespace {

// Both limits are compared with a strict "greater than" in chooseHasher: a file of exactly 10 MiB
// does not count as large.
constexpr int64_t largeFileSize = 10 * 1024 * 1024;
constexpr int64_t busyHasherBytes = 200 * 1024 * 1024;
constexpr uint64_t shutdownPollMs = 50;

int settingInt(SettingsManager::IntSetting key) {
    return SettingsManager::getInstance()->getInt(key);
}

void logHashing(const std::string& message, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(message, severity, text(ResourceManager::Hashing));
}

// "/a/b/c/d.bin" is shown as ".../c/d.bin".
std::string shortenedPath(const std::string& path) {
    const auto last = path.rfind('/');
    // A slash at position 0 has nothing before it, and last - 1 would wrap round to npos and
    // search the whole path again.
    if (last == std::string::npos || last == 0) {
        return path;
    }
    const auto previous = path.rfind('/', last - 1);
    if (previous == std::string::npos) {
        return path;
    }
    return "..." + path.substr(previous);
}

} // namespace

HashManager::HashManager() : HashManager(Util::getPath(Util::UserConfig)) {}

HashManager::HashManager(const std::string& databaseDirectory) : store(databaseDirectory), optimizer(*this) {}

HashManager::~HashManager() {
    // Hashers call back into the manager; none may outlive it.
    bool hashersLeft = false;
    {
        // The lock is released before shutdownHashing, which takes it exclusively.
        RLock l(hasherLock);
        hashersLeft = !hashers.empty();
    }
    if (hashersLeft) {
        shutdownHashing();
    }
    // A maintenance run works on the store, so its thread must end before the databases close.
    optimizer.join();
    store.closeDatabases();
}

// Registers the first hasher, with id 0 and not paused, before the store loads. Until then
// queueFileForHashing refuses every file, because the list is empty.
void HashManager::startHashing(StartupLoader& loader) {
    {
        WLock l(hasherLock);
        hashers.push_back(new Hasher(*this, false, 0));
    }
    store.load(loader);
}

void HashManager::shutdownHashing(const ShutdownProgressFunction&) {
    // Set before the hashers are told to stop, so that queueFileForHashing turns away new files
    // while they wind down.
    shuttingDown = true;
    {
        WLock l(hasherLock);
        for (auto* hasher : hashers) {
            hasher->shutdown();
        }
    }
    // The list shrinks through unregisterHasher. The shared lock is dropped before each sleep, so
    // that a hasher can be taken off the list between two looks.
    for (;;) {
        {
            RLock l(hasherLock);
            if (hashers.empty()) {
                break;
            }
        }
        Thread::sleep(shutdownPollMs);
    }
    // With no hasher left, nothing more is added by them, so this flush takes in their last
    // results.
    flushHashResults(0);
}

// Starts a hasher under the lowest free id: with 0, 1 and 3 running, the new one gets 2. The
// caller must hold hasherLock exclusively, as the list grows here. If starting the thread throws,
// the list is still unchanged.
Hasher* HashManager::createHasher() {
    int id = 0;
    while (std::any_of(hashers.begin(), hashers.end(), [id](const Hasher* h) { return h->getHasherId() == id; })) {
        ++id;
    }
    // A hasher created during a pause starts paused, since pauseHashers only reaches those already
    // in the list.
    auto* hasher = new Hasher(*this, pauseCount > 0, id);
    hashers.push_back(hasher);
    logHashing(formatText(text(ResourceManager::HasherXCreated), id), LogMessage::SEV_INFO);
    return hasher;
}

Hasher* HashManager::createHasherOr(Hasher* running) {
    // A further hasher only shares out the work: without a thread for it, the file waits on one that runs.
    try {
        return createHasher();
    } catch (const ThreadException& e) {
        logHashing(e.getError(), LogMessage::SEV_ERROR);
        return running;
    }
}

// Compares the bytes each hasher has left. The candidates must not be empty, because the result of
// min_element is dereferenced unchecked.
Hasher* HashManager::leastBusy(const std::vector<Hasher*>& candidates) const {
    // The first one among equals.
    return *std::min_element(candidates.begin(), candidates.end(), [](const Hasher* a, const Hasher* b) {
        int64_t aLeft = 0, bLeft = 0, ignoredSpeed = 0, ignoredBytesAdded = 0;
        int ignoredFiles = 0, ignoredFilesAdded = 0;
        std::string ignoredFile;
        a->collectStats(ignoredFile, aLeft, ignoredFiles, ignoredSpeed, ignoredFilesAdded, ignoredBytesAdded);
        b->collectStats(ignoredFile, bLeft, ignoredFiles, ignoredSpeed, ignoredFilesAdded, ignoredBytesAdded);
        return aLeft < bLeft;
    });
}

// Picks the hasher for a file, preferring those that already work on its device, and may start a
// new one. Null means that the file is already queued there. The caller holds hasherLock
// exclusively, and the list must not be empty.
Hasher* HashManager::chooseHasher(int64_t deviceId, const std::string& path, int64_t size) {
    // A lone hasher without any device takes the file whatever the settings say, so the first file
    // does not start a second thread.
    if (hashers.size() == 1 && !hashers.front()->hasDevices()) {
        return hashers.front();
    }

    const int maxHashers = settingInt(SettingsManager::MaxHashingThreads);
    const bool mayCreate = static_cast<int>(hashers.size()) < maxHashers;
    const int hashersPerVolume = settingInt(SettingsManager::HashersPerVolume);

    std::vector<Hasher*> sameDevice;
    std::copy_if(hashers.begin(), hashers.end(), std::back_inserter(sameDevice),
                 [deviceId](const Hasher* h) { return h->hasDevice(deviceId); });

    // With one hasher per volume, files of a device stay with the hasher that has it, however long
    // its queue is.
    if (hashersPerVolume == 1 && !sameDevice.empty()) {
        return sameDevice.front();
    }
    // No hasher has this device yet: it gets one of its own while MaxHashingThreads allows,
    // otherwise the least busy of all takes it on.
    if (sameDevice.empty()) {
        auto* least = leastBusy(hashers);
        return mayCreate ? createHasherOr(least) : least;
    }

    // Several hashers may share the device, and the least busy one need not be the one that has
    // this path queued. Without this look at all of them, the same file could be queued twice.
    if (std::any_of(sameDevice.begin(), sameDevice.end(), [&path](const Hasher* h) { return h->hasQueuedFile(path); })) {
        return nullptr;
    }

    auto* least = leastBusy(sameDevice);
    int64_t leastBytesLeft = 0, ignoredSpeed = 0, ignoredBytesAdded = 0;
    int ignoredFiles = 0, ignoredFilesAdded = 0;
    std::string ignoredFile;
    least->collectStats(ignoredFile, leastBytesLeft, ignoredFiles, ignoredSpeed, ignoredFilesAdded, ignoredBytesAdded);

    // A setting of 0 or below means no limit per volume.
    const bool volumeHasRoom = hashersPerVolume <= 0 || static_cast<int>(sameDevice.size()) < hashersPerVolume;
    // A second hasher on the same device has to be worth it. With room for one, an 11 MiB file
    // starts it at once, while a 1 MiB file does so only if the least busy hasher still has more
    // than 200 MiB to go.
    if (mayCreate && volumeHasRoom && (size > largeFileSize || leastBytesLeft > busyHasherBytes)) {
        return createHasherOr(least);
    }
    return least;
}

// Returns true only if a hasher accepted the file. The lock is exclusive because chooseHasher may
// add to the list.
bool HashManager::queueFileForHashing(const std::string& path, int64_t size) {
    if (shuttingDown || File::isSpecialFile(path)) {
        return false;
    }

    WLock l(hasherLock);
    if (hashers.empty()) {
        return false;
    }
    // Not indexed until its hash is stored: a refresh that walks it meanwhile would read it again.
    // One of another size or time has changed since it was opened, and is queued again.
    if (isBeingHashedUnchanged(path, size)) {
        return false;
    }
    const auto deviceId = File::getDeviceId(path);
    auto* hasher = chooseHasher(deviceId, path, size);
    return hasher && hasher->enqueueFile(path, size, deviceId);
}

// The caller must hold hasherLock. The modification time is read at most once, even if several
// hashers report the same path and size.
bool HashManager::isBeingHashedUnchanged(const std::string& path, int64_t size) const {
    // The time is read only for the file being hashed: a refresh queues many others.
    std::optional<int64_t> modified;
    return std::any_of(hashers.begin(), hashers.end(), [&](const Hasher* h) {
        if (!h->isHashing(path, size)) {
            return false;
        }
        if (!modified) {
            modified = static_cast<int64_t>(File::getLastModified(path));
        }
        return h->isUnchangedSinceOpened(*modified);
    });
}

// True when the store knows the file, with fileInfo filled in. Otherwise the file is queued and
// the answer is false, whether or not a hasher accepted it.
bool HashManager::checkIndexedFile(const std::string& path, HashedFile& fileInfo) {
    // The lookup leaves the remembered entry behind; the size on disk is what waits to be hashed.
    const auto size = fileInfo.size;
    if (store.checkTTH(path, fileInfo)) {
        return true;
    }
    queueFileForHashing(path, size);
    return false;
}

// Either fills in fileInfo or throws. The exception carries no text and is thrown even when the
// file has just been queued, so the caller has to ask again later.
void HashManager::getIndexedFileInfo(const std::string& path, HashedFile& fileInfo) {
    if (store.getFileInfo(path, fileInfo)) {
        return;
    }
    const auto size = File::getSize(path);
    if (size != -1) {
        queueFileForHashing(path, size);
    }
    throw HashException(std::string());
}

// Indexes a file whose root is already known, without reading its contents. It is refused when the
// size on disk differs, or when a file above the minimum block size has no tree in the store.
bool HashManager::registerHashedFile(const std::string& path, const HashedFile& fileInfo) {
    if (File::getSize(path) != fileInfo.size) {
        return false;
    }
    // Up to one block a download is checked against the root alone, and no tree is fetched for it.
    if (fileInfo.size <= getMinimumBlockSize()) {
        // The block size equals the file size, so the tree has a single leaf, which is the root
        // itself.
        store.addTree(TigerTree(fileInfo.size, fileInfo.size, fileInfo.root));
    } else if (!store.hasTree(fileInfo.root)) {
        return false;
    }
    store.addFile(path, fileInfo);
    return true;
}

// Hashes a file on the calling thread, unless the store already has its root. sizeLeft is the
// caller's running total, lowered at each progress report. Read failures and a changed size are
// thrown.
void HashManager::getFileTTH(const std::string& path, int64_t size, bool addStore, TTHValue& tth, int64_t& sizeLeft,
                             const std::atomic<bool>& cancel, const FileProgressFunction& progress) {
    HashedFile fileInfo(TTHValue(), static_cast<int64_t>(File::getLastModified(path)), size);
    if (store.checkTTH(path, fileInfo)) {
        tth = fileInfo.root;
        return;
    }

    // The time is taken before the contents are read. If the file is written to meanwhile, the
    // stored entry keeps the older time and no longer matches the file.
    int64_t timestamp = 0;
    {
        File file(path, File::READ, 0, File::BUFFER_NORMAL);
        timestamp = static_cast<int64_t>(file.getLastModifiedTime());
    }
    if (timestamp < 0) {
        throw FileException(text(ResourceManager::InvalidModificationDate));
    }

    TigerTree tree(TigerTree::getHashingBlockSize(size));
    auto lastReport = TimerManager::getTick();
    int64_t bytesSinceReport = 0;
    FileReader reader;
    reader.read(path, [&](const void* data, size_t length) {
        tree.update(data, length);
        if (progress) {
            bytesSinceReport += static_cast<int64_t>(length);
            const auto now = TimerManager::getTick();
            // Reports come more than a second apart, which also keeps the divisor below above
            // zero. For example, 50,000,000 bytes in 2,000 ms give 25,000,000 bytes per second,
            // and with 100,000,000 left the callback is told 4 seconds.
            if (now > lastReport + 1000) {
                sizeLeft -= bytesSinceReport;
                const auto speed = bytesSinceReport * 1000 / static_cast<int64_t>(now - lastReport);
                progress(speed > 0 ? sizeLeft / speed : 0, path);
                bytesSinceReport = 0;
                lastReport = now;
            }
        }
        return !cancel && isWithinSize(tree, size);
    });
    // A cancelled read normally ends short, which would otherwise be reported as a changed file.
    if (!cancel) {
        checkWholeFileRead(tree, size);
    }

    tree.finalize();
    tth = tree.getRoot();
    // A cancelled run has hashed only part of the file, so its tree must not reach the store.
    if (addStore && !cancel) {
        store.addHashedFile(path, tree, HashedFile(tth, timestamp, size), TimerManager::getTick());
        store.flushPending();
    }
}

void HashManager::checkWholeFileRead(const TigerTree& tree, int64_t size) {
    if (tree.getFileSize() != size) {
        throw FileException("The file changed while it was hashed");
    }
}

bool HashManager::readTree(const TTHValue& root, TigerTree& tree) {
    return store.getTree(root, tree);
}

void HashManager::storeTree(const TigerTree& tree) {
    store.addTree(tree);
}

int64_t HashManager::getTreeBlockSize(const TTHValue& root) {
    return store.getRootInfo(root, HashStore::BLOCK_SIZE);
}

void HashManager::renameIndexedPath(const std::string& oldPath, const std::string& newPath) {
    store.renameFile(oldPath, newPath);
}

void HashManager::getDatabaseSizes(int64_t& fileIndexSize, int64_t& hashDataSize) const {
    store.getDbSizes(fileIndexSize, hashDataSize);
}

bool HashManager::startOptimizer(bool verify) {
    return optimizer.startOptimizer(verify);
}

bool HashManager::Optimizer::startOptimizer(bool verifyTrees) {
    // Test and set in one step: of two callers at the same moment, one starts the run and the
    // other gets false.
    if (running.exchange(true)) {
        return false;
    }
    // Written only by the caller that won the flag, and before start, so the new thread sees the
    // value meant for its run.
    verify = verifyTrees;
    try {
        start();
    } catch (const ThreadException&) {
        // A run that never began would otherwise refuse every later one and hold up the shut-down.
        running = false;
        throw;
    }
    return true;
}

int HashManager::Optimizer::run() {
    manager.fire(HashManagerListener::MaintenanceStarted());
    manager.store.optimize(verify);
    // Cleared before the end is announced, so that whoever learns of it can start the next run at
    // once; that start waits for this thread to end.
    running = false;
    manager.fire(HashManagerListener::MaintenanceFinished());
    return 0;
}

void HashManager::compact() {
    store.compact();
}

std::string HashManager::getDbStats() {
    return store.getDbStats();
}

void HashManager::scheduleRepair(bool schedule) {
    store.scheduleRepair(schedule);
}

bool HashManager::isRepairScheduled() const {
    return store.isRepairScheduled();
}

void HashManager::closeDatabases() {
    store.closeDatabases();
}

HashStore::UsageChecks HashManager::getUsageChecks() const {
    return store.getUsageChecks();
}

void HashManager::setUsageChecks(HashStore::UsageChecks checks) {
    store.setUsageChecks(std::move(checks));
}

// Pauses are counted, and only the step from 0 to 1 touches the hashers. Later calls return true
// at once, and each needs its own unforced resume.
bool HashManager::pauseHashers() {
    std::lock_guard<std::mutex> l(pauseMutex);
    if (pauseCount++ != 0) {
        return true;
    }
    RLock hl(hasherLock);
    for (auto* hasher : hashers) {
        hasher->pause();
    }
    return isHashingPausedUnlocked();
}

void HashManager::resumeHashers(bool forced) {
    std::lock_guard<std::mutex> l(pauseMutex);
    if (forced) {
        // Drops all outstanding pauses at once, whoever asked for them.
        pauseCount = 0;
    } else if (pauseCount > 0 && --pauseCount > 0) {
        return;
    }
    // Runs with pauseMutex held, so the callback must not pause or resume hashers itself: the
    // mutex is not recursive.
    if (beforeHashersResumed) {
        beforeHashersResumed();
    }
    RLock hl(hasherLock);
    for (auto* hasher : hashers) {
        hasher->resume();
    }
}

// The caller must hold hasherLock. With no hashers at all the answer is true.
bool HashManager::isHashingPausedUnlocked() const {
    return std::all_of(hashers.begin(), hashers.end(), [](const Hasher* h) { return h->isPaused(); });
}

// Pass false only when hasherLock is already held by the caller.
bool HashManager::isHashingPaused(bool takeLock) const {
    if (!takeLock) {
        return isHashingPausedUnlocked();
    }
    RLock l(hasherLock);
    return isHashingPausedUnlocked();
}

void HashManager::stopAllHashers() {
    WLock l(hasherLock);
    for (auto* hasher : hashers) {
        hasher->stop();
    }
}

void HashManager::stopHashingUnder(const std::string& baseDir) {
    WLock l(hasherLock);
    // Every hasher is asked, since chooseHasher may have spread the files of one directory over
    // several.
    for (auto* hasher : hashers) {
        hasher->removeQueuedUnder(baseDir);
    }
}

HashManager::HashingStats HashManager::getHashingStats() const {
    HashingStats stats;
    RLock l(hasherLock);
    for (const auto* hasher : hashers) {
        // The same fields are handed to each hasher in turn, so that one set of figures describes
        // them all.
        hasher->collectStats(stats.curFile, stats.bytesLeft, stats.filesLeft, stats.speed, stats.filesAdded,
                             stats.bytesAdded);
        if (hasher->isHashingFile()) {
            ++stats.hashersRunning;
        }
    }
    stats.isPaused = isHashingPausedUnlocked();
    return stats;
}

// Takes no lock itself, so the caller must hold hasherLock exclusively. The hasher is only taken
// off the list, not deleted, and shutdownHashing goes on once the last one is gone.
void HashManager::unregisterHasher(Hasher* hasher) {
    hashers.erase(std::remove(hashers.begin(), hashers.end(), hasher), hashers.end());
}

// Names the hasher only when more than one is running. A caller that already holds hasherLock
// passes takeLock as false.
void HashManager::logHasherMessage(const std::string& message, int hasherId, bool isError, bool takeLock) {
    bool severalHashers = false;
    if (takeLock) {
        RLock l(hasherLock);
        severalHashers = hashers.size() > 1;
    } else {
        severalHashers = hashers.size() > 1;
    }

    const auto prefixed =
        severalHashers ? "[" + formatText(text(ResourceManager::HasherX), hasherId) + "] " + ": " + message : message;
    logHashing(prefixed, isError ? LogMessage::SEV_ERROR : LogMessage::SEV_INFO);
}

void HashManager::storeHashResult(const std::string& path, const TigerTree& tree, int64_t speed,
                                  const HashedFile& fileInfo, int hasherId) {
    const auto tick = TimerManager::getTick();
    store.addHashedFile(path, tree, fileInfo, tick);
    requestFlushIfDue(tick);

    if (SettingsManager::getInstance()->getBool(SettingsManager::LogHashedFiles)) {
        auto message = formatText(text(ResourceManager::HashingFinishedX), shortenedPath(path));
        if (speed > 0) {
            // A speed of 0 or below is left out of the message.
            message += " (" + Util::formatBytes(speed) + "/s)";
        }
        logHasherMessage(message, hasherId, false, true);
    }
}

// A failed flush is logged and not thrown on, so shutdownHashing can still finish after it.
void HashManager::flushHashResults(int hasherId) {
    try {
        store.flushPending();
    } catch (const Exception& e) {
        logHasherMessage(formatText(text(ResourceManager::HashingFailedX), e.getError()), hasherId, true, true);
    }
}

// Only asks the store for a flush, so the hasher delivering a result does not call flushPending
// itself.
void HashManager::requestFlushIfDue(uint64_t tick) {
    if (store.isFlushDue(tick)) {
        store.requestFlush();
    }
}

HashManager::PauseScope::PauseScope() {
    HashManager::getInstance()->pauseHashers();
}

HashManager::PauseScope::~PauseScope() {
    // Unforced, so it gives back only the pause this scope took: hashing stays paused while
    // another scope or caller still holds one.
    HashManager::getInstance()->resumeHashers(false);
}

} // namespace vesk
