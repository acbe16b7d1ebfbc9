/*
 * Turns events of the connection, download and upload managers into per-connection records and
 * announces each change to its own listeners. A connection item's event creates the record under
 * the item's token; transfer events find it again through their connection's token, so successive
 * transfers on one connection reuse one record. Handlers first write the fields under the record's
 * own lock, then fire with no lock of this class held, since a listener may read the record and
 * the record's lock must not be entered twice. An event whose token has no record is dropped. The
 * map lock covers lookups, insertion and removal, not the fields.
 */
#include "TransferInfoManager.h"

#include "ConnectionManager.h"
#include "ConnectionQueueItem.h"
#include "Bundle.h"
#include "BufferedSocket.h"
#include "Download.h"
#include "DownloadManager.h"
#include "QueueItem.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "TimerManager.h"
#include "Transfer.h"
#include "Upload.h"
#include "UploadBundle.h"
#include "UploadManager.h"
#include "UserConnection.h"
#include "User.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

bool isChat(const ConnectionQueueItem& item) {
    return item.getConnType() == ConnectionQueueItem::CONNECTION_TYPE_PM;
}

// Progress within the first second reads as starting.
constexpr uint64_t STARTING_MS = 1000;

// Starts from an empty set at each call, so assigning the result drops flags that no longer apply.
// appendFlags is virtual: a download or an upload can add its own to the common ones.
std::set<std::string> flagsOf(const Transfer& transfer) {
    std::set<std::string> flags;
    transfer.appendFlags(flags);
    return flags;
}

// A size of 0 or -1 (not known) gives 0 percent instead of a division by zero or a negative
// figure. Converting before the multiplication keeps bytes * 100 from overflowing an int64_t on
// huge sizes; 50 of 200 bytes gives 25.
std::string runningText(int64_t bytes, int64_t size) {
    const long double percent = size > 0 ? static_cast<long double>(bytes) * 100 / size : 0;
    // The text comes from a language file: it must never be printf's format.
    return formatText(text(ResourceManager::RunningPct), static_cast<double>(percent));
}

// Without the upload manager's lock too: the pointer is read atomically, so a UBD moving the upload
// meanwhile gives the bundle before or after the move.
std::string bundleOf(const Upload& upload) {
    const auto bundle = upload.getUploadBundle();
    return bundle ? bundle->getToken() : std::string();
}

// Why the queue dropped a download, empty when it did not.
std::string slowCauseOf(const Download& download) {
    // The slow user wins when both causes hold. An overlapped segment counts only without
    // FLAG_OVERLAP on the download itself.
    if (download.isSet(Download::FLAG_SLOW_USER))
        return text(ResourceManager::SlowUser);
    if (download.getSegment().getOverlapped() && !download.isSet(Download::FLAG_OVERLAP))
        return text(ResourceManager::OverlappedSlowSegment);
    return std::string();
}

// The fields that updateProgress rewrites; the single-record event and the list event of one tick
// both announce this same set.
constexpr int progressFlags =
    TransferInfo::STATUS | TransferInfo::BYTES_TRANSFERRED | TransferInfo::SPEED | TransferInfo::SECONDS_LEFT;

} // namespace

// Each manager may be absent, in which case its events simply never come. The destructor makes the
// same checks and takes back the same registrations.
TransferInfoManager::TransferInfoManager() {
    if (auto* downloads = DownloadManager::getInstance())
        downloads->addListener(this);
    if (auto* uploads = UploadManager::getInstance())
        uploads->addListener(this);
    if (auto* connections = ConnectionManager::getInstance())
        connections->addListener(this);
}

TransferInfoManager::~TransferInfoManager() {
    if (auto* downloads = DownloadManager::getInstance())
        downloads->removeListener(this);
    if (auto* uploads = UploadManager::getInstance())
        uploads->removeListener(this);
    if (auto* connections = ConnectionManager::getInstance())
        connections->removeListener(this);
    // Cleared only after the three listeners are removed. Records that a caller still holds
    // through a shared pointer survive this.
    WLock l(cs);
    transfers.clear();
}

