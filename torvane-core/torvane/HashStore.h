#ifndef TORVANE_HASHSTORE_H
#define TORVANE_HASHSTORE_H

#include "DbHandler.h"
#include "MerkleTree.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace vesk {

class StartupLoader;

// The file index entry of one hashed file.
struct HashedFile {
    HashedFile() = default;
    HashedFile(const TTHValue& root, int64_t timestamp, int64_t size) : root(root), timestamp(timestamp), size(size) {}

    TTHValue root;
    // Seconds since 1970 as the file system reports them.
    int64_t timestamp = 0;
    int64_t size = -1;
};

// The hash database: the file index (path → root, time, size) and the Tiger trees by root. Paths
// are keys as they stand: two files whose names differ only in case are two files.
//
// Hash results are not written one by one (a synced write per file would bound hashing by the
// disk): addHashedFile keeps them pending until flushPending writes their trees as one synced batch
// and then their index entries as another, so a stored entry never points at a tree that is not
// stored. Every lookup sees the pending results. A process killed in between loses only them.
//
// Any thread may call the store. Batches that fall due are written by the store's own batch writer
// thread (requestFlush), so that hashing goes on during the syncs; flushPending writes at once on the
// caller's thread. pendingMutex guards the pending results; writeMutex orders the store's own
// writes, so that a direct write lands after the batch that was pending before it; writerMutex
// guards the writer's wake-up. The databases themselves are safe for concurrent use.
class HashStore {
public:
    enum InfoType { FILE_SIZE = 0, BLOCK_SIZE = 1 };

    // What the maintenance asks of the share and of the download queue. While no check is set,
    // every path counts as shared and every root as queued, so nothing is dropped unjudged.
    struct UsageChecks {
        std::function<bool(const std::string& realPath)> isRealPathShared;
        std::function<bool(const TTHValue& root)> isFileQueued;
    };

    // Sizes of the records in the databases.
    static constexpr uint32_t FILE_INDEX_RECORD_SIZE = 41;
    static constexpr uint32_t TREE_RECORD_HEADER_SIZE = 17;

    // A batch is due at this many pending files, or when its oldest result has waited this long.
    static constexpr size_t FLUSH_FILE_COUNT = 500;
    static constexpr uint64_t FLUSH_DELAY_MS = 250;

    // The databases are kept in subdirectories of the given directory.
    explicit HashStore(const std::string& databaseDirectory);
    ~HashStore();
    HashStore(const HashStore&) = delete;
    HashStore& operator=(const HashStore&) = delete;

    void load(StartupLoader& loader);

    // Pending from then on; the tick (TimerManager::getTick) dates the result for isFlushDue.
    void addHashedFile(const std::string& path, const TigerTree& tree, const HashedFile& fileInfo, uint64_t tick);
    // Throws HashException; the pending results are dropped then (their files get hashed again).
    void flushPending();
    // Has the batch writer write what is pending, without waiting for it; failures are logged.
    void requestFlush();
    // Lock-free, so that hashers may ask at every block they read.
    bool isFlushDue(uint64_t tick) const noexcept;
    size_t getPendingCount() const noexcept { return pendingCount; }

    // Direct writes: synced before they return, after the results that were pending.
    void addFile(const std::string& path, const HashedFile& fileInfo);
    void removeFile(const std::string& path);
    void addTree(const TigerTree& tree);
    bool getTree(const TTHValue& root, TigerTree& tree);
    bool hasTree(const TTHValue& root);
    int64_t getRootInfo(const TTHValue& root, InfoType type);
    bool getFileInfo(const std::string& path, HashedFile& fileInfo);
    // The expected time and size are taken from the entry, which is then filled from the store.
    bool checkTTH(const std::string& path, HashedFile& fileInfo);
    void renameFile(const std::string& oldPath, const std::string& newPath);

    void optimize(bool verify) noexcept;
    void compact() noexcept;
    void getDbSizes(int64_t& fileIndexSize, int64_t& hashDataSize) const;
    std::string getDbStats();

