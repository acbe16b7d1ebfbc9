#ifndef TORVANE_LEVELDB_H
#define TORVANE_LEVELDB_H

#include "DbHandler.h"

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace leveldb {
class Cache;
class Env;
class FilterPolicy;
} // namespace leveldb

namespace vesk {

// A LevelDB read view; releasing it on destruction keeps callers from leaking library snapshots.
class LevelSnapshot : public DbSnapshot {
public:
    LevelSnapshot(leveldb::DB* db, const leveldb::Snapshot* snapshot) : db(db), snapshot(snapshot) {}
    ~LevelSnapshot() override { db->ReleaseSnapshot(snapshot); }

    const leveldb::Snapshot* get() const noexcept { return snapshot; }

private:
    leveldb::DB* const db;
    const leveldb::Snapshot* const snapshot;
};

// The hash store's databases on LevelDB. Input/output errors are retried; every other failure but
// "not found" becomes a DbException carrying the library's text.
class LevelDB : public DbHandler {
public:
    // The environment is the library's default unless one is given (tests inject failing ones).
    LevelDB(const std::string& path, const std::string& friendlyName, uint64_t cacheSize, int maxOpenFiles,
            bool useCompression, uint64_t blockSize = 4096, leveldb::Env* env = nullptr);
    ~LevelDB() override;

    DbSnapshot* getSnapshot() override;
    void repair(const StepFunction& stepF, const MessageFunction& messageF) override;
    void open(const StepFunction& stepF, const MessageFunction& messageF) override;
    void put(const void* key, uint32_t keyLength, const void* value, uint32_t valueLength,
             DbSnapshot* snapshot = nullptr) override;
    bool get(const void* key, uint32_t keyLength, uint32_t expectedValueLength, const LoaderFunction& loader,
             DbSnapshot* snapshot = nullptr) override;
    void remove(const void* key, uint32_t keyLength, DbSnapshot* snapshot = nullptr) override;
    bool hasKey(const void* key, uint32_t keyLength, DbSnapshot* snapshot = nullptr) override;
    uint32_t size(bool thorough, DbSnapshot* snapshot = nullptr) override;
    int64_t getSizeOnDisk() override;
    void remove_if(const RemovePredicate& predicate, DbSnapshot* snapshot = nullptr) override;
    void putBatch(const Records& records) override;
    void compact() override;
    std::string getStats() override;
    std::string getRepairFlag() const override;

private:
    template <typename Operation>
    leveldb::Status performDbOperation(Operation operation);
    // A write that fails with an input/output error begins a new log before it is tried again.
    template <typename Operation>
    void performDbWrite(Operation operation);
    void startNewLog();
    static void checkStatus(const leveldb::Status& status);
    leveldb::ReadOptions iterateOptionsFor(DbSnapshot* snapshot) const;
    leveldb::Status tryOpen();
    // Its tables and logs are there, but not the file that names its current descriptor.
    bool lostCurrentFile() const;
    // Runs the repair that the flag file asks for, when there is one; true when it ran.
    bool repairRequested(const StepFunction& stepF, const MessageFunction& messageF);

    std::unique_ptr<leveldb::DB> db;
    leveldb::Options options;
    leveldb::ReadOptions readOptions;
    leveldb::ReadOptions iterateOptions;
    leveldb::WriteOptions writeOptions;

    std::atomic<uint64_t> totalReads{0};
    std::atomic<uint64_t> totalWrites{0};
    std::atomic<uint64_t> ioErrors{0};
    std::atomic<uint32_t> entryCount{0};
};

} // namespace vesk

#endif