// Copies the pointers, not the records: the list stays usable after a record leaves the map, but
// its fields go on changing while the caller reads them.
TransferInfoList TransferInfoManager::getTransfers() const {
    TransferInfoList list;
    RLock l(cs);
    list.reserve(transfers.size());
    for (const auto& [token, info] : transfers)
        list.push_back(info);
    return list;
}

TransferInfoPtr TransferInfoManager::findTransfer(uint32_t id) const {
    RLock l(cs);
    // The map is keyed by token, so a search by id walks the records. An id is fixed at
    // construction, which is why it can be read without the record's lock.
    const auto found = std::find_if(transfers.begin(), transfers.end(),
                                    [id](const auto& entry) { return entry.second->getId() == id; });
    return found == transfers.end() ? nullptr : found->second;
}

TransferInfoPtr TransferInfoManager::findTransfer(const std::string& token) const {
    RLock l(cs);
    const auto found = transfers.find(token);
    return found == transfers.end() ? nullptr : found->second;
}

TransferInfoPtr TransferInfoManager::createTransfer(const ConnectionQueueItem& item, const std::string& status) {
    const bool download = item.getConnType() == ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD;
    TransferInfoPtr info;
    {
        // The write lock is held from the id check to the insertion; otherwise two threads could
        // both find the same id free and use it.
        WLock l(cs);
        // The API finds a record by its id: two records must never share one.
        const auto taken = [this](uint32_t id) {
            return std::any_of(transfers.begin(), transfers.end(),
                               [id](const auto& entry) { return entry.second->getId() == id; });
        };
        uint32_t id = Util::rand();
        while (taken(id))
            id = Util::rand();
        info = std::make_shared<TransferInfo>(item.getHintedUser(), download, item.getToken(), id);
        // A record already held under this token is replaced in the map.
        transfers[item.getToken()] = info;
    }
    // Filled in after the map lock is released, so that neither the record's lock nor the queue is
    // waited for while other threads need the map.
    info->change([&status](TransferInfo::Fields& fields) { fields.statusString = status; });
    updateQueueInfo(*info);
    return info;
}

// Shows what the queue would fetch next from this user, before any transfer exists. Uploads have
// no queue item, and when the queue has nothing for the user the fields keep their earlier values.
void TransferInfoManager::updateQueueInfo(TransferInfo& info) {
    if (!info.isDownload())
        return;
    auto* queue = QueueManager::getInstance();
    if (!queue)
        return;
    // getFields copies the user and lets go of the record's lock before the queue is called, so
    // the two locks are not nested here.
    const auto file = queue->getNextDownloadInfo(info.getFields().user);
    if (!file)
        return;
    info.change([&file](TransferInfo::Fields& fields) {
        // The numbers are those of Transfer::Type: 2 partial list, 1 full list, 0 file. The
        // partial flag is tested first, so an item carrying both flags is shown as partial.
        fields.type = file->isSet(QueueItem::FLAG_PARTIAL_LIST) ? 2 : file->isSet(QueueItem::FLAG_FILE_LIST) ? 1 : 0;
        fields.target = file->getTarget();
        fields.size = file->getSize();
        fields.queueItemId = file->getToken();
    });
}

bool TransferInfoManager::failTransfer(const TransferInfoPtr& info, const std::string& reason) {
    bool failed = false;
    info->change([&](TransferInfo::Fields& fields) {
        // Test and change happen under one lock: of two threads reporting the same broken
        // connection, exactly one gets past this line and announces it. The state must leave
        // STATE_FAILED, as a retry or a new transfer makes it do, before another failure is
        // announced.
        if (fields.state == TransferInfo::STATE_FAILED)
            return;
        failed = true;
        fields.statusString = reason;
        // -1 marks the figures as not known, unlike the 0 that a finished transfer leaves in speed
        // and time left.
        fields.timeLeft = -1;
        fields.bytesTransferred = -1;
        fields.speed = -1;
        fields.state = TransferInfo::STATE_FAILED;
    });
    if (!failed)
        return false;
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::STATE | TransferInfo::STATUS | TransferInfo::BYTES_TRANSFERRED | TransferInfo::SPEED |
             TransferInfo::SECONDS_LEFT,
         false);
    fire(TransferInfoManagerListener::Failed(), info);
    return true;
}