    // FileException, naming the flag file, when one cannot be made.
    void scheduleRepair(bool schedule);
    bool isRepairScheduled() const noexcept;
    // Writes what is pending first.
    void closeDatabases() noexcept;

    // The share and the queue each change only their own check (read, change, set), on the thread
    // that starts or stops the core, while no maintenance runs: a run reads them unlocked.
    const UsageChecks& getUsageChecks() const noexcept { return usageChecks; }
    void setUsageChecks(UsageChecks checks) { usageChecks = std::move(checks); }

    // The record layouts, shared with whoever must read or check them.
    static std::string toFileIndexRecord(const HashedFile& fileInfo);
    static bool fromFileIndexRecord(const void* value, uint32_t length, HashedFile& fileInfo) noexcept;
    static std::string toTreeRecord(const TigerTree& tree);

private:
    // Hash results not yet in the databases.
    struct PendingResults {
        std::unordered_map<std::string, HashedFile> files;
        // Tree records by root.
        std::unordered_map<TTHValue, std::string> trees;
    };

    // The tree under the root, or false when the record is invalid or does not give the root.
    bool loadTree(const void* value, uint32_t length, const TTHValue& root, TigerTree& tree,
                  bool reportMismatch) const;
    // The tree record under the root, pending or stored, given to the loader.
    bool readTreeRecord(const TTHValue& root, const DbHandler::LoaderFunction& loader);
    // The pending tree record or index entry, newest first.
    std::optional<std::string> findPendingTree(const TTHValue& root) const;
    std::optional<HashedFile> findPendingFile(const std::string& path) const;
    // The caller holds writeMutex.
    void flushPendingLocked();
    void flushPendingLogged() noexcept;
    void flushPendingLockedLogged() noexcept;
    void runBatchWriter();
    void writeBatches(const PendingResults& results);
    // The caller holds writeMutex.
    void noteTreeWritten(const TTHValue& root, const std::string& record);
    void noteFileWritten(const std::string& path, const std::string& record);
    void restoreWrittenDuringMaintenance();
    template <typename Write>
    void writeDirect(const std::unique_ptr<DbHandler>& db, Write write);

    DbHandler& openDatabase(const std::unique_ptr<DbHandler>& db) const;
    // Logs the failure; corruption also schedules a repair of both databases.
    void readFailed(const DbHandler* db, const DbException& e);
    // The failure to pass on. Corruption schedules the repair here too: a database whose compaction
    // met a damaged block refuses every write, while its reads may never meet that block.
    HashException writeFailed(const DbHandler& db, const DbException& e);
    void scheduleRepairIfDamaged(const DbException& e);
    bool isRealPathShared(const std::string& path) const;
    bool isFileQueued(const TTHValue& root) const;
    int64_t getDiskBlockSize() const;

    std::unique_ptr<DbHandler> fileIndex;
    std::unique_ptr<DbHandler> hashData;

    mutable std::mutex pendingMutex;
    PendingResults pending;
    // Taken out of pending by the flush that is writing them.
    PendingResults landing;
    std::atomic<size_t> pendingCount{0};
    // Of the oldest pending result; meaningless while none is pending.
    std::atomic<uint64_t> oldestPendingTick{0};
    std::mutex writeMutex;
    // While a maintenance run judges the databases by its snapshots: the records written since, of
    // the keys that the snapshots hold (only those can its removals take). Guarded by writeMutex.
    struct MaintenanceWrites {
        DbSnapshot* fileSnapshot = nullptr;
        DbSnapshot* dataSnapshot = nullptr;
        std::unordered_map<std::string, std::string> files;
        std::unordered_map<TTHValue, std::string> trees;
    };
    std::optional<MaintenanceWrites> writtenDuringMaintenance;

    std::mutex writerMutex;
    std::condition_variable writerWakeup;
    bool flushRequested = false;
    bool writerStopping = false;

    const std::string databaseDirectory;
    UsageChecks usageChecks;
    // Last, so that it starts after everything it uses.
    std::thread batchWriter;
};

} // namespace vesk

#endif
