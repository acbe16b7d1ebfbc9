#ifndef TORVANE_HASHER_H
#define TORVANE_HASHER_H

#include "DirSFVReader.h"
#include "FileReader.h"
#include "HashStore.h"
#include "Semaphore.h"
#include "Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk {

class HashManager;

// One background thread hashing the files of its own queue, one at a time. The queue, the device
// counts and the totals are guarded by the hash manager's hasher lock; the per-block figures are
// atomic so that statistics never wait for a file.
class Hasher : public Thread {
public:
    struct WorkItem {
        std::string path;
        int64_t size = 0;
        int64_t deviceId = -1;
    };

    // By directory first, so that the files of one directory are hashed together. Looks up plain paths.
    struct QueueOrder {
        using is_transparent = void;
        bool operator()(const WorkItem& a, const WorkItem& b) const { return (*this)(a.path, b.path); }
        bool operator()(const WorkItem& a, const std::string& b) const { return (*this)(a.path, b); }
        bool operator()(const std::string& a, const WorkItem& b) const { return (*this)(a, b.path); }
        bool operator()(const std::string& a, const std::string& b) const;
    };

    // The thread starts at once and waits for work.
    Hasher(HashManager& manager, bool paused, int hasherId);
    ~Hasher() override = default;

    // False when the path is queued already. Paths are compared exactly.
    bool enqueueFile(const std::string& path, int64_t size, int64_t deviceId);
    bool hasQueuedFile(const std::string& path) const;
    // Whether the path is the file being hashed, at the size it was opened with (or queued with,
    // before it is opened); not once it has failed.
    bool isHashing(const std::string& path, int64_t size) const;
    // Whether the current file still has the modification time it was opened with; true before the
    // open, which reads the file as it is then.
    bool isUnchangedSinceOpened(int64_t modified) const;
    bool hasDevice(int64_t deviceId) const;
    bool hasDevices() const;

    // Adds this hasher's figures to the totals; the current file replaces the text.
    void collectStats(std::string& curFile, int64_t& bytesLeft, int& filesLeft, int64_t& speed, int& filesAdded,
                      int64_t& bytesAdded) const;
    bool isHashingFile() const noexcept { return running; }
    bool isPaused() const noexcept { return paused; }
    int getHasherId() const noexcept { return hasherId; }

    // Takes effect between files.
    bool pause();
    void resume();
    // Drops the queue and abandons the current file.
    void stop();
    void shutdown();
    // Drops the queued files inside the directory (which ends with its separator).
    void removeQueuedUnder(const std::string& baseDir);

protected:
    int run() override;

private:
    // What the thread does once the hasher lock is released, in order.
    using Deferred = std::vector<std::function<void()>>;

    void clearQueue();
    void addToTotals(int64_t hashTime, int64_t sizeHashed, bool fileHashed);
    void resetStats();
    void releaseDevice(int64_t deviceId);
    void waitWhilePaused();
    void endThread();

    // True when the result was handed over for storing.
    bool hashFile(const WorkItem& item, bool& failed, HashedFile& info);
    void throttle(size_t blockLength, uint64_t& lastRead) const;
    void addBytesLeft(int64_t difference) noexcept;
    void subtractBytesLeftWhilePositive(int64_t bytes) noexcept;
    // True when the thread must end.
    bool endCycle(bool hadFile, bool failed, bool stored, int64_t deviceId, const std::string& path,
                  const HashedFile& info);
    // The hasher finished, and the report of its last directory run and of its totals.
    void reportQueueRanDry(bool hadFile, bool failed, Deferred& deferred);
    void finishDirectory(bool failed, Deferred& deferred);
    void resetDirectoryRun();
    void logMessage(const std::string& message, bool isError);

    HashManager& manager;

    const int hasherId;
    // Ordered, so that queueing a large share is not quadratic.
    std::set<WorkItem, QueueOrder> queue;
    Semaphore semaphore;

    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::atomic<bool> paused;

    std::string currentFile;
    // -1 while no file is read, also once the current one has failed.
    int64_t currentSize = -1;
    // Read at the open; -1 until then.
    int64_t currentModified = -1;
    std::atomic<int64_t> bytesLeft{0};
    std::atomic<int64_t> bytesAdded{0};
    std::atomic<int64_t> lastSpeed{0};
    std::atomic<int64_t> filesAdded{0};

    int64_t totalSizeHashed = 0;
    int64_t totalHashTime = 0;
    int totalDirsHashed = 0;
    int totalFilesHashed = 0;

    int64_t dirSizeHashed = 0;
    int64_t dirHashTime = 0;
    int dirFilesHashed = 0;
    std::string initialDir;

    // Whether the queue's running dry has been reported since a file was last queued.
    bool dryReported = true;

    DirSFVReader sfvReader;
    std::map<int64_t, int> devices;
    // One reader for all files, so that its block buffer is allocated once.
    FileReader reader;

    // A resume that comes before the thread has gone to sleep must not be lost.
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;
};

} // namespace vesk

#endif
