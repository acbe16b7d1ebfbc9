#ifndef TORVANE_DIRECTORYDOWNLOAD_H
#define TORVANE_DIRECTORYDOWNLOAD_H

#include "BundleAddData.h"
#include "CriticalSection.h"
#include "FilelistAddData.h"
#include "QueueItemBase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

class QueueItem;

// A directory of another user's file list to be queued as a bundle once the list part holding it
// is here (or from the listing that is open already).
//
// Threads: the request fields are fixed at construction; the outcome (queued list, state, result,
// error, processed tick) changes on whichever thread handles it, under cs, and is read by copy.
class DirectoryDownload {
public:
    enum ErrorMethod { ERROR_NONE = 0, ERROR_LOG = 1 };
    enum State { STATE_PENDING = 0, STATE_QUEUED = 1, STATE_FAILED = 2 };

    // '/' and '\' in the bundle name become '_'.
    DirectoryDownload(const FilelistAddData& listData, const std::string& bundleName,
                      const std::string& targetDirectory, Priority priority, ErrorMethod errorMethod);

    uint32_t getId() const noexcept { return id; }
    const FilelistAddData& getListData() const noexcept { return listData; }
    const std::string& getBundleName() const noexcept { return bundleName; }
    const std::string& getTargetDirectory() const noexcept { return targetDirectory; }
    Priority getPriority() const noexcept { return priority; }
    ErrorMethod getErrorMethod() const noexcept { return errorMethod; }
    int64_t getCreated() const noexcept { return created; }

    State getState() const;
    std::string getError() const;
    OptionalDirectoryAddOutcome getQueueInfo() const;
    std::shared_ptr<QueueItem> getQueueItem() const;
    // Milliseconds; 0 until the outcome is known.
    uint64_t getProcessedTick() const;
    bool isPending() const { return getState() == STATE_PENDING; }

    void setQueueItem(const std::shared_ptr<QueueItem>& item);
    void setQueued(const DirectoryAddOutcome& result, const std::string& warning, uint64_t tick);
    void setFailed(const std::string& reason, uint64_t tick);

private:
    mutable CriticalSection cs;
    std::shared_ptr<QueueItem> queueItem;
    uint64_t processedTick = 0;
    State state = STATE_PENDING;
    OptionalDirectoryAddOutcome queueInfo;
    std::string error;

    const uint32_t id;
    const Priority priority;
    const std::string targetDirectory;
    const std::string bundleName;
    const int64_t created;
    const FilelistAddData listData;
    const ErrorMethod errorMethod;
};

using DirectoryDownloadPtr = std::shared_ptr<DirectoryDownload>;
using DirectoryDownloadList = std::vector<DirectoryDownloadPtr>;

} // namespace vesk

#endif
