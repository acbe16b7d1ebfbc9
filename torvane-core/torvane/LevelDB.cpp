#include "LevelDB.h"

#include "Exception.h"
#include "File.h"
#include "ResourceManager.h"
#include "Thread.h"
#include "Util.h"
#include "Version.h"

#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <vector>

namespace vesk {

namespace {

constexpr int maxAttempts = 10;
constexpr uint64_t retryDelayMs = 50;

leveldb::Slice slice(const void* data, uint32_t length) {
    return leveldb::Slice(static_cast<const char*>(data), length);
}

// The library's numbered tables and logs: the files that hold records.
bool holdsRecords(const std::string& name) {
    const auto dot = name.find('.');
    if (dot == 0 || dot == std::string::npos) {
        return false;
    }
    const auto extension = name.substr(dot);
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                       [](char c) { return c >= '0' && c <= '9'; }) &&
           (extension == ".ldb" || extension == ".sst" || extension == ".log");
}

} // namespace

LevelDB::LevelDB(const std::string& path, const std::string& friendlyName, uint64_t cacheSize, int maxOpenFiles,
                 bool useCompression, uint64_t blockSize, leveldb::Env* env)
    : DbHandler(path, friendlyName) {
    options.create_if_missing = true;
    // Also verifies the index and filter blocks of every table as it is opened.
    options.paranoid_checks = true;
    options.env = env ? env : leveldb::Env::Default();
    options.max_open_files = maxOpenFiles;
    options.block_cache = leveldb::NewLRUCache(cacheSize);
    options.block_size = blockSize;
    options.compression = useCompression ? leveldb::kSnappyCompression : leveldb::kNoCompression;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);

    // Unverified, a damaged block gives wrong records or trips the library's assertions.
    readOptions.verify_checksums = true;
    readOptions.fill_cache = true;

    iterateOptions.verify_checksums = true;
    iterateOptions.fill_cache = false;

    writeOptions.sync = true;
}

LevelDB::~LevelDB() {
    // The database still uses the policy and the cache while it closes.
    db.reset();
    delete options.filter_policy;
    delete options.block_cache;
}

std::string LevelDB::getRepairFlag() const {
    return path + "REPAIR";
}

bool LevelDB::lostCurrentFile() const {
    if (options.env->FileExists(path + "CURRENT")) {
        return false;
    }
    std::vector<std::string> names;
    return options.env->GetChildren(path, &names).ok() && std::any_of(names.begin(), names.end(), holdsRecords);
}

leveldb::Status LevelDB::tryOpen() {
    // Created anew over the records of a database that lost this file, the library would start empty
    // and delete them as obsolete: such a database is damaged, and a repair recovers them.
    if (lostCurrentFile()) {
        return leveldb::Status::Corruption(path + "CURRENT", "missing beside the tables and logs of the database");
    }
    leveldb::DB* handle = nullptr;
    auto status = leveldb::DB::Open(options, path, &handle);
    db.reset(handle);
    return status;
}

bool LevelDB::repairRequested(const StepFunction& stepF, const MessageFunction& messageF) {
    if (!Util::fileExists(getRepairFlag())) {
        return false;
    }
    // A repair rewrites the files of the database, so it takes the lock that an open takes (named as
    // the library names it, so that its lock table sees both). While another instance holds it, the
    // request waits for a later start, and the open reports that instance.
    leveldb::FileLock* lock = nullptr;
    if (!options.env->LockFile(path + "/LOCK", &lock).ok()) {
        return false;
    }
    const auto unlock = [env = options.env](leveldb::FileLock* held) { env->UnlockFile(held); };
    const std::unique_ptr<leveldb::FileLock, decltype(unlock)> held(lock, unlock);
    // Consumed before the repair: one that kills the process must not run again at every start.
    File::deleteFile(getRepairFlag());
    repair(stepF, messageF);
    return true;
}

void LevelDB::open(const StepFunction& stepF, const MessageFunction& messageF) {
    const bool repaired = repairRequested(stepF, messageF);

    auto status = tryOpen();
    if (status.ok()) {
        return;
    }

    if (status.IsIOError()) {
        // Typically the lock of another instance that uses the same directory.
        messageF(formatText(text(ResourceManager::DbOpenFailedIo), getNameLower(), status.ToString(),
                            appShortName(), path, appShortName()),
                 false, true);
        throw DbException(std::string());
    }

    if (!repaired) {
        messageF(formatText(text(ResourceManager::DbOpenFailedRepair), getNameLower(), status.ToString(),
                            appShortName()),
                 false, false);
        repair(stepF, messageF);
        status = tryOpen();
        if (status.ok()) {
            return;
        }
    }

    messageF(formatText(text(ResourceManager::DbOpenFailed), getNameLower(), status.ToString(), appShortName()),
             false, true);
    throw DbException(std::string());
}

void LevelDB::repair(const StepFunction& stepF, const MessageFunction& messageF) {
    stepF(formatText(text(ResourceManager::RepairingX), getNameLower()));

    const auto logPath = path + "repair.log";
    File::deleteFile(logPath);

    leveldb::Logger* logger = nullptr;
    if (options.env->NewLogger(logPath, &logger).ok()) {
        options.info_log = logger;
    }

    auto status = leveldb::RepairDB(path, options);
    if (!status.ok()) {
        messageF(formatText(text(ResourceManager::DbRepairFailed), getNameLower(), status.ToString(), path,
                            appShortName()),
                 false, true);
    } else {
        messageF(formatText(text(ResourceManager::DbXRepaired), friendlyName, logPath), false, false);
    }

    options.info_log = nullptr;
    delete logger;
}

