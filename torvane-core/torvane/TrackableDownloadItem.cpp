/*
 * Keeps a map of an item's queued downloads by path and works out the item's state and status text
 * from it on each query, so no stored state can go stale. Queue calls add and drop entries, while
 * manager events and progress calls alter them through changeDownload. Changes are made under cs,
 * which is released before onStateChanged runs, so an override may query the item. Adding the
 * first entry or removing the last one also turns listening to the manager on or off.
 */
#include "TrackableDownloadItem.h"

#include "Download.h"
#include "DownloadManager.h"
#include "ResourceManager.h"

#include <ctime>

namespace vesk {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

} // namespace

// A finish time above 0 with an empty map reads as downloaded; 0 reads as pending.
TrackableDownloadItem::TrackableDownloadItem(bool downloaded) : timeFinished(downloaded ? now() : 0) {}

// The derived part, and its onStateChanged, is already gone here, so the derived destructor has to
// have called stopTracking first; this call then changes nothing.
TrackableDownloadItem::~TrackableDownloadItem() { setListening(false); }

void TrackableDownloadItem::setListening(bool listen) {
    auto* downloads = DownloadManager::getInstance();
    if (!downloads)
        return;
    // Adding twice or removing an absent listener changes nothing.
    if (listen)
        downloads->addListener(this);
    else
        downloads->removeListener(this);
}

void TrackableDownloadItem::followDownloads() {
    // A removal waits for deliveries on other threads, while a download can be queued meanwhile:
    // whichever call sees the map last decides.
    for (;;) {
        // Example: a removal reads false here, another thread queues a download, and the removal
        // then stops listening. The second check reads true, so the loop goes round and listens
        // again.
        const bool wanted = hasDownloads();
        setListening(wanted);
        if (hasDownloads() == wanted)
            return;
    }
}

void TrackableDownloadItem::on(DownloadManagerListener::Starting, Download* download) noexcept {
    onDownloadStarting(download->getPath());
}

void TrackableDownloadItem::on(DownloadManagerListener::Failed, Download* download, const std::string& reason) noexcept {
    onDownloadFailed(download->getPath(), reason);
}

// The change runs under the write lock, so it may also touch lastError, but it must not call a
// method that takes cs. Callers notify only on true, after the lock is gone.
template <typename Change>
bool TrackableDownloadItem::changeDownload(const std::string& path, Change&& change) {
    WLock l(cs);
    auto entry = downloads.find(path);
    if (entry == downloads.end())
        return false;
    change(entry->second);
    return true;
}

void TrackableDownloadItem::onDownloadStarting(const std::string& path) {
    if (!changeDownload(path, [this](DownloadInfo& info) {
            // A start clears the item's one shared error, even if another path's failure had set
            // it.
            lastError.clear();
            info.running = true;
        }))
        return;
    onStateChanged();
}

void TrackableDownloadItem::onDownloadFailed(const std::string& path, const std::string& reason) {
    if (!changeDownload(path, [&](DownloadInfo& info) {
            lastError = reason;
            info.running = false;
        }))
        return;
    onStateChanged();
}

void TrackableDownloadItem::onAddedQueue(const std::string& path, int64_t size) {
    bool first;
    {
        WLock l(cs);
        // Read before the insertion, so that only the step from empty to non-empty starts
        // listening.
        first = downloads.empty();
        DownloadInfo info;
        info.size = size;
        // A path that is already queued keeps its old entry, with its running flag and progress;
        // the new size is dropped.
        downloads.emplace(path, info);
    }
    if (first)
        followDownloads();
    onStateChanged();
}

// Leaves lastError alone, so an item whose failed download is removed still reports the failure.
void TrackableDownloadItem::onRemovedQueue(const std::string& path, bool finished) {
    bool last;
    {
        WLock l(cs);
        if (finished)
            timeFinished = now();
        downloads.erase(path);
        last = downloads.empty();
    }
    if (last)
        followDownloads();
    onStateChanged();
}

void TrackableDownloadItem::onProgress(const std::string& path, int64_t downloadedBytes) {
    if (!changeDownload(path, [downloadedBytes](DownloadInfo& info) { info.downloaded = downloadedBytes; }))
        return;
    onStateChanged();
}

bool TrackableDownloadItem::hasDownloads() const {
    RLock l(cs);
    return !downloads.empty();
}

bool TrackableDownloadItem::hasCompletedDownloads() const { return getLastTimeFinished() > 0; }

int64_t TrackableDownloadItem::getLastTimeFinished() const {
    RLock l(cs);
    return timeFinished;
}

std::vector<std::string> TrackableDownloadItem::getDownloads() const {
    RLock l(cs);
    std::vector<std::string> paths;
    paths.reserve(downloads.size());
    for (const auto& entry : downloads)
        paths.push_back(entry.first);
    return paths;
}

void TrackableDownloadItem::setLastError(const std::string& reason) {
    {
        WLock l(cs);
        lastError = reason;
    }
    onStateChanged();
}

void TrackableDownloadItem::clearLastError() {
    {
        WLock l(cs);
        if (lastError.empty())
            return;
        lastError.clear();
    }
    onStateChanged();
}

// The order sets the priority: an error outranks even a running download, and one running entry
// outranks queued ones. With entries still queued, an earlier finish time is ignored. The caller
// holds cs.
TrackableDownloadItem::DownloadState TrackableDownloadItem::stateUnlocked() const {
    if (!lastError.empty())
        return STATE_DOWNLOAD_FAILED;
    if (!downloads.empty()) {
        for (const auto& entry : downloads) {
            if (entry.second.running)
                return STATE_DOWNLOADING;
        }
        return STATE_DOWNLOAD_PENDING;
    }
    return timeFinished > 0 ? STATE_DOWNLOADED : STATE_DOWNLOAD_PENDING;
}

TrackableDownloadItem::DownloadState TrackableDownloadItem::getDownloadState() const {
    RLock l(cs);
    return stateUnlocked();
}

bool TrackableDownloadItem::isDownloaded() const { return getDownloadState() == STATE_DOWNLOADED; }

// Describes the first running entry in path order; others are not added in. With size 200 and 50
// bytes downloaded the percentage is 25; size 0 gives 0 instead of dividing by zero. An unknown
// size (-1) falls through to the plain text.
std::string TrackableDownloadItem::runningTextUnlocked() const {
    for (const auto& entry : downloads) {
        const auto& info = entry.second;
        if (!info.running)
            continue;
        if (info.size == -1)
            break;
        if (info.downloaded == -1)
            return ResourceManager::getString(ResourceManager::DownloadStarting);
        const double percent = info.size > 0 ? static_cast<double>(info.downloaded) * 100.0 / static_cast<double>(info.size) : 0.0;
        return formatText(ResourceManager::getString(ResourceManager::RunningPct), percent);
    }
    return "Downloading";
}

TrackableDownloadItem::StatusInfo TrackableDownloadItem::getStatusInfo() const {
    // One lock covers both the state and its text, so the two cannot disagree.
    RLock l(cs);
    switch (const auto state = stateUnlocked()) {
    case STATE_DOWNLOAD_FAILED:
        return {state, lastError};
    case STATE_DOWNLOADED:
        return {state, ResourceManager::getString(ResourceManager::Downloaded)};
    case STATE_DOWNLOADING:
        return {state, runningTextUnlocked()};
    case STATE_DOWNLOAD_PENDING:
        break;
    }
    return {STATE_DOWNLOAD_PENDING, "Download pending"};
}

} // namespace vesk
