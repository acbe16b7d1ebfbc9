#ifndef TORVANE_HASHMANAGER_H
#define TORVANE_HASHMANAGER_H

#include "CriticalSection.h"
#include "HashManagerListener.h"
#include "HashStore.h"
#include "Singleton.h"
#include "Speaker.h"
#include "Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class Hasher;
class StartupLoader;

// The one way into hashing and the hash database: owns the store, the hasher threads and the
// maintenance thread. Paths are used exactly as given; two files whose names differ only in case
// are two files.
class HashManager : public Singleton<HashManager>, public Speaker<HashManagerListener> {
public:
    struct HashingStats {
        std::string curFile;
        int64_t bytesLeft = 0;
        int filesLeft = 0;
        int64_t speed = 0;
        int filesAdded = 0;
        int64_t bytesAdded = 0;
        int hashersRunning = 0;
        bool isPaused = false;
    };

    // Counts one pause request for its lifetime.
    class PauseScope {
    public:
        PauseScope();
        ~PauseScope();
        PauseScope(const PauseScope&) = delete;
        PauseScope& operator=(const PauseScope&) = delete;
    };

    // (seconds left, path) while a file is hashed on the caller's thread.
    using FileProgressFunction = std::function<void(int64_t secondsLeft, const std::string& path)>;
    using ShutdownProgressFunction = std::function<void(float fraction)>;

    // The databases live in the configuration directory unless another one is given.
    HashManager();
    explicit HashManager(const std::string& databaseDirectory);
    ~HashManager() override;

    void startHashing(StartupLoader& loader);
    void shutdownHashing(const ShutdownProgressFunction& progress = nullptr);

    bool queueFileForHashing(const std::string& path, int64_t size);
    // The entry carries the file's time and size; on a match it then holds the stored root.
    bool checkIndexedFile(const std::string& path, HashedFile& fileInfo);
    // Throws HashException with an empty text when the path is not indexed.
    void getIndexedFileInfo(const std::string& path, HashedFile& fileInfo);
    bool registerHashedFile(const std::string& path, const HashedFile& fileInfo);
    void getFileTTH(const std::string& path, int64_t size, bool addStore, TTHValue& tth, int64_t& sizeLeft,
                    const std::atomic<bool>& cancel, const FileProgressFunction& progress = nullptr);
    // Throws FileException when the tree holds other than size bytes: the file changed as it was read.
    static void checkWholeFileRead(const TigerTree& tree, int64_t size);
    // False once the tree holds more than size bytes: the file grows as it is read, and reading on
    // to its end, however long it grows, could only end in that failure.
    static bool isWithinSize(const TigerTree& tree, int64_t size) noexcept { return tree.getFileSize() <= size; }

    bool readTree(const TTHValue& root, TigerTree& tree);
    void storeTree(const TigerTree& tree);
    int64_t getTreeBlockSize(const TTHValue& root);
    static int64_t getMinimumBlockSize() noexcept { return 65536; }
    void renameIndexedPath(const std::string& oldPath, const std::string& newPath);
    void getDatabaseSizes(int64_t& fileIndexSize, int64_t& hashDataSize) const;
    bool isOptimizerRunning() const noexcept { return optimizer.isRunning(); }
    // False when a run is going on already; that run keeps its verify flag. ThreadException when
    // no thread can be made for it, and a later start may try again.
    bool startOptimizer(bool verify);
    void compact();
    std::string getDbStats();
    void scheduleRepair(bool schedule);
    bool isRepairScheduled() const;
    void closeDatabases();
    // Neither while a maintenance run may read the checks: the store reads them without a lock.
    void setUsageChecks(HashStore::UsageChecks checks);
    HashStore::UsageChecks getUsageChecks() const;

    bool pauseHashers();
    void resumeHashers(bool forced);
    bool isHashingPaused(bool takeLock = true) const;
    // Runs in resumeHashers once the count has come to 0 and before the hashers are resumed; lets
    // tests land a pause there.
    void setBeforeHashersResumed(std::function<void()> hook) {
        std::lock_guard<std::mutex> l(pauseMutex);
        beforeHashersResumed = std::move(hook);
    }
    void stopAllHashers();
    void stopHashingUnder(const std::string& baseDir);
    HashingStats getHashingStats() const;

    // Called by the hashers.
    void unregisterHasher(Hasher* hasher);
    void logHasherMessage(const std::string& message, int hasherId, bool isError, bool takeLock);
    // Pending until its batch is written; lookups see it at once.
    void storeHashResult(const std::string& path, const TigerTree& tree, int64_t speed, const HashedFile& fileInfo,
                         int hasherId);
    // Writes the pending results (when pausing, stopping or running dry); failures are logged.
    void flushHashResults(int hasherId);
    // Has the store's batch writer write them when their batch is due, without waiting.
    void requestFlushIfDue(uint64_t tick);

private:
    friend class Hasher;

    // The database maintenance thread.
    class Optimizer : public Thread {
    public:
        explicit Optimizer(HashManager& manager) : manager(manager) {}
        ~Optimizer() override { join(); }

        // False when a run is going on already.
        bool startOptimizer(bool verify);
        bool isRunning() const noexcept { return running; }

    protected:
        int run() override;

    private:
        HashManager& manager;
        bool verify = true;
        std::atomic<bool> running{false};
    };

    // ThreadException when no thread can be made for it.
    Hasher* createHasher();
    // The running hasher given when no new one can be made.
    Hasher* createHasherOr(Hasher* running);
    // None when a hasher of the device has the path queued already.
    Hasher* chooseHasher(int64_t deviceId, const std::string& path, int64_t size);
    Hasher* leastBusy(const std::vector<Hasher*>& candidates) const;
    // Whether a hasher reads the path, at this size and as it is on disk now; the hasher lock is held.
    bool isBeingHashedUnchanged(const std::string& path, int64_t size) const;
    bool isHashingPausedUnlocked() const;

    // Held across a change of the count and the hashers' pause or resume that follows it, so that
    // requests that overlap leave the hashers as the count says. Taken before hasherLock.
    std::mutex pauseMutex;
    std::atomic<int> pauseCount{0};
    std::atomic<bool> shuttingDown{false};
    std::vector<Hasher*> hashers;
    HashStore store;
    Optimizer optimizer;
    std::function<void()> beforeHashersResumed;

    // Guards the list of hashers and every hasher's queue and totals.
    mutable SharedMutex hasherLock;
};

} // namespace vesk

#endif
