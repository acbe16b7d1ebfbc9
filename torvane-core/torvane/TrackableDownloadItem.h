#ifndef TORVANE_TRACKABLEDOWNLOADITEM_H
#define TORVANE_TRACKABLEDOWNLOADITEM_H

#include "CriticalSection.h"
#include "DownloadManagerListener.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk {

// Base of objects that are themselves products of downloads (an opened file list, a viewed
// file): follows their queued downloads by target path and derives one state and status text.
// The owner reports queueing, progress and removal; the download events report starts and
// failures.
//
// Threads: queue notifications come from the queue's threads, download events from connection
// threads and queries from the API's; cs guards every field. onStateChanged is called with no
// lock of the item held, on the notifying thread. The item listens to the download manager (when
// there is one) exactly while it has queued downloads; the manager must outlive it.
class TrackableDownloadItem : private DownloadManagerListener {
public:
    enum DownloadState : uint8_t {
        STATE_DOWNLOAD_PENDING = 0,
        STATE_DOWNLOADING = 1,
        STATE_DOWNLOADED = 2,
        STATE_DOWNLOAD_FAILED = 3,
    };

    struct StatusInfo {
        DownloadState state;
        std::string str;
    };

    // An item downloaded from the start (the own list, a local file) counts as finished now.
    explicit TrackableDownloadItem(bool downloaded);
    ~TrackableDownloadItem() override;

    TrackableDownloadItem(const TrackableDownloadItem&) = delete;
    TrackableDownloadItem& operator=(const TrackableDownloadItem&) = delete;

    // The download manager's starting and failed events for a transfer to the path; a path that
    // is not one of the item's downloads changes nothing.
    virtual void onDownloadStarting(const std::string& path);
    virtual void onDownloadFailed(const std::string& path, const std::string& reason);

    virtual void onRemovedQueue(const std::string& path, bool finished);
    // The size is -1 when not known (file lists).
    virtual void onAddedQueue(const std::string& path, int64_t size);
    virtual void onProgress(const std::string& path, int64_t downloadedBytes);

    bool hasDownloads() const;
    bool hasCompletedDownloads() const;
    int64_t getLastTimeFinished() const;
    std::vector<std::string> getDownloads() const;
    void clearLastError();

    DownloadState getDownloadState() const;
    bool isDownloaded() const;
    StatusInfo getStatusInfo() const;

protected:
    virtual void onStateChanged() = 0;
    // A failure of the item itself rather than of one of its downloads; shown like those until the
    // next download starts or the error is cleared.
    void setLastError(const std::string& reason);
    // First in the destructor of the class that implements onStateChanged: it waits for an event
    // that a connection thread is delivering to the item, which must still be whole until then.
    void stopTracking() { setListening(false); }

private:
    void on(DownloadManagerListener::Starting, Download* download) noexcept override;
    void on(DownloadManagerListener::Failed, Download* download, const std::string& reason) noexcept override;
    void setListening(bool listen);
    // Listens exactly while there are downloads, also when another thread changes them meanwhile.
    void followDownloads();

    struct DownloadInfo {
        bool running = false;
        int64_t size = -1;
        int64_t downloaded = -1;
    };

    // Both under the shared lock.
    DownloadState stateUnlocked() const;
    std::string runningTextUnlocked() const;
    // Applies the change to the entry of the path, if there is one; true when there was.
    template <typename Change>
    bool changeDownload(const std::string& path, Change&& change);

    mutable SharedMutex cs;
    std::map<std::string, DownloadInfo> downloads;
    std::string lastError;
    int64_t timeFinished = 0;
};

} // namespace vesk

#endif
