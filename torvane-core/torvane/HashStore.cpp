#include "HashStore.h"

#include "Exception.h"
#include "File.h"
#include "FileItem.h"
#include "LevelDB.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SaturatingTotal.h"
#include "SettingsManager.h"
#include "StartupLoader.h"
#include "Util.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace vesk {

namespace {

constexpr uint8_t recordVersion = 1;
constexpr size_t rootBytes = TTHValue::BYTES;
constexpr uint32_t treeReadSizeHint = 102400;
constexpr double compactionRatio = 0.05;

void log(const std::string& message, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(message, severity, text(ResourceManager::HashDatabase));
}

void putInt64(std::string& out, int64_t value) {
    auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(bits & 0xFF));
        bits >>= 8;
    }
}

int64_t getInt64(const uint8_t* in) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | in[i];
    }
    return static_cast<int64_t>(bits);
}

int settingInt(SettingsManager::IntSetting key) {
    return SettingsManager::getInstance()->getInt(key);
}

void setSettingInt(SettingsManager::IntSetting key, int value) {
    SettingsManager::getInstance()->setInt(key, value);
}

bool isCompactionDue(int removedSinceCompaction, uint32_t kept) {
    return kept == 0 || static_cast<double>(removedSinceCompaction) / kept > compactionRatio;
}

std::string removedPercentage(int removed, uint32_t entries) {
    // An empty database has nothing to relate the removals to.
    const double percentage = entries == 0 ? 0.0 : static_cast<double>(removed) / entries * 100.0;
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%0.2f", percentage);
    return buffer;
}

} // namespace

HashStore::HashStore(const std::string& databaseDirectory)
    : databaseDirectory(databaseDirectory), batchWriter([this] { runBatchWriter(); }) {}

HashStore::~HashStore() {
    {
        std::lock_guard<std::mutex> l(writerMutex);
        writerStopping = true;
    }
    writerWakeup.notify_one();
    batchWriter.join();
    closeDatabases();
}

void HashStore::requestFlush() {
    {
        std::lock_guard<std::mutex> l(writerMutex);
        if (flushRequested) {
            return;
        }
        flushRequested = true;
    }
    writerWakeup.notify_one();
}

void HashStore::runBatchWriter() {
    std::unique_lock<std::mutex> l(writerMutex);
    for (;;) {
        writerWakeup.wait(l, [this] { return flushRequested || writerStopping; });
        if (writerStopping) {
            return;
        }
        flushRequested = false;
        l.unlock();
        flushPendingLogged();
        l.lock();
    }
}

void HashStore::load(StartupLoader& loader) {
    const auto hashDataPath = databaseDirectory + "HashData/";
    const auto fileIndexPath = databaseDirectory + "FileIndex/";
    File::ensureDirectory(hashDataPath);
    File::ensureDirectory(fileIndexPath);
    Util::migrateSettingsDirectory(fileIndexPath, "*");
    Util::migrateSettingsDirectory(hashDataPath, "*");

    const uint64_t cacheSize = static_cast<uint64_t>(std::max(settingInt(SettingsManager::DbCacheSize), 1)) * 1024 * 1024;
    const auto hashDataBlockSize =
        static_cast<uint64_t>(std::max<int64_t>(16384, File::getBlockSize(databaseDirectory)));

    try {
        hashData = std::make_unique<LevelDB>(hashDataPath, text(ResourceManager::HashData), cacheSize, 20, false,
                                             hashDataBlockSize);
        fileIndex = std::make_unique<LevelDB>(fileIndexPath, text(ResourceManager::FileIndex), cacheSize, 50, true,
                                              65536);
        hashData->open(loader.stepF, loader.messageF);
        fileIndex->open(loader.stepF, loader.messageF);
    } catch (const DbException& e) {
        throw AbortException(e.getError());
    }
}

DbHandler& HashStore::openDatabase(const std::unique_ptr<DbHandler>& db) const {
    if (!db) {
        throw DbException("The hash database is not open");
    }
    return *db;
}

