#ifndef TORVANE_SEARCHINSTANCE_H
#define TORVANE_SEARCHINSTANCE_H

#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "GroupedSearchResult.h"
#include "HintedUser.h"
#include "Search.h"
#include "SearchInstanceListener.h"
#include "SearchManagerListener.h"
#include "Speaker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk {

class SearchQuery;
struct SearchQueueInfo;

// The searching context of one owner (a search view of an API client): runs one search at a
// time on hubs or with one user, keeps the results that match it grouped by TTH, and reports
// every change to its listeners.
//
// Threads: results arrive on the UDP listener and hub threads, queue events on hub and timer
// threads, the API reads from its own. cs guards the groups map, the queued hubs, the current
// search and query and the counts; matching takes it exclusively since the query keeps scratch
// state. Group contents have their own lock. Only the search manager creates instances; an
// instance must be destroyed before the client and search managers.
class SearchInstance : public Speaker<SearchInstanceListener>,
                       private SearchManagerListener,
                       private ClientManagerListener {
public:
    // The expiration is in ms from now; 0 never expires.
    SearchInstance(std::string ownerId, uint64_t expirationMs);
    ~SearchInstance() override;
    SearchInstance(const SearchInstance&) = delete;
    SearchInstance& operator=(const SearchInstance&) = delete;

    // Cancels what is queued, takes the search as the current one and forgets the results.
    void reset(const SearchPtr& search);
    SearchQueueInfo hubSearch(const std::vector<std::string>& hubUrls, const SearchPtr& search);
    bool userSearch(const HintedUser& user, const SearchPtr& search, std::string& error);

    GroupedSearchResultPtr getResult(const TTHValue& tth) const;
    GroupedSearchResultList getResultList() const;
    // Highest total relevance first.
    GroupedSearchResultList getResultSet() const;
    size_t getResultCount() const;
    size_t getQueueCount() const;
    // The longest any hub still holds our search, in ms; 0 when none is queued.
    uint64_t getQueueTime() const;
    // Empty without an expiration; never below 0.
    std::optional<uint64_t> getTimeToExpiration() const;
    // Seconds; 0 before the first search.
    uint64_t getTimeFromLastSearch() const;

    uint32_t getToken() const noexcept { return token; }
    const std::string& getOwnerId() const noexcept { return ownerId; }
    SearchPtr getCurrentSearch() const;
    int getFilteredResultCount() const;
    int getSearchesSent() const;

private:
    void onResultReceived(const SearchResultPtr& result);
    void removeQueuedHub(const std::string& hubUrl);
    // Waits for the hubs that have not sent the search yet; true when none is left.
    bool trackQueuedHubs(const std::set<std::string>& hubUrls);

    void on(SearchManagerListener::SearchResultReceived, const SearchResultPtr& result) noexcept override;
    void on(ClientManagerListener::OutgoingSearch, const std::string& hubUrl,
            const SearchPtr& search) noexcept override;
    void on(ClientManagerListener::ClientDisconnected, const std::string& hubUrl) noexcept override;
    void on(ClientManagerListener::ClientRedirected, const ClientPtr& oldClient,
            const ClientPtr& newClient) noexcept override;

    const uint32_t token;
    const std::string ownerId;
    const uint64_t expirationTick;

    std::unordered_map<TTHValue, GroupedSearchResultPtr> results;
    std::shared_ptr<SearchQuery> currentQuery;
    SearchPtr currentSearch;
    std::string currentSearchToken;
    std::unordered_set<std::string> queuedHubUrls;
    // The hubs that sent the current search, also before its queued hubs were tracked.
    std::unordered_set<std::string> sentHubUrls;
    std::atomic<uint64_t> lastSearchTime{0};
    int searchesSent = 0;
    int filteredResultCount = 0;
    mutable SharedMutex cs;
    // Held from making a search current until it is handed out, so that two searches started at
    // once are handed out in the order they became current: the later one replaces the earlier
    // on every hub, not only on those the earlier reached first.
    std::mutex searchStartLock;
};

using SearchInstancePtr = std::shared_ptr<SearchInstance>;

} // namespace vesk

#endif
