#ifndef TORVANE_WEBAPI_SEARCHENTITY_H
#define TORVANE_WEBAPI_SEARCHENTITY_H

#include "api/SubApiModule.h"
#include "listview/GroupedResultProperties.h"
#include "listview/ListViewController.h"

#include <torvane/SearchInstance.h>
#include <torvane/SearchInstanceListener.h>

#include <cstdint>
#include <optional>
#include <string>

namespace webserver {

// One search instance of the section "search" (search/<id>/...): hub and user searches, the
// grouped results with "search_view", the users' results of a group, downloads of a result, and
// the instance's events with its id.
//
// Threads: the instance's events arrive on the thread that delivered a result or sent the search
// (hub, UDP and timer threads, or the request thread inside hubSearch); they touch the view only
// through its locked reports. Downloads run as tasks of the web server's task pool.
// The parent holds the module while it is listed; the instance outlives it.
class SearchEntity : public SubApiModule<uint32_t, SearchEntity, uint32_t, SubscribableApiModule>,
                     private vesk::SearchInstanceListener {
public:
    using ResultView = ListViewController<vesk::GroupedSearchResultPtr, GROUPED_PROP_LAST>;

    static const SubscriptionNames subscriptionList;
    static constexpr int64_t VIEW_UPDATE_INTERVAL_MILLIS = 200;

    SearchEntity(ParentType* parent, const vesk::SearchInstancePtr& instance);
    ~SearchEntity() override;

    void init() override;
    uint32_t getId() const override;
    const vesk::SearchInstancePtr& getInstance() const noexcept { return instance; }

    // The "query" JSON of a search; null without one.
    static json serializeSearchQuery(const vesk::SearchPtr& search);
    static json serializeSearchResult(const vesk::SearchResultPtr& result);
    json serializeQueueInfo(uint64_t queueTime, size_t queuedCount) const;

private:
    int handlePostHubSearch(ApiRequest& request);
    int handlePostUserSearch(ApiRequest& request);
    int handleGetResults(ApiRequest& request);
    int handleGetResult(ApiRequest& request);
    int handleGetChildren(ApiRequest& request);
    int handleDownload(ApiRequest& request);

    vesk::GroupedSearchResultPtr requireResult(const ApiRequest& request) const;
    std::string currentSearchToken() const;
    // The token of the search that the group belongs to; none when the instance no longer holds the
    // group, as for a result matched just before a new search and announced after its reset.
    std::optional<std::string> searchTokenOf(const vesk::GroupedSearchResultPtr& group) const;
    void sendResultEvent(const std::string& name, const std::string& searchToken,
                         const vesk::GroupedSearchResultPtr& group);

    void on(vesk::SearchInstanceListener::GroupedResultAdded, const GroupPtr& group) noexcept override;
    void on(vesk::SearchInstanceListener::GroupedResultUpdated, const GroupPtr& group,
            const ResultPtr& result) noexcept override;
    void on(vesk::SearchInstanceListener::ChildResultAdded, const ResultPtr& result,
            const GroupPtr& group) noexcept override;
    void on(vesk::SearchInstanceListener::Reset) noexcept override;
    void on(vesk::SearchInstanceListener::HubSearchQueued, const std::string& token, uint64_t queueTime,
            size_t queuedCount) noexcept override;
    void on(vesk::SearchInstanceListener::HubSearchSent, const std::string& token, int sent) noexcept override;

    const vesk::SearchInstancePtr instance;
    ResultView resultView;
};

} // namespace webserver

#endif