std::string HashStore::toFileIndexRecord(const HashedFile& fileInfo) {
    std::string record;
    record.reserve(FILE_INDEX_RECORD_SIZE);
    record.push_back(static_cast<char>(recordVersion));
    putInt64(record, fileInfo.timestamp);
    record.append(reinterpret_cast<const char*>(fileInfo.root.data), rootBytes);
    putInt64(record, fileInfo.size);
    return record;
}

bool HashStore::fromFileIndexRecord(const void* value, uint32_t length, HashedFile& fileInfo) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(value);
    if (length != FILE_INDEX_RECORD_SIZE || bytes[0] > recordVersion) {
        return false;
    }
    fileInfo.timestamp = getInt64(bytes + 1);
    fileInfo.root = TTHValue(bytes + 9);
    fileInfo.size = getInt64(bytes + 9 + rootBytes);
    return true;
}

std::string HashStore::toTreeRecord(const TigerTree& tree) {
    std::string record;
    record.push_back(static_cast<char>(recordVersion));
    putInt64(record, tree.getFileSize());
    putInt64(record, tree.getBlockSize());
    // A single leaf is the root itself, which is the key already.
    if (tree.getLeaves().size() > 1) {
        const auto leaves = tree.getLeafData();
        record.append(reinterpret_cast<const char*>(leaves.data()), leaves.size());
    }
    return record;
}

void HashStore::addHashedFile(const std::string& path, const TigerTree& tree, const HashedFile& fileInfo,
                              uint64_t tick) {
    auto record = toTreeRecord(tree);
    std::lock_guard<std::mutex> l(pendingMutex);
    if (pending.files.empty()) {
        oldestPendingTick = tick;
    }
    pending.trees[tree.getRoot()] = std::move(record);
    pending.files[path] = fileInfo;
    pendingCount = pending.files.size();
}

bool HashStore::isFlushDue(uint64_t tick) const noexcept {
    const size_t count = pendingCount;
    if (count == 0) {
        return false;
    }
    const uint64_t oldest = oldestPendingTick;
    return count >= FLUSH_FILE_COUNT || (tick >= oldest && tick - oldest >= FLUSH_DELAY_MS);
}

void HashStore::flushPending() {
    std::lock_guard<std::mutex> l(writeMutex);
    flushPendingLocked();
}

void HashStore::flushPendingLocked() {
    {
        std::lock_guard<std::mutex> l(pendingMutex);
        if (pending.files.empty()) {
            return;
        }
        landing = std::move(pending);
        pending = PendingResults();
        pendingCount = 0;
    }

    // Landed or not, the batch leaves the lookups: a failed one is hashed again.
    struct Landed {
        HashStore& store;
        ~Landed() {
            std::lock_guard<std::mutex> l(store.pendingMutex);
            store.landing = PendingResults();
        }
    } landed{*this};
    writeBatches(landing);
}

HashException HashStore::writeFailed(const DbHandler& db, const DbException& e) {
    scheduleRepairIfDamaged(e);
    return HashException(formatText(text(ResourceManager::WriteFailedX), db.getNameLower(), e.getError()));
}

namespace {

DbHandler& openForWriting(const std::unique_ptr<DbHandler>& db) {
    if (!db) {
        throw HashException("The hash database is not open");
    }
    return *db;
}

} // namespace

void HashStore::writeBatches(const PendingResults& results) {
    // Trees first: an index entry must never point at a tree that is not stored.
    DbHandler::Records trees;
    trees.reserve(results.trees.size());
    for (const auto& [root, record] : results.trees) {
        trees.emplace_back(std::string(reinterpret_cast<const char*>(root.data), rootBytes), record);
    }
    DbHandler::Records files;
    files.reserve(results.files.size());
    for (const auto& [path, fileInfo] : results.files) {
        files.emplace_back(path, toFileIndexRecord(fileInfo));
    }

    for (auto [db, records] : {std::pair{&hashData, &trees}, std::pair{&fileIndex, &files}}) {
        auto& target = openForWriting(*db);
        try {
            target.putBatch(*records);
        } catch (const DbException& e) {
            throw writeFailed(target, e);
        }
    }
    for (const auto& [root, record] : results.trees) {
        noteTreeWritten(root, record);
    }
    for (const auto& [path, record] : files) {
        noteFileWritten(path, record);
    }
}