void TransferInfoManager::on(ConnectionManagerListener::Added, const ConnectionQueueItem* item) noexcept {
    if (isChat(*item))
        return;
    // The record is already in the map with its queue details when listeners hear of it, so they
    // can look it up by token or id at once.
    fire(TransferInfoManagerListener::Added(), createTransfer(*item, text(ResourceManager::Connecting)));
}

void TransferInfoManager::on(ConnectionManagerListener::Removed, const ConnectionQueueItem* item) noexcept {
    // A chat has no record; its peer-chosen token may be a transfer's.
    if (isChat(*item))
        return;
    TransferInfoPtr info;
    {
        WLock l(cs);
        const auto found = transfers.find(item->getToken());
        if (found == transfers.end())
            return;
        // This copy keeps the record alive past the erase, so the event below can still hand it to
        // listeners after the lock is gone.
        info = found->second;
        transfers.erase(found);
    }
    fire(TransferInfoManagerListener::Removed(), info);
}

void TransferInfoManager::on(ConnectionManagerListener::Failed, const ConnectionQueueItem* item,
                             const std::string& reason) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    // Set before failTransfer, so that listeners of the failure already see the bundle. It is
    // written even when the record had failed before.
    info->change([item](TransferInfo::Fields& fields) { fields.bundle = item->getLastBundle(); });
    const bool tooOld = item->getUser()->isSet(User::UNSUPPORTED_CLIENT);
    // For a client marked unsupported, the text about a too old source takes the place of the
    // connection's own reason.
    failTransfer(info, tooOld ? text(ResourceManager::SourceTooOld) : reason);
}

void TransferInfoManager::on(ConnectionManagerListener::Updated, const ConnectionQueueItem* item) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    // Back to waiting for a new attempt, which also ends a failed state and lets the next failure
    // be announced. The user may now be reached through another hub, so the hint is taken again.
    info->change([item](TransferInfo::Fields& fields) {
        fields.state = TransferInfo::STATE_WAITING;
        fields.statusString = text(ResourceManager::Connecting);
        fields.user.hint = item->getHubHint();
    });
    // The queue may have changed since the last attempt, so target, type and size are looked up
    // anew before the event names them.
    updateQueueInfo(*info);
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::STATE | TransferInfo::TARGET | TransferInfo::TYPE | TransferInfo::SIZE | TransferInfo::STATUS |
             TransferInfo::USER | TransferInfo::QUEUE_ID,
         false);
}

void TransferInfoManager::on(ConnectionManagerListener::UserUpdated, const ConnectionQueueItem* item) noexcept {
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    info->change([item](TransferInfo::Fields& fields) { fields.user.hint = item->getHubHint(); });
    fire(TransferInfoManagerListener::Updated(), info, static_cast<int>(TransferInfo::USER), false);
}

void TransferInfoManager::on(ConnectionManagerListener::Forced, const ConnectionQueueItem* item) noexcept {
    // An item with a connection is not retried: its record goes on showing that connection.
    if (item->getState() == ConnectionQueueItem::STATE_ACTIVE || item->getState() == ConnectionQueueItem::STATE_RUNNING)
        return;
    const auto info = findTransfer(item->getToken());
    if (!info)
        return;
    // Leaves STATE_FAILED as well, so a forced attempt that fails is announced again.
    info->change([](TransferInfo::Fields& fields) {
        fields.state = TransferInfo::STATE_WAITING;
        fields.statusString = text(ResourceManager::ConnectingForced);
    });
    fire(TransferInfoManagerListener::Updated(), info, TransferInfo::STATE | TransferInfo::STATUS, false);
}

// ---- Transfers ----

TransferInfoPtr TransferInfoManager::findTransfer(const Transfer& transfer) const {
    return findTransfer(transfer.getConnectionToken());
}

