/*
 * Serves the transfer records over request routes, feeds record changes to the live view and to
 * subscribed events, and pushes statistics from a timer. Routes, view and events all describe a
 * transfer through the same transferPropertyHandler, so a property looks alike wherever it is
 * sent. Statistics are built afresh from the core's managers on each call, and only the timer's
 * push compares them with an earlier set, kept in lastStats. Actions on a transfer look up its
 * record by id and then reach the connection through the record's token.
 */
#include "modules/TransferApi.h"

#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/ConnectionManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TransferInfoManager.h>
#include <torvane/UploadManager.h>

#include <string>
#include <utility>

namespace webserver {

using vesk::TransferInfo;
using vesk::TransferInfoManager;
using vesk::TransferInfoPtr;

namespace {

// Speeds this low are noise of the protocol's own traffic; without a transfer running, more so.
int64_t reportedSpeed(int64_t speed, size_t runningTransfers) {
    // Both limits are inclusive. A speed of 5000 is reported as 0 while nothing runs but as 5000
    // with one transfer running; with a transfer running, 1023 still becomes 0 and 1024 is the
    // first speed shown.
    constexpr int64_t idleNoise = 10239;
    constexpr int64_t busyNoise = 1023;
    return speed <= (runningTransfers == 0 ? idleNoise : busyNoise) ? 0 : speed;
}

// The lifetime total before this process started. The total setting grows on the second tick, the
// socket counters at once, so right after a transfer the total can be briefly below them; a stored
// total may be any number, so it is compared before it is subtracted from.
uint64_t totalBeforeStart(vesk::SettingsManager::Int64Setting total, uint64_t sinceStart) {
    const auto lifetime = vesk::SettingsManager::getInstance()->getInt64(total);
    // The sign is tested before the cast, as a negative total would turn into a huge unsigned
    // number. With a total of 1000 and 300 bytes since the start the result is 700; with a total
    // of 200 it is 0, where a plain subtraction would wrap around.
    return lifetime > 0 && static_cast<uint64_t>(lifetime) > sinceStart ? static_cast<uint64_t>(lifetime) - sinceStart
                                                                        : 0;
}

} // namespace

// The timer is created before the view but its callback cannot run until it is started in the
// body, when all members exist. The view receives getTransfers as its source of items, the same
// list that the plain listing route returns.
TransferApi::TransferApi(Session* session)
    : SubscribableApiModule(session, Access::TRANSFERS,
                            {"transfer_statistics", "transfer_added", "transfer_updated", "transfer_removed",
                             "transfer_starting", "transfer_completed", "transfer_failed"}),
      timer(createTimer([this] { sendStatistics(); }, STATISTICS_INTERVAL_MILLIS)),
      view("transfer_view", this, transferPropertyHandler, getTransfers, VIEW_UPDATE_INTERVAL_MILLIS) {
    addHandler(Access::TRANSFERS, ApiRequest::METHOD_GET, {}, &TransferApi::handleGetTransfers);
    addHandler(Access::TRANSFERS, ApiRequest::METHOD_GET, {idParam()}, &TransferApi::handleGetTransfer);
    addHandler(Access::TRANSFERS, ApiRequest::METHOD_POST, {idParam(), literal("force")}, &TransferApi::handleForce);
    addHandler(Access::TRANSFERS, ApiRequest::METHOD_POST, {idParam(), literal("disconnect")},
               &TransferApi::handleDisconnect);
    addHandler(Access::TRANSFERS, ApiRequest::METHOD_GET, {literal("tranferred_bytes")},
               &TransferApi::handleGetTransferredBytes);
    addHandler(Access::TRANSFERS, ApiRequest::METHOD_GET, {literal("stats")}, &TransferApi::handleGetStats);

    // Starting the timer and adding the listener come last, since both let other threads call into
    // this object.
    timer->start(false);
    TransferInfoManager::getInstance()->addListener(this);
}

TransferApi::~TransferApi() {
    // Both sources of calls from other threads are shut off here in the body, while lastStats and
    // the view still exist; the members are destroyed only after it. Moving either step into a
    // member's or base's destruction would let a late call reach a destroyed member.
    timer->stop(true);
    TransferInfoManager::getInstance()->removeListener(this);
}

vesk::TransferInfoList TransferApi::getTransfers() {
    return TransferInfoManager::getInstance()->getTransfers();
}

TransferInfoPtr TransferApi::getTransfer(const ApiRequest& request) {
    const auto id = request.idParam();
    // The lookup covers finished as well as running transfers only as far as the manager still has
    // a record. The exception ends the calling handler, so callers use the result without testing
    // it.
    auto transfer = TransferInfoManager::getInstance()->findTransfer(id);
    if (!transfer) {
        throw RequestException(404, "Transfer " + std::to_string(id) + " was not found");
    }
    return transfer;
}

// ---- Statistics ----

json TransferApi::serializeTransferStats() {
    const auto* downloads = vesk::DownloadManager::getInstance();
    const auto* uploads = vesk::UploadManager::getInstance();
    const auto* throttle = vesk::ThrottleManager::getInstance();
    // Each count is read once, so the noise limit applied to a speed matches the count sent beside
    // it. Otherwise a transfer ending in between could pair the idle limit with a count of one.
    const auto downloadCount = downloads->getDownloadCount();
    const auto uploadCount = uploads->getUploadCount();
    return {
        {"speed_down", reportedSpeed(downloads->getLastDownSpeed(), downloadCount)},
        {"speed_up", reportedSpeed(downloads->getLastUpSpeed(), uploadCount)},
        {"limit_down", throttle->getDownloadLimit()},
        {"limit_up", throttle->getUploadLimit()},
        {"upload_bundles", uploads->getRunningBundleCount()},
        {"download_bundles", downloads->getRunningBundleCount()},
        {"uploads", uploadCount},
        {"downloads", downloadCount},
        {"queued_bytes", vesk::QueueManager::getInstance()->getTotalQueueSize()},
        {"session_downloaded", vesk::Socket::getTotalDown()},
        {"session_uploaded", vesk::Socket::getTotalUp()},
    };
}

json TransferApi::serializeTransferredBytes() {
    // The counters keep growing, so each is read once and used both as the session value and in
    // the subtraction. That way the session and start values add up to the stored lifetime total
    // whenever that total is the larger.
    const auto downloaded = vesk::Socket::getTotalDown();
    const auto uploaded = vesk::Socket::getTotalUp();
    return {
        {"session_downloaded", downloaded},
        {"session_uploaded", uploaded},
        {"start_total_downloaded", totalBeforeStart(vesk::SettingsManager::TotalDownload, downloaded)},
        {"start_total_uploaded", totalBeforeStart(vesk::SettingsManager::TotalUpload, uploaded)},
    };
}

void TransferApi::sendStatistics() {
    if (!getSubscriptionState("transfer_statistics")) {
        return;
    }
    auto statistics = serializeTransferStats();
    // lastStats starts as null, which equals no object, so the first run with a subscriber sends
    // an event. Later runs stay silent while every value is unchanged.
    if (statistics == lastStats) {
        return;
    }
    // The difference must be taken before lastStats is replaced. If only "downloads" went from 1
    // to 2, the event carries just that member. Runs that send nothing leave lastStats alone, so
    // it holds the values as of the last push.
    sendEvent("transfer_statistics", Serializer::diffObjects(statistics, lastStats));
    lastStats = std::move(statistics);
}

// ---- Routes ----

int TransferApi::handleGetTransfers(ApiRequest& request) {
    auto transfers = json::array();
    for (const auto& transfer : getTransfers()) {
        transfers.push_back(Serializer::serializeItem(transfer, transferPropertyHandler));
    }
    request.setResponseData(std::move(transfers));
    return 200;
}

int TransferApi::handleGetTransfer(ApiRequest& request) {
    request.setResponseData(Serializer::serializeItem(getTransfer(request), transferPropertyHandler));
    return 200;
}

int TransferApi::handleForce(ApiRequest& request) {
    const auto transfer = getTransfer(request);
    // Only downloads can be forced. For an upload nothing is done and the answer is still 204,
    // while an unknown id has already ended in a 404.
    if (transfer->isDownload()) {
        vesk::ConnectionManager::getInstance()->force(transfer->getToken());
    }
    return 204;
}

int TransferApi::handleDisconnect(ApiRequest& request) {
    // Unlike forcing, this applies to uploads and downloads alike.
    vesk::ConnectionManager::getInstance()->disconnect(getTransfer(request)->getToken());
    return 204;
}

int TransferApi::handleGetTransferredBytes(ApiRequest& request) {
    request.setResponseData(serializeTransferredBytes());
    return 200;
}

int TransferApi::handleGetStats(ApiRequest& request) {
    request.setResponseData(serializeTransferStats());
    return 200;
}

// ---- Record events ----

TransferApi::PropertyIdSet TransferApi::getPropertyIds(int updateFlags) {
    // STATE and STATUS both lead to the status property, and the set keeps it once. Flags of
    // STATE, STATUS and SPEED together give name, status and speed; flags of 0 give the name
    // alone. A new update flag needs a row here, or its changes reach neither the view nor the
    // event.
    static const std::pair<int, int> flagProperties[] = {
        {TransferInfo::STATE, TRANSFER_PROP_STATUS},
        {TransferInfo::TARGET, TRANSFER_PROP_TARGET},
        {TransferInfo::TYPE, TRANSFER_PROP_TYPE},
        {TransferInfo::SIZE, TRANSFER_PROP_SIZE},
        {TransferInfo::STATUS, TRANSFER_PROP_STATUS},
        {TransferInfo::BYTES_TRANSFERRED, TRANSFER_PROP_BYTES_TRANSFERRED},
        {TransferInfo::USER, TRANSFER_PROP_USER},
        {TransferInfo::TIME_STARTED, TRANSFER_PROP_TIME_STARTED},
        {TransferInfo::SPEED, TRANSFER_PROP_SPEED},
        {TransferInfo::SECONDS_LEFT, TRANSFER_PROP_SECONDS_LEFT},
        {TransferInfo::IP, TRANSFER_PROP_IP},
        {TransferInfo::FLAGS, TRANSFER_PROP_FLAGS},
        {TransferInfo::ENCRYPTION, TRANSFER_PROP_ENCRYPTION},
        {TransferInfo::QUEUE_ID, TRANSFER_PROP_QUEUE_FILE_ID},
    };
    // The name follows the target and the type, which a client cannot tell from the flags.
    PropertyIdSet ids = {TRANSFER_PROP_NAME};
    for (const auto& [flag, property] : flagProperties) {
        if ((updateFlags & flag) != 0) {
            ids.insert(property);
        }
    }
    return ids;
}

void TransferApi::sendTransfer(const std::string& eventName, const TransferInfoPtr& transfer) {
    // The lambda refers to the caller's pointer, so it must be run before this call returns and
    // not be stored.
    sendIfSubscribed(eventName, [&transfer] { return Serializer::serializeItem(transfer, transferPropertyHandler); });
}

void TransferApi::on(vesk::TransferInfoManagerListener::Added, const TransferInfoPtr& transfer) noexcept {
    // The view is told only while it is active, but the event depends on its own subscription, so
    // a client can follow transfers by events without opening the view.
    if (view.isActive()) {
        view.onItemAdded(transfer);
    }
    sendTransfer("transfer_added", transfer);
}

void TransferApi::on(vesk::TransferInfoManagerListener::Updated, const TransferInfoPtr& transfer, int updateFlags,
                     bool) noexcept {
    // The set is worked out once and shared, so the view and the event report the same properties
    // for one update.
    const auto ids = getPropertyIds(updateFlags);
    if (view.isActive()) {
        view.onItemUpdated(transfer, ids);
    }
    sendIfSubscribed("transfer_updated", [&] {
        auto changed = Serializer::serializeItemProperties(transfer, transferPropertyHandler, ids);
        // getPropertyIds never yields the id, so it is added by hand; without it a client could
        // not tell which transfer the partial object belongs to.
        changed["id"] = vesk::itemIdOf(transfer);
        return changed;
    });
}

void TransferApi::on(vesk::TransferInfoManagerListener::Removed, const TransferInfoPtr& transfer) noexcept {
    if (view.isActive()) {
        view.onItemRemoved(transfer);
    }
    sendTransfer("transfer_removed", transfer);
}

// Failures, starts and completions send the whole record as an event and leave the view alone. The
// view's rows change only through the added, updated and removed callbacks.
void TransferApi::on(vesk::TransferInfoManagerListener::Failed, const TransferInfoPtr& transfer) noexcept {
    sendTransfer("transfer_failed", transfer);
}

void TransferApi::on(vesk::TransferInfoManagerListener::Starting, const TransferInfoPtr& transfer) noexcept {
    sendTransfer("transfer_starting", transfer);
}

void TransferApi::on(vesk::TransferInfoManagerListener::Completed, const TransferInfoPtr& transfer) noexcept {
    sendTransfer("transfer_completed", transfer);
}

} // namespace webserver
