#ifndef TORVANE_DBHANDLER_H
#define TORVANE_DBHANDLER_H

#include "Exception.h"
#include "StartupLoader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Stored data that fails its checksums: the read finds nothing usable and the database needs a repair.
class DbCorruptionException : public DbException {
public:
    using DbException::DbException;
};

// A consistent read view of one database; dropping it releases the view.
class DbSnapshot {
public:
    DbSnapshot() = default;
    DbSnapshot(const DbSnapshot&) = delete;
    DbSnapshot& operator=(const DbSnapshot&) = delete;
    virtual ~DbSnapshot() = default;
};

// The key-value interface behind which the hash store keeps its databases. Operations that take a
// snapshot read the current state when given none.
class DbHandler {
public:
    using StepFunction = StartupLoader::StepFunction;
    using MessageFunction = StartupLoader::MessageFunction;
    using LoaderFunction = std::function<bool(const void* value, uint32_t valueLength)>;
    using RemovePredicate =
        std::function<bool(const void* key, uint32_t keyLength, const void* value, uint32_t valueLength)>;
    // (key, value) pairs written together.
    using Records = std::vector<std::pair<std::string, std::string>>;

    DbHandler(const std::string& path, const std::string& friendlyName);
    DbHandler(const DbHandler&) = delete;
    DbHandler& operator=(const DbHandler&) = delete;

    virtual DbSnapshot* getSnapshot() { return nullptr; }
    virtual void repair(const StepFunction& stepF, const MessageFunction& messageF) = 0;
    virtual void open(const StepFunction& stepF, const MessageFunction& messageF) = 0;
    virtual void put(const void* key, uint32_t keyLength, const void* value, uint32_t valueLength,
                     DbSnapshot* snapshot = nullptr) = 0;
    // The expected length is a size hint; the loader's answer is the result when the key exists.
    virtual bool get(const void* key, uint32_t keyLength, uint32_t expectedValueLength,
                     const LoaderFunction& loader, DbSnapshot* snapshot = nullptr) = 0;
    virtual void remove(const void* key, uint32_t keyLength, DbSnapshot* snapshot = nullptr) = 0;
    virtual bool hasKey(const void* key, uint32_t keyLength, DbSnapshot* snapshot = nullptr) = 0;
    // Without thorough, a count kept from an earlier walk may be answered.
    virtual uint32_t size(bool thorough, DbSnapshot* snapshot = nullptr) = 0;
    virtual int64_t getSizeOnDisk() = 0;
    virtual void remove_if(const RemovePredicate& predicate, DbSnapshot* snapshot = nullptr) = 0;
    // All records land, or none; like put, the write is synced before it returns.
    virtual void putBatch(const Records& records) = 0;
    virtual void compact() {}
    virtual std::string getStats() { return "Not supported"; }
    virtual std::string getRepairFlag() const = 0;

    virtual ~DbHandler() = default;

    const std::string& getPath() const noexcept { return path; }
    const std::string& getFriendlyName() const noexcept { return friendlyName; }
    // Messages show the name inside sentences.
    std::string getNameLower() const;

protected:
    const std::string path;
    const std::string friendlyName;
};

} // namespace vesk

#endif