// Marks the record as running and fills it from the transfer. The status text and the bundle are
// left alone: a caller that wants them in the events fired here must set them first.
void TransferInfoManager::startTransfer(const TransferInfoPtr& info, const Transfer& transfer) {
    const auto& connection = transfer.getUserConnection();
    const auto* socket = connection.getSocket();
    // Read before the record is locked, which keeps socket calls out of that lock. Without a
    // socket both texts are empty.
    const std::string ip = socket ? socket->getIp() : std::string();
    const std::string encryption = socket ? socket->getTlsInfo() : std::string();
    info->change([&](TransferInfo::Fields& fields) {
        fields.bytesTransferred = transfer.getPos();
        fields.target = transfer.getPath();
        // The start as the record sees it: for a download the moment of the request, not of the
        // first data. updateProgress measures its first second from here.
        fields.started = TimerManager::getTick();
        fields.type = transfer.getType();
        fields.state = TransferInfo::STATE_RUNNING;
        fields.size = transfer.getSegment().getSize();
        fields.ip = ip;
        fields.encryption = encryption;
        fields.flags = flagsOf(transfer);
    });
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::STATE | TransferInfo::TARGET | TransferInfo::TYPE | TransferInfo::SIZE | TransferInfo::STATUS |
             TransferInfo::BYTES_TRANSFERRED | TransferInfo::TIME_STARTED | TransferInfo::SPEED | TransferInfo::IP |
             TransferInfo::FLAGS | TransferInfo::ENCRYPTION | TransferInfo::QUEUE_ID,
         false);
    fire(TransferInfoManagerListener::Starting(), info);
}

TransferInfoPtr TransferInfoManager::updateProgress(const Transfer& transfer, bool download) {
    const auto info = findTransfer(transfer);
    if (!info)
        return nullptr;
    // The figures are taken from the transfer first, so the record stays locked only for the
    // writes.
    const int64_t speed = transfer.getAverageSpeed();
    const int64_t pos = transfer.getPos();
    const int64_t secondsLeft = transfer.getSecondsLeft();
    const uint64_t now = TimerManager::getTick();
    info->change([&](TransferInfo::Fields& fields) {
        fields.speed = speed;
        fields.bytesTransferred = pos;
        fields.timeLeft = secondsLeft;
        // With started at 5000, a tick at 5999 still reads as starting and one at 6000 shows the
        // percentage.
        if (now - fields.started < STARTING_MS)
            fields.statusString = text(download ? ResourceManager::DownloadStarting : ResourceManager::UploadStarting);
        else
            fields.statusString = runningText(pos, fields.size);
    });
    fire(TransferInfoManagerListener::Updated(), info, progressFlags, true);
    return info;
}

void TransferInfoManager::finishTransfer(const Transfer& transfer, bool download) {
    const auto info = findTransfer(transfer);
    if (!info)
        return;
    const int64_t size = transfer.getSegment().getSize();
    info->change([&](TransferInfo::Fields& fields) {
        fields.statusString =
            text(download ? ResourceManager::DownloadFinishedIdle : ResourceManager::UploadFinishedIdle);
        fields.speed = 0;
        fields.timeLeft = 0;
        fields.state = TransferInfo::STATE_FINISHED;
        // The whole segment's size, not the last sampled position, so a finished item shows all
        // its bytes even if it ended between two ticks.
        fields.bytesTransferred = size;
    });
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::STATE | TransferInfo::STATUS | TransferInfo::BYTES_TRANSFERRED | TransferInfo::TIME_STARTED |
             TransferInfo::SPEED | TransferInfo::SECONDS_LEFT,
         false);
    fire(TransferInfoManagerListener::Completed(), info);
}

void TransferInfoManager::on(DownloadManagerListener::Requesting, Download* download, bool) noexcept {
    const auto info = findTransfer(*download);
    if (!info)
        return;
    const std::string bundle = download->getBundle() ? std::to_string(download->getBundle()->getToken()) : "";
    // Status and bundle go in before startTransfer, whose events then carry them. A download
    // without a bundle clears the one left by the connection's previous transfer.
    info->change([&bundle](TransferInfo::Fields& fields) {
        fields.statusString = text(ResourceManager::Requesting);
        fields.bundle = bundle;
    });
    startTransfer(info, *download);
}

