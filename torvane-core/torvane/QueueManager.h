#ifndef TORVANE_QUEUEMANAGER_H
#define TORVANE_QUEUEMANAGER_H

#include "BundleQueue.h"
#include "CriticalSection.h"
#include "MerkleTree.h"
#include "QueueItem.h"
#include "QueuedFileStore.h"
#include "Singleton.h"
#include "TimerManagerListener.h"
#include "User.h"
#include "UserDownloadQueue.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class QueueLoader;
class StartupLoader;
class TTHBloomFilter;

// The download queue: its files, bundles and per-user download order, kept in one file per bundle
// under Bundles/ in the configuration directory.
//
// Threads: any. queueLock guards the store, the bundle queue, the user queue and every bundle's and
// file's queue data; lookups take it shared, changes exclusive. saveLock orders the writes of
// bundle files with their deletion, so that a bundle removed while its file is written is never
// written back; it is taken without queueLock held.
class QueueManager : public Singleton<QueueManager>, private TimerManagerListener {
public:
    QueueManager();
    ~QueueManager() override;

    static constexpr uint64_t SAVE_INTERVAL_MS = 10000;

    // Reads every bundle file at start-up, one that cannot be read moved aside, and starts the
    // periodic save of the timer.
    void loadQueue(StartupLoader& loader);
    // Writes the dirty bundles, or all of them when forced.
    void saveQueue(bool force);
    // Stops the periodic save and writes what is left; the timer is stopped already.
    void shutdown();

    // ---- Lookups ----
    // Adds the TTH of every file of the bundles.
    void getBloom(TTHBloomFilter& filter) const;
    // The number of files in all bundles.
    size_t getBundleFileCount() const noexcept;
    size_t getFinishedBundlesCount() const noexcept;
    // Whether a file with this TTH is known to the queue, queued or finished.
    bool isFileQueued(const TTHValue& tth) const;
    BundlePtr findBundle(uint32_t token) const;
    // The bundle whose own directory is the path (letter case ignored); a subdirectory gives none.
    BundlePtr getBundleForPath(const std::string& path) const;
    QueueItemPtr findFile(const std::string& target) const;

    // What the queue can offer of a file it holds to a searcher (none for an NMDC search): the
    // downloaded parts and the bundle's token, and whether to ask for a reply and to add the
    // searcher; false when there is nothing to report.
    bool handlePartialSearch(const UserPtr& user, const TTHValue& tth, PartsInfo& parts, std::string& bundleToken,
                             bool& reply, bool& add) const;

    static std::string getQueueDirectory();

    // ---- Download selection: least form for the connection manager until selection is built ----
    struct StartDownloadResult {
        // 0 when no file was chosen.
        int downloadType = 0;
        bool startDownload = false;
    };
    // What a new connection to the user would download, through which hub; lastError tells why
    // nothing can start.
    StartDownloadResult startDownload(const UserPtr& user, std::string& hubHint, DownloadSlotKind slotKind,
                                      uint32_t& bundleToken, bool& allowUrlChange, bool& hasDownload,
                                      std::string& lastError);
    // ---- End of the least form ----

private:
    friend class QueueLoader;

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;

    // Under the exclusive lock.
    void addLoadedBundle(const BundlePtr& bundle);
    bool attachSource(const QueueItemPtr& file, const HintedUser& user, Flags::MaskType exceptions);
    void loadBundleFile(const std::string& path);

    mutable SharedMutex queueLock;
    std::mutex saveLock;
    QueuedFileStore fileQueue;
    BundleQueue bundleQueue;
    UserDownloadQueue userQueue;
    // Timer thread only.
    uint64_t lastSave = 0;
    bool listening = false;
};

} // namespace vesk

#endif