void HashStore::noteTreeWritten(const TTHValue& root, const std::string& record) {
    auto& noted = writtenDuringMaintenance;
    if (noted && hashData->hasKey(root.data, rootBytes, noted->dataSnapshot)) {
        noted->trees[root] = record;
    }
}

void HashStore::noteFileWritten(const std::string& path, const std::string& record) {
    auto& noted = writtenDuringMaintenance;
    if (noted && fileIndex->hasKey(path.data(), static_cast<uint32_t>(path.size()), noted->fileSnapshot)) {
        noted->files[path] = record;
    }
}

void HashStore::restoreWrittenDuringMaintenance() {
    // The maintenance judged the records by its snapshots and removed them by key: one written again
    // since then went with it. A tree is named by an index entry written beside it, an index entry
    // is a file hashed anew.
    std::lock_guard<std::mutex> l(writeMutex);
    const auto restore = [this](DbHandler& db, const void* key, uint32_t keyLength, const std::string& record) {
        if (db.hasKey(key, keyLength)) {
            return;
        }
        try {
            db.put(key, keyLength, record.data(), static_cast<uint32_t>(record.size()));
        } catch (const DbException& e) {
            log(writeFailed(db, e).getError(), LogMessage::SEV_ERROR);
        }
    };
    for (const auto& [root, record] : writtenDuringMaintenance->trees) {
        restore(*hashData, root.data, rootBytes, record);
    }
    for (const auto& [path, record] : writtenDuringMaintenance->files) {
        restore(*fileIndex, path.data(), static_cast<uint32_t>(path.size()), record);
    }
    writtenDuringMaintenance.reset();
}

template <typename Write>
void HashStore::writeDirect(const std::unique_ptr<DbHandler>& db, Write write) {
    std::lock_guard<std::mutex> l(writeMutex);
    flushPendingLocked();
    auto& target = openForWriting(db);
    try {
        write(target);
    } catch (const DbException& e) {
        throw writeFailed(target, e);
    }
}

void HashStore::addFile(const std::string& path, const HashedFile& fileInfo) {
    const auto record = toFileIndexRecord(fileInfo);
    writeDirect(fileIndex, [&](DbHandler& db) {
        db.put(path.data(), static_cast<uint32_t>(path.size()), record.data(), static_cast<uint32_t>(record.size()));
        noteFileWritten(path, record);
    });
}

void HashStore::removeFile(const std::string& path) {
    writeDirect(fileIndex, [&](DbHandler& db) {
        db.remove(path.data(), static_cast<uint32_t>(path.size()));
        // Gone on purpose (a rename): the maintenance must not bring it back.
        if (writtenDuringMaintenance) {
            writtenDuringMaintenance->files.erase(path);
        }
    });
}

void HashStore::addTree(const TigerTree& tree) {
    const auto record = toTreeRecord(tree);
    writeDirect(hashData, [&](DbHandler& db) {
        db.put(tree.getRoot().data, rootBytes, record.data(), static_cast<uint32_t>(record.size()));
        noteTreeWritten(tree.getRoot(), record);
    });
}