void TransferInfoManager::on(DownloadManagerListener::Starting, Download* download) noexcept {
    const auto info = findTransfer(*download);
    if (!info)
        return;
    const int64_t size = download->getSegment().getSize();
    // State and start time stay as the request set them. Size and flags are read again, replacing
    // the values stored at that time.
    info->change([&](TransferInfo::Fields& fields) {
        fields.statusString = text(ResourceManager::DownloadStarting);
        fields.flags = flagsOf(*download);
        fields.size = size;
    });
    fire(TransferInfoManagerListener::Updated(), info,
         TransferInfo::SIZE | TransferInfo::STATUS | TransferInfo::FLAGS, false);
    fire(TransferInfoManagerListener::Starting(), info);
}

void TransferInfoManager::on(DownloadManagerListener::Tick, const std::vector<Download*>& downloads) noexcept {
    TransferInfoList ticked;
    for (const auto* download : downloads) {
        // Each record is announced on its own with the tick mark set; those found are then
        // announced once more together as a list. With none found, no list event is fired.
        if (auto info = updateProgress(*download, true))
            ticked.push_back(std::move(info));
    }
    if (!ticked.empty())
        fire(TransferInfoManagerListener::Tick(), ticked, progressFlags);
}

void TransferInfoManager::on(DownloadManagerListener::Complete, Download* download, bool) noexcept {
    finishTransfer(*download, true);
}

void TransferInfoManager::on(DownloadManagerListener::Failed, Download* download,
                             const std::string& reason) noexcept {
    const auto info = findTransfer(*download);
    if (!info)
        return;
    const std::string cause = slowCauseOf(*download);
    // No cause from the queue means an ordinary failure; if the connection has already reported
    // it, failTransfer ignores this one.
    if (cause.empty()) {
        failTransfer(info, reason);
        return;
    }
    const std::string shown = reason + ": " + cause;
    // Normally the connection's failure is first and shows only the reason, so the cause is joined
    // on afterwards. If this event is first, the full text goes in at once and nothing needs
    // amending.
    if (!failTransfer(info, shown))
        amendFailure(info, reason, shown);
}

void TransferInfoManager::amendFailure(const TransferInfoPtr& info, const std::string& reason,
                                       const std::string& shown) {
    bool amended = false;
    info->change([&](TransferInfo::Fields& fields) {
        // Only the very text this failure produced is extended: "Timeout" becomes "Timeout: " and
        // the cause. A record that has moved on to a retry, or shows another text such as the too
        // old source, is left as it is.
        if (fields.state != TransferInfo::STATE_FAILED || fields.statusString != reason)
            return;
        amended = true;
        fields.statusString = shown;
    });
    if (amended)
        fire(TransferInfoManagerListener::Updated(), info, static_cast<int>(TransferInfo::STATUS), false);
}

void TransferInfoManager::on(UploadManagerListener::Starting, const Upload* upload) noexcept {
    const auto info = findTransfer(*upload);
    if (!info)
        return;
    // Fired without the upload manager's lock, but within the delivery of its listener list, which
    // its second tick takes while holding that lock: waiting for the lock here would stop both.
    const std::string bundle = bundleOf(*upload);
    info->change([&bundle](TransferInfo::Fields& fields) { fields.bundle = bundle; });
    startTransfer(info, *upload);
}

void TransferInfoManager::on(UploadManagerListener::Tick, const UploadList& uploads) noexcept {
    TransferInfoList ticked;
    for (const auto* upload : uploads) {
        // An upload that has sent nothing yet keeps its earlier status and is left out of the list
        // event.
        if (upload->getPos() == 0)
            continue;
        if (auto info = updateProgress(*upload, false)) {
            // Read again at each tick, since the upload may have been moved to another bundle
            // while running.
            info->change([upload](TransferInfo::Fields& fields) { fields.bundle = bundleOf(*upload); });
            ticked.push_back(std::move(info));
        }
    }
    if (!ticked.empty())
        fire(TransferInfoManagerListener::Tick(), ticked, progressFlags);
}

void TransferInfoManager::on(UploadManagerListener::Complete, const Upload* upload) noexcept {
    finishTransfer(*upload, false);
}

} // namespace vesk
