#ifndef TORVANE_WEBAPI_TRANSFERAPI_H
#define TORVANE_WEBAPI_TRANSFERAPI_H

#include "api/SubscribableApiModule.h"
#include "listview/ListViewController.h"
#include "listview/TransferProperties.h"

#include <torvane/TransferInfoManagerListener.h>

#include <set>

namespace webserver {

// The section "transfers": the running downloads and uploads of the transfer records in the live
// view "transfer_view", one transfer, forcing a download's connection attempt or closing a
// transfer's connection, the byte totals, and statistics pushed once a second with only what
// changed since the last push.
//
// Threads: the record events arrive on connection, socket and timer threads of the core and only
// queue view changes and send events. sendStatistics runs on the module's web server timer, one
// run at a time, and is the only user of lastStats. The listener is removed before the view goes.
class TransferApi : public SubscribableApiModule, private vesk::TransferInfoManagerListener {
public:
    using View = ListViewController<vesk::TransferInfoPtr, TRANSFER_PROP_LAST>;
    using PropertyIdSet = std::set<int>;

    static constexpr uint64_t STATISTICS_INTERVAL_MILLIS = 1000;
    static constexpr int64_t VIEW_UPDATE_INTERVAL_MILLIS = 200;

    explicit TransferApi(Session* session);
    ~TransferApi() override;

    // The timer's body: "transfer_statistics" with the values changed since the last one sent.
    void sendStatistics();
    static json serializeTransferStats();
    static json serializeTransferredBytes();
    // The properties that the record's update flags name; "name" always.
    static PropertyIdSet getPropertyIds(int updateFlags);

private:
    static vesk::TransferInfoList getTransfers();
    // 404 "Transfer <id> was not found" when no record has the request's id.
    static vesk::TransferInfoPtr getTransfer(const ApiRequest& request);

    int handleGetTransfers(ApiRequest& request);
    int handleGetTransfer(ApiRequest& request);
    int handleForce(ApiRequest& request);
    int handleDisconnect(ApiRequest& request);
    int handleGetTransferredBytes(ApiRequest& request);
    int handleGetStats(ApiRequest& request);

    void sendTransfer(const std::string& eventName, const vesk::TransferInfoPtr& transfer);

    void on(vesk::TransferInfoManagerListener::Added, const vesk::TransferInfoPtr& transfer) noexcept override;
    void on(vesk::TransferInfoManagerListener::Updated, const vesk::TransferInfoPtr& transfer, int updateFlags,
            bool tick) noexcept override;
    void on(vesk::TransferInfoManagerListener::Removed, const vesk::TransferInfoPtr& transfer) noexcept override;
    void on(vesk::TransferInfoManagerListener::Failed, const vesk::TransferInfoPtr& transfer) noexcept override;
    void on(vesk::TransferInfoManagerListener::Starting, const vesk::TransferInfoPtr& transfer) noexcept override;
    void on(vesk::TransferInfoManagerListener::Completed, const vesk::TransferInfoPtr& transfer) noexcept override;

    json lastStats;
    TimerPtr timer;
    View view;
};

} // namespace webserver

#endif