namespace {

template <typename Map>
std::optional<typename Map::mapped_type> findNewestFirst(const Map& newer, const Map& older,
                                                         const typename Map::key_type& key) {
    for (const auto* map : {&newer, &older}) {
        const auto found = map->find(key);
        if (found != map->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> HashStore::findPendingTree(const TTHValue& root) const {
    std::lock_guard<std::mutex> l(pendingMutex);
    return findNewestFirst(pending.trees, landing.trees, root);
}

std::optional<HashedFile> HashStore::findPendingFile(const std::string& path) const {
    std::lock_guard<std::mutex> l(pendingMutex);
    return findNewestFirst(pending.files, landing.files, path);
}

bool HashStore::loadTree(const void* value, uint32_t length, const TTHValue& root, TigerTree& tree,
                         bool reportMismatch) const {
    const auto* bytes = static_cast<const uint8_t*>(value);
    if (length < TREE_RECORD_HEADER_SIZE || bytes[0] > recordVersion) {
        return false;
    }

    const int64_t fileSize = getInt64(bytes + 1);
    const int64_t blockSize = getInt64(bytes + 9);
    if (length == TREE_RECORD_HEADER_SIZE) {
        // The header alone stands for a single leaf, the root; an empty file's block size is 0.
        if (fileSize < 0 || fileSize > blockSize) {
            return false;
        }
        tree = TigerTree(fileSize, blockSize, root);
        return true;
    }

    if (blockSize <= 0 || fileSize < 0) {
        return false;
    }
    const uint64_t leafCount = TigerTree::calcLeafCount(fileSize, blockSize);
    if ((length - TREE_RECORD_HEADER_SIZE) / rootBytes < leafCount) {
        return false;
    }

    TigerTree loaded(fileSize, blockSize, bytes + TREE_RECORD_HEADER_SIZE, length - TREE_RECORD_HEADER_SIZE);
    if (loaded.getRoot() != root) {
        if (reportMismatch) {
            log(formatText(text(ResourceManager::TreeLoadFailedDb), root.toBase32(), text(ResourceManager::InvalidTree),
                           "/verifydb"),
                LogMessage::SEV_ERROR);
        }
        return false;
    }

    tree = std::move(loaded);
    return true;
}

void HashStore::readFailed(const DbHandler* db, const DbException& e) {
    log(formatText(text(ResourceManager::ReadFailedX), db ? db->getNameLower() : std::string(), e.getError()),
        LogMessage::SEV_ERROR);
    scheduleRepairIfDamaged(e);
}

void HashStore::scheduleRepairIfDamaged(const DbException& e) {
    if (!dynamic_cast<const DbCorruptionException*>(&e)) {
        return;
    }
    try {
        scheduleRepair(true);
    } catch (const FileException& flagError) {
        log(flagError.getError(), LogMessage::SEV_ERROR);
    }
}

bool HashStore::readTreeRecord(const TTHValue& root, const DbHandler::LoaderFunction& loader) {
    if (const auto record = findPendingTree(root)) {
        return loader(record->data(), static_cast<uint32_t>(record->size()));
    }
    try {
        return openDatabase(hashData).get(root.data, rootBytes, treeReadSizeHint, loader);
    } catch (const DbException& e) {
        readFailed(hashData.get(), e);
    }
    return false;
}

bool HashStore::getTree(const TTHValue& root, TigerTree& tree) {
    return readTreeRecord(root, [&](const void* value, uint32_t length) {
        return loadTree(value, length, root, tree, true);
    });
}

bool HashStore::hasTree(const TTHValue& root) {
    if (findPendingTree(root)) {
        return true;
    }
    try {
        return openDatabase(hashData).hasKey(root.data, rootBytes);
    } catch (const DbException& e) {
        throw HashException(
            formatText(text(ResourceManager::ReadFailedX), hashData ? hashData->getNameLower() : "", e.getError()));
    }
}

int64_t HashStore::getRootInfo(const TTHValue& root, InfoType type) {
    int64_t info = 0;
    readTreeRecord(root, [&](const void* value, uint32_t length) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        if (length < TREE_RECORD_HEADER_SIZE || bytes[0] > recordVersion) {
            return false;
        }
        info = getInt64(bytes + (type == FILE_SIZE ? 1 : 9));
        return true;
    });
    return info;
}

bool HashStore::getFileInfo(const std::string& path, HashedFile& fileInfo) {
    if (const auto found = findPendingFile(path)) {
        fileInfo = *found;
        return true;
    }
    try {
        return openDatabase(fileIndex).get(path.data(), static_cast<uint32_t>(path.size()), FILE_INDEX_RECORD_SIZE,
                                           [&](const void* value, uint32_t length) {
                                               return fromFileIndexRecord(value, length, fileInfo);
                                           });
    } catch (const DbException& e) {
        readFailed(fileIndex.get(), e);
    }
    return false;
}

bool HashStore::checkTTH(const std::string& path, HashedFile& fileInfo) {
    const auto expectedTimestamp = fileInfo.timestamp;
    const auto expectedSize = fileInfo.size;
    return getFileInfo(path, fileInfo) && fileInfo.timestamp == expectedTimestamp && fileInfo.size == expectedSize;
}

void HashStore::renameFile(const std::string& oldPath, const std::string& newPath) {
    HashedFile fileInfo;
    if (!getFileInfo(oldPath, fileInfo)) {
        throw HashException("Path " + oldPath + " doesn't exist in hash database");
    }

    int64_t newSize = 0;
    int64_t newTimestamp = 0;
    try {
        FileItem newFile(newPath);
        newSize = newFile.getSize();
        newTimestamp = newFile.getLastWriteTime();
    } catch (const FileException& e) {
        throw HashException("Could not open path " + newPath + ": " + e.getError());
    }

    if (newSize != fileInfo.size) {
        throw HashException("Size of " + oldPath + " (" + std::to_string(fileInfo.size) + ") differs from the size of " +
                            newPath + "(" + std::to_string(newSize) + ")");
    }

    fileInfo.timestamp = newTimestamp;
    removeFile(oldPath);
    addFile(newPath, fileInfo);
}

bool HashStore::isRealPathShared(const std::string& path) const {
    return !usageChecks.isRealPathShared || usageChecks.isRealPathShared(path);
}

bool HashStore::isFileQueued(const TTHValue& root) const {
    return !usageChecks.isFileQueued || usageChecks.isFileQueued(root);
}

namespace {

// The tallies of one maintenance run.
struct MaintenanceCounts {
    int removedFiles = 0;
    int fileCount = 0;
    int removedTrees = 0;
    int validTrees = 0;
    int invalidTrees = 0;
    // Invalid trees whose root a shared file uses: those files are rehashed, not missing.
    int invalidUsedTrees = 0;
    int missingTrees = 0;
    // Damaged entries may name any size.
    SaturatingTotal failedSize;
};

std::string maintenanceSummary(const MaintenanceCounts& counts) {
    if (counts.removedFiles == 0 && counts.removedTrees == 0) {
        return text(ResourceManager::HashdbMaintenanceNoUnused);
    }
    return formatText(text(ResourceManager::HashdbMaintenanceUnused), counts.removedFiles, counts.removedTrees);
}

std::string rebuildAdvice(const MaintenanceCounts& counts, bool verify) {
    const auto found = verify ? formatText(text(ResourceManager::RebuildFailedEntriesVerify), counts.missingTrees,
                                           counts.invalidTrees)
                              : formatText(text(ResourceManager::RebuildFailedEntriesOptimize), counts.missingTrees);
    return found + ". " + formatText(text(ResourceManager::RebuildRefreshPrompt), Util::formatBytes(counts.failedSize.get()));
}

} // namespace

void HashStore::optimize(bool verify) noexcept {
    log(text(ResourceManager::HashdbMaintenanceStarted), LogMessage::SEV_INFO);
    if (!fileIndex || !hashData) {
        log(text(ResourceManager::HashdbMaintenanceFailed), LogMessage::SEV_ERROR);
        return;
    }
    std::unique_ptr<DbSnapshot> fileSnapshot;
    std::unique_ptr<DbSnapshot> dataSnapshot;
    {
        // The snapshots are to judge every file hashed so far, and what lands after them is noted.
        std::lock_guard<std::mutex> l(writeMutex);
        flushPendingLockedLogged();
        fileSnapshot.reset(fileIndex->getSnapshot());
        dataSnapshot.reset(hashData->getSnapshot());
        writtenDuringMaintenance = MaintenanceWrites{fileSnapshot.get(), dataSnapshot.get(), {}, {}};
    }
    struct StopNoting {
        HashStore& store;
        ~StopNoting() {
            std::lock_guard<std::mutex> l(store.writeMutex);
            store.writtenDuringMaintenance.reset();
        }
    } stopNoting{*this};

    MaintenanceCounts counts;
    std::unordered_set<TTHValue> usedRoots;
    DbHandler* walked = fileIndex.get();
    try {
        fileIndex->remove_if(
            [&](const void* key, uint32_t keyLength, const void* value, uint32_t valueLength) {
                if (!isRealPathShared(std::string(static_cast<const char*>(key), keyLength))) {
                    ++counts.removedFiles;
                    return true;
                }
                HashedFile fileInfo;
                if (!fromFileIndexRecord(value, valueLength, fileInfo)) {
                    return true;
                }
                usedRoots.insert(fileInfo.root);
                ++counts.fileCount;
                return false;
            },
            fileSnapshot.get());

        walked = hashData.get();
        hashData->remove_if(
            [&](const void* key, uint32_t keyLength, const void* value, uint32_t valueLength) {
                if (keyLength != rootBytes) {
                    ++counts.removedTrees;
                    return true;
                }
                const TTHValue root(static_cast<const uint8_t*>(key));
                TigerTree tree;
                const auto used = usedRoots.find(root);
                if (used == usedRoots.end() && !isFileQueued(root)) {
                    ++counts.removedTrees;
                    return true;
                }
                if (verify && !loadTree(value, valueLength, root, tree, false)) {
                    ++counts.invalidTrees;
                    if (used != usedRoots.end()) {
                        ++counts.invalidUsedTrees;
                    }
                    return true;
                }
                if (used != usedRoots.end()) {
                    usedRoots.erase(used);
                }
                ++counts.validTrees;
                return false;
            },
            dataSnapshot.get());

        counts.missingTrees = static_cast<int>(usedRoots.size()) - counts.invalidUsedTrees;

        if (!usedRoots.empty()) {
            walked = fileIndex.get();
            fileIndex->remove_if(
                [&](const void* key, uint32_t keyLength, const void* value, uint32_t valueLength) {
                    HashedFile fileInfo;
                    if (!fromFileIndexRecord(value, valueLength, fileInfo) || usedRoots.count(fileInfo.root) == 0) {
                        return false;
                    }
                    // The snapshot still holds the unshared entries of the first pass: counted there already.
                    if (!isRealPathShared(std::string(static_cast<const char*>(key), keyLength))) {
                        return false;
                    }
                    counts.failedSize.add(fileInfo.size);
                    --counts.fileCount;
                    return true;
                },
                fileSnapshot.get());
        }
    } catch (const DbException& e) {
        // Removals of the passes before may have landed.
        restoreWrittenDuringMaintenance();
        readFailed(walked, e);
        log(text(ResourceManager::HashdbMaintenanceFailed), LogMessage::SEV_ERROR);
        return;
    }
    restoreWrittenDuringMaintenance();

    fileSnapshot.reset();
    dataSnapshot.reset();

    const auto compactIfDue = [](DbHandler& db, SettingsManager::IntSetting removedSetting, int removed, int kept) {
        // The count kept in the settings file may be anything.
        const int removedSinceCompaction = static_cast<int>(
            std::min<int64_t>(int64_t{settingInt(removedSetting)} + removed, std::numeric_limits<int>::max()));
        setSettingInt(removedSetting, removedSinceCompaction);
        if (isCompactionDue(removedSinceCompaction, static_cast<uint32_t>(std::max(kept, 0)))) {
            log(formatText(text(ResourceManager::CompactingX), db.getNameLower()), LogMessage::SEV_INFO);
            db.compact();
            setSettingInt(removedSetting, 0);
        }
    };
    compactIfDue(*fileIndex, SettingsManager::RemovedFiles, counts.removedFiles + counts.missingTrees,
                 counts.fileCount);
    compactIfDue(*hashData, SettingsManager::RemovedTrees, counts.removedTrees + counts.invalidTrees,
                 counts.validTrees);

    log(maintenanceSummary(counts), LogMessage::SEV_INFO);
    if (counts.invalidTrees > 0 || counts.missingTrees > 0) {
        log(rebuildAdvice(counts, verify), LogMessage::SEV_ERROR);
    }
}

void HashStore::compact() noexcept {
    for (auto* db : {fileIndex.get(), hashData.get()}) {
        if (db) {
            log(formatText(text(ResourceManager::CompactingX), db->getNameLower()), LogMessage::SEV_INFO);
            db->compact();
        }
    }
    log(text(ResourceManager::Done), LogMessage::SEV_INFO);
}

void HashStore::getDbSizes(int64_t& fileIndexSize, int64_t& hashDataSize) const {
    fileIndexSize = fileIndex ? fileIndex->getSizeOnDisk() : 0;
    hashDataSize = hashData ? hashData->getSizeOnDisk() : 0;
}

std::string HashStore::getDbStats() {
    // The counts are to include every file hashed so far.
    flushPendingLogged();
    std::string stats;
    try {
        const auto databaseStats = [&](DbHandler& db, SettingsManager::IntSetting removedSetting) {
            const int removed = settingInt(removedSetting);
            stats += db.getStats();
            stats += "Deleted entries since last compaction: " + std::to_string(removed) + " (" +
                     removedPercentage(removed, db.size(false)) + "%)";
            stats += "\r\n\r\n";
        };
        databaseStats(openDatabase(fileIndex), SettingsManager::RemovedFiles);
        databaseStats(openDatabase(hashData), SettingsManager::RemovedTrees);
    } catch (const DbException& e) {
        throw HashException(e.getError());
    }
    stats += "\n\nDisk block size: " + Util::formatBytes(getDiskBlockSize()) + "\n\n";
    return stats;
}

int64_t HashStore::getDiskBlockSize() const {
    return hashData ? File::getBlockSize(hashData->getPath()) : File::getBlockSize(databaseDirectory);
}

void HashStore::scheduleRepair(bool schedule) {
    // Each database's next open looks at its own flag only, so one that cannot be made does not
    // keep the other from being made.
    std::optional<FileException> failure;
    for (auto* db : {fileIndex.get(), hashData.get()}) {
        if (!db) {
            continue;
        }
        const auto flag = db->getRepairFlag();
        if (!schedule) {
            File::deleteFile(flag);
            continue;
        }
        // Its being there is the request: one made before the disk went read-only still stands.
        if (Util::fileExists(flag)) {
            continue;
        }
        try {
            File(flag, File::WRITE, File::CREATE | File::TRUNCATE);
        } catch (const FileException& e) {
            if (!failure) {
                failure = FileException(flag + ": " + e.getError());
            }
        }
    }
    if (failure) {
        throw *failure;
    }
}

bool HashStore::isRepairScheduled() const noexcept {
    return fileIndex && hashData && Util::fileExists(fileIndex->getRepairFlag()) &&
           Util::fileExists(hashData->getRepairFlag());
}

void HashStore::flushPendingLogged() noexcept {
    std::lock_guard<std::mutex> l(writeMutex);
    flushPendingLockedLogged();
}

void HashStore::flushPendingLockedLogged() noexcept {
    try {
        flushPendingLocked();
    } catch (const HashException& e) {
        log(formatText(text(ResourceManager::HashingFailedX), e.getError()), LogMessage::SEV_ERROR);
    }
}

void HashStore::closeDatabases() noexcept {
    // Under the write lock, so that the batch writer never writes into a database as it closes.
    std::lock_guard<std::mutex> l(writeMutex);
    flushPendingLockedLogged();
    hashData.reset();
    fileIndex.reset();
}

} // namespace vesk