template <typename Operation>
leveldb::Status LevelDB::performDbOperation(Operation operation) {
    if (!db) {
        throw DbException(friendlyName + " is not open");
    }

    auto status = operation();
    for (int attempt = 1; status.IsIOError(); ++attempt) {
        ++ioErrors;
        if (attempt >= maxAttempts) {
            break;
        }
        Thread::sleep(retryDelayMs);
        status = operation();
    }

    checkStatus(status);
    return status;
}

template <typename Operation>
void LevelDB::performDbWrite(Operation operation) {
    performDbOperation([&] {
        auto status = operation();
        if (status.IsIOError()) {
            startNewLog();
        }
        return status;
    });
}

void LevelDB::startNewLog() {
    // A write cut short (a full disk) leaves the library's log writer out of step with its file, and
    // a replay at the next start would drop every record appended after it: the records in memory go
    // to a table of their own and a new log is begun. The empty range holds no key of ours.
    const leveldb::Slice none;
    db->CompactRange(&none, &none);
}

void LevelDB::checkStatus(const leveldb::Status& status) {
    if (status.IsCorruption()) {
        throw DbCorruptionException(status.ToString());
    }
    if (!status.ok() && !status.IsNotFound()) {
        throw DbException(status.ToString());
    }
}

void LevelDB::put(const void* key, uint32_t keyLength, const void* value, uint32_t valueLength, DbSnapshot*) {
    ++totalWrites;
    performDbWrite([&] { return db->Put(writeOptions, slice(key, keyLength), slice(value, valueLength)); });
}

bool LevelDB::get(const void* key, uint32_t keyLength, uint32_t /*expectedValueLength*/,
                  const LoaderFunction& loader, DbSnapshot*) {
    ++totalReads;
    std::string value;
    auto status = performDbOperation([&] { return db->Get(readOptions, slice(key, keyLength), &value); });
    if (status.IsNotFound()) {
        return false;
    }
    return loader(value.data(), static_cast<uint32_t>(value.size()));
}

void LevelDB::remove(const void* key, uint32_t keyLength, DbSnapshot*) {
    performDbWrite([&] { return db->Delete(writeOptions, slice(key, keyLength)); });
}

bool LevelDB::hasKey(const void* key, uint32_t keyLength, DbSnapshot* snapshot) {
    if (!db) {
        return false;
    }
    std::string value;
    return db->Get(iterateOptionsFor(snapshot), slice(key, keyLength), &value).ok();
}

DbSnapshot* LevelDB::getSnapshot() {
    if (!db) {
        return nullptr;
    }
    return new LevelSnapshot(db.get(), db->GetSnapshot());
}

leveldb::ReadOptions LevelDB::iterateOptionsFor(DbSnapshot* snapshot) const {
    auto readWith = iterateOptions;
    if (auto* levelSnapshot = dynamic_cast<LevelSnapshot*>(snapshot)) {
        readWith.snapshot = levelSnapshot->get();
    }
    return readWith;
}

uint32_t LevelDB::size(bool thorough, DbSnapshot* snapshot) {
    if (!thorough && entryCount != 0) {
        return entryCount;
    }
    if (!db) {
        throw DbException(friendlyName + " is not open");
    }

    uint32_t count = 0;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(iterateOptionsFor(snapshot)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        checkStatus(it->status());
        ++count;
    }
    checkStatus(it->status());

    entryCount = count;
    return count;
}

void LevelDB::remove_if(const RemovePredicate& predicate, DbSnapshot* snapshot) {
    if (!db) {
        throw DbException(friendlyName + " is not open");
    }

    leveldb::WriteBatch removals;
    {
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(iterateOptionsFor(snapshot)));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            checkStatus(it->status());
            const auto key = it->key();
            const auto value = it->value();
            if (predicate(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                          static_cast<uint32_t>(value.size()))) {
                removals.Delete(key);
            }
        }
        checkStatus(it->status());
    }

    performDbWrite([&] { return db->Write(writeOptions, &removals); });
}

void LevelDB::putBatch(const Records& records) {
    if (records.empty()) {
        return;
    }
    leveldb::WriteBatch batch;
    for (const auto& record : records) {
        batch.Put(record.first, record.second);
    }
    totalWrites += records.size();
    performDbWrite([&] { return db->Write(writeOptions, &batch); });
}

void LevelDB::compact() {
    if (db) {
        db->CompactRange(nullptr, nullptr);
    }
}

int64_t LevelDB::getSizeOnDisk() {
    return File::getDirSize(path, false, "*");
}

std::string LevelDB::getStats() {
    std::string libraryStats;
    if (db) {
        db->GetProperty("leveldb.stats", &libraryStats);
    }

    std::string stats = "\r\n-=[ Stats for " + friendlyName + " ]=-\n\n";
    stats += libraryStats;
    stats += "\r\n\r\nTotal entries: " + std::to_string(size(true));
    stats += "\r\nTotal reads: " + std::to_string(totalReads.load());
    stats += "\r\nTotal Writes: " + std::to_string(totalWrites.load());
    stats += "\r\nI/O errors: " + std::to_string(ioErrors.load());
    stats += "\r\nCurrent block size: " + Util::formatBytes(static_cast<int64_t>(options.block_size));
    stats += "\r\nCurrent size on disk: " + Util::formatBytes(getSizeOnDisk());
    stats += "\r\n";
    return stats;
}

} // namespace vesk
