#ifndef TORVANE_HASHSTORE_H
#define TORVANE_HASHSTORE_H

#include "DbHandler.h"
#include "MerkleTree.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// The hash database: the file index (path → root, time, size) and the Tiger trees by root. Both
// databases are safe for concurrent use, so the store adds no lock. Paths are keys as they stand:
// two files whose names differ only in case are two files.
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

    // The databases are kept in subdirectories of the given directory.
    explicit HashStore(const std::string& databaseDirectory);
    ~HashStore();
    HashStore(const HashStore&) = delete;
    HashStore& operator=(const HashStore&) = delete;

    void load(StartupLoader& loader);

    void addHashedFile(const std::string& path, const TigerTree& tree, const HashedFile& fileInfo);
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

    void scheduleRepair(bool schedule);
    bool isRepairScheduled() const noexcept;
    void closeDatabases() noexcept;

    void setUsageChecks(UsageChecks checks) { usageChecks = std::move(checks); }

    // The record layouts, shared with whoever must read or check them.
    static std::string toFileIndexRecord(const HashedFile& fileInfo);
    static bool fromFileIndexRecord(const void* value, uint32_t length, HashedFile& fileInfo) noexcept;
    static std::string toTreeRecord(const TigerTree& tree);

private:
    // The tree under the root, or false when the record is invalid or does not give the root.
    bool loadTree(const void* value, uint32_t length, const TTHValue& root, TigerTree& tree,
                  bool reportMismatch) const;
    DbHandler& openDatabase(const std::unique_ptr<DbHandler>& db) const;
    void logReadFailure(const DbHandler* db, const std::string& error) const;
    bool isRealPathShared(const std::string& path) const;
    bool isFileQueued(const TTHValue& root) const;
    int64_t getDiskBlockSize() const;

    std::unique_ptr<DbHandler> fileIndex;
    std::unique_ptr<DbHandler> hashData;

    const std::string databaseDirectory;
    UsageChecks usageChecks;
};

} // namespace vesk

#endif
