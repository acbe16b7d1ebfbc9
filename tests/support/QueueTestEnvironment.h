#ifndef TORVANE_TESTS_QUEUETESTENVIRONMENT_H
#define TORVANE_TESTS_QUEUETESTENVIRONMENT_H

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionManagerListener.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// A TTH of its own for each seed.
TTHValue makeTTH(uint8_t seed);

// Every event of the download queue as "Name argument", in order; events may arrive on any thread.
class QueueEventRecorder : public QueueManagerListener {
public:
    void on(ItemAdded, const QueueItemPtr& file) noexcept override;
    void on(ItemFinished, const QueueItemPtr& file, const std::string& directory, const HintedUser& user,
            int64_t averageSpeed) noexcept override;
    void on(ItemRemoved, const QueueItemPtr& file, bool finished) noexcept override;
    void on(ItemSources, const QueueItemPtr& file) noexcept override;
    void on(ItemStatus, const QueueItemPtr& file) noexcept override;
    void on(ItemTick, const QueueItemPtr& file) noexcept override;
    void on(SourceFilesUpdated, const UserPtr& user) noexcept override;
    void on(BundleSources, const BundlePtr& bundle) noexcept override;
    void on(BundleContent, const BundlePtr& bundle) noexcept override;
    void on(BundlePriority, const BundlePtr& bundle) noexcept override;
    void on(BundleAdded, const BundlePtr& bundle) noexcept override;
    void on(BundleStatus, const BundlePtr& bundle) noexcept override;
    void on(BundleRemoved, const BundlePtr& bundle) noexcept override;

    std::vector<std::string> events();
    bool has(const std::string& event);
    void clear();

private:
    void record(const std::string& event);

    std::mutex cs;
    std::vector<std::string> recorded;
};

// The download connections the connection manager was asked to make, oldest first.
class DownloadItemRecorder : public ConnectionManagerListener {
public:
    struct Request {
        HintedUser user;
        bool smallSlot;
        std::string token;
    };

    void on(Added, const ConnectionQueueItem* item) noexcept override;

    std::vector<Request> requests();

private:
    std::mutex cs;
    std::vector<Request> recorded;
};

// A fresh configuration directory with the managers the download queue needs, the queue loaded
// from it, and the queue's events and log messages recorded.
class QueueTestEnvironment {
public:
    QueueTestEnvironment();
    ~QueueTestEnvironment();
    QueueTestEnvironment(const QueueTestEnvironment&) = delete;
    QueueTestEnvironment& operator=(const QueueTestEnvironment&) = delete;

    QueueManager& queue() { return *QueueManager::getInstance(); }
    // A fresh queue manager loading what the configuration directory holds now.
    void restartQueue();
    SettingsManager& settings() { return *SettingsManager::getInstance(); }
    // The texts of the log messages labelled "Queue".
    std::vector<std::string> queueLog();
    std::vector<DownloadItemRecorder::Request> connectionRequests() { return downloadItems.requests(); }

    TempConfigDirectory config;
    ScopedInstances<SettingsManager, LogManager, TimerManager, SearchManager, ShareManager, ClientManager, ConnectionManager,
                    DownloadManager, UploadManager, DirectoryListingManager, QueueManager>
        instances;
    QueueEventRecorder events;
    DownloadItemRecorder downloadItems;
    LogRecorder log;

private:
    void loadQueue();
};

} // namespace vesk::test

#endif
