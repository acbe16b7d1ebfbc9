#ifndef TORVANE_TRANSFERINFOMANAGER_H
#define TORVANE_TRANSFERINFOMANAGER_H

#include "ConnectionManagerListener.h"
#include "CriticalSection.h"
#include "DownloadManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TransferInfo.h"
#include "TransferInfoManagerListener.h"
#include "UploadManagerListener.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vesk {

class ConnectionQueueItem;
class Transfer;

// One transfer record per connection item but private-chat ones, kept current from the connection
// manager's item events and the download and upload managers' transfer events, for the web API's
// transfer list.
//
// Threads: the events arrive on the connection manager's callers, the connections' socket threads
// and the timer thread, mostly under the connection or download manager's lock; cs guards the map
// only and is released before anything is announced or the queue is asked. Made last at start-up
// and deleted first, so the managers it listens to outlive it.
class TransferInfoManager : public Singleton<TransferInfoManager>,
                            public Speaker<TransferInfoManagerListener>,
                            public ConnectionManagerListener,
                            public DownloadManagerListener,
                            public UploadManagerListener {
public:
    TransferInfoManager();
    ~TransferInfoManager() override;

    TransferInfoList getTransfers() const;
    // Empty when no record has it.
    TransferInfoPtr findTransfer(uint32_t id) const;
    TransferInfoPtr findTransfer(const std::string& token) const;

    // ConnectionManagerListener; public so that tests feed items of their own.
    void on(ConnectionManagerListener::Added, const ConnectionQueueItem* item) noexcept override;
    void on(ConnectionManagerListener::Removed, const ConnectionQueueItem* item) noexcept override;
    void on(ConnectionManagerListener::Failed, const ConnectionQueueItem* item,
            const std::string& reason) noexcept override;
    void on(ConnectionManagerListener::Updated, const ConnectionQueueItem* item) noexcept override;
    void on(ConnectionManagerListener::UserUpdated, const ConnectionQueueItem* item) noexcept override;
    void on(ConnectionManagerListener::Forced, const ConnectionQueueItem* item) noexcept override;

    // DownloadManagerListener, on the connections' threads and the timer thread.
    void on(DownloadManagerListener::Requesting, Download* download, bool hubChanged) noexcept override;
    void on(DownloadManagerListener::Starting, Download* download) noexcept override;
    void on(DownloadManagerListener::Tick, const std::vector<Download*>& downloads) noexcept override;
    void on(DownloadManagerListener::Complete, Download* download, bool isTree) noexcept override;
    void on(DownloadManagerListener::Failed, Download* download, const std::string& reason) noexcept override;
    // UploadManagerListener; tick and complete may come with the upload manager's lock held.
    void on(UploadManagerListener::Starting, const Upload* upload) noexcept override;
    void on(UploadManagerListener::Tick, const UploadList& uploads) noexcept override;
    void on(UploadManagerListener::Complete, const Upload* upload) noexcept override;

private:
    // A new record for the item with the status; ids are unique among the records.
    TransferInfoPtr createTransfer(const ConnectionQueueItem& item, const std::string& status);
    static void updateQueueInfo(TransferInfo& info);
    // False when the record had failed already: only the first failure is announced.
    bool failTransfer(const TransferInfoPtr& info, const std::string& reason);
    // The connection's failure of a download reaches the record before the download's own,
    // which alone knows that the queue dropped it: its cause joins the text already shown.
    void amendFailure(const TransferInfoPtr& info, const std::string& reason, const std::string& shown);
    // The record of the transfer's connection, or empty.
    TransferInfoPtr findTransfer(const Transfer& transfer) const;
    void startTransfer(const TransferInfoPtr& info, const Transfer& transfer);
    // Fills the record with the transfer's progress and announces it; the record for the list event.
    TransferInfoPtr updateProgress(const Transfer& transfer, bool download);
    void finishTransfer(const Transfer& transfer, bool download);

    mutable SharedMutex cs;
    std::unordered_map<std::string, TransferInfoPtr> transfers;
};

} // namespace vesk

#endif
