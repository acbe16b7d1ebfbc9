/*
 * Runs a search and turns what the managers report back into grouped results and listener events.
 * hubSearch and userSearch both pass through reset, which installs the new search under cs, so
 * that later results and hub events are judged against it. Results enter at onResultReceived; hub
 * events take hubs out of the queued set in removeQueuedHub, which announces the search as sent
 * once the set runs empty. Listeners are fired after cs is released, so they may call the getters.
 */
#include "SearchInstance.h"

#include "Client.h"
#include "ClientManager.h"
#include "SearchManager.h"
#include "SearchQuery.h"
#include "TimerManager.h"

#include <algorithm>
#include <ctime>

namespace vesk {

namespace {

std::atomic<uint32_t> nextToken{1};

// Queued searches wait this long or more before the instance tracks each hub until it sent them.
constexpr uint64_t TRACKED_QUEUE_TIME_MS = 1000;

uint64_t nowSeconds() {
    return static_cast<uint64_t>(std::time(nullptr));
}

} // namespace

SearchInstance::SearchInstance(std::string ownerId, uint64_t expirationMs)
    : token(nextToken++),
      ownerId(std::move(ownerId)),
      expirationTick(expirationMs == 0 ? 0 : TimerManager::getTick() + expirationMs) {
    ClientManager::getInstance()->addListener(this);
    SearchManager::getInstance()->addListener(this);
}

SearchInstance::~SearchInstance() {
    // Queued searches name their owner by a bare pointer, so they are cancelled before the object
    // goes.
    if (auto* registry = ClientManager::getInstance()) {
        registry->cancelSearch(this);
        registry->removeListener(this);
    }
    if (auto* searches = SearchManager::getInstance())
        searches->removeListener(this);
}

void SearchInstance::reset(const SearchPtr& search) {
    // Comes before the swap: if a hub still sends the old search meanwhile, the count it raises is
    // zeroed below with the rest.
    ClientManager::getInstance()->cancelSearch(this);
    {
        WLock l(cs);
        currentSearchToken = search->token;
        currentQuery.reset(SearchQuery::fromSearch(*search));
        currentSearch = search;
        results.clear();
        queuedHubUrls.clear();
        sentHubUrls.clear();
        searchesSent = 0;
        filteredResultCount = 0;
    }
    fire(SearchInstanceListener::Reset());
}

SearchQueueInfo SearchInstance::hubSearch(const std::vector<std::string>& hubUrls, const SearchPtr& search) {
    // Stays held while listeners are fired, so a listener must not start a search on this instance
    // from its callback: the mutex is not recursive.
    std::lock_guard<std::mutex> started(searchStartLock);
    reset(search);
    auto info = SearchManager::getInstance()->search(hubUrls, search, this);
    if (info.queuedHubUrls.empty())
        return info;

    lastSearchTime = nowSeconds();
    fire(SearchInstanceListener::HubSearchQueued(), search->token, info.queueTime, info.queuedHubUrls.size());
    // Below 1000 ms the queued hubs are reported as sent at once: 3 hubs at 999 ms give 3. Nothing
    // is tracked then, so removeQueuedHub finds nothing to erase and the event is not repeated.
    if (info.queueTime < TRACKED_QUEUE_TIME_MS)
        fire(SearchInstanceListener::HubSearchSent(), search->token, static_cast<int>(info.queuedHubUrls.size()));
    else if (trackQueuedHubs(info.queuedHubUrls))
        fire(SearchInstanceListener::HubSearchSent(), search->token, getSearchesSent());
    return info;
}

bool SearchInstance::trackQueuedHubs(const std::set<std::string>& hubUrls) {
    WLock l(cs);
    // A hub whose turn had come sent the search while it was being queued elsewhere.
    for (const auto& hubUrl : hubUrls) {
        // With A, B and C queued and A already sent, only B and C are tracked; A would otherwise
        // wait for an event that has passed.
        if (sentHubUrls.count(hubUrl) == 0)
            queuedHubUrls.insert(hubUrl);
    }
    return queuedHubUrls.empty();
}

bool SearchInstance::userSearch(const HintedUser& user, const SearchPtr& search, std::string& error) {
    std::lock_guard<std::mutex> started(searchStartLock);
    reset(search);
    // On failure the reset stands: earlier results are gone and this search stays current, while
    // lastSearchTime keeps its old value.
    if (!ClientManager::getInstance()->directSearch(user, search, error))
        return false;
    lastSearchTime = nowSeconds();
    return true;
}

void SearchInstance::onResultReceived(const SearchResultPtr& result) {
    SearchResult::RelevanceInfo relevance;
    GroupedSearchResultPtr group;
    bool created = false;
    {
        WLock l(cs);
        if (!currentQuery)
            return;
        if (!result->getRelevance(*currentQuery, relevance, currentSearchToken)) {
            ++filteredResultCount;
        } else {
            const auto found = results.find(result->getTTH());
            if (found != results.end()) {
                group = found->second;
            } else {
                group = std::make_shared<GroupedSearchResult>(result, relevance);
                results.emplace(result->getTTH(), group);
                created = true;
            }
        }
    }

    // The first result of a TTH makes its group and is also announced as a child; one that
    // addChildResult turns down fires nothing and is not counted as filtered.
    if (!group) {
        fire(SearchInstanceListener::ResultFiltered());
    } else if (created) {
        fire(SearchInstanceListener::GroupedResultAdded(), group);
        fire(SearchInstanceListener::ChildResultAdded(), result, group);
    } else if (group->addChildResult(result)) {
        fire(SearchInstanceListener::GroupedResultUpdated(), group, result);
        fire(SearchInstanceListener::ChildResultAdded(), result, group);
    }
}

void SearchInstance::removeQueuedHub(const std::string& hubUrl) {
    std::string searchToken;
    int sent = 0;
    {
        WLock l(cs);
        // Only the hub that empties the set gets past this: with A and B queued, A returns here
        // and B reports.
        if (queuedHubUrls.erase(hubUrl) == 0 || !queuedHubUrls.empty())
            return;
        searchToken = currentSearchToken;
        // Counts hubs that sent, not hubs that left: A sending and B disconnecting gives 1.
        sent = searchesSent;
    }
    fire(SearchInstanceListener::HubSearchSent(), searchToken, sent);
}

GroupedSearchResultPtr SearchInstance::getResult(const TTHValue& tth) const {
    RLock l(cs);
    const auto found = results.find(tth);
    return found == results.end() ? nullptr : found->second;
}

GroupedSearchResultList SearchInstance::getResultList() const {
    GroupedSearchResultList list;
    RLock l(cs);
    list.reserve(results.size());
    for (const auto& entry : results)
        list.push_back(entry.second);
    return list;
}

GroupedSearchResultList SearchInstance::getResultSet() const {
    auto list = getResultList();
    std::vector<std::pair<double, GroupedSearchResultPtr>> scored;
    scored.reserve(list.size());
    // Each relevance is read once, before sorting: a group may gain results on another thread, and
    // scores changing mid-sort would break the ordering std::sort relies on.
    for (auto& group : list)
        scored.emplace_back(group->getTotalRelevance(), std::move(group));
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    list.clear();
    for (auto& entry : scored)
        list.push_back(std::move(entry.second));
    return list;
}

size_t SearchInstance::getResultCount() const {
    RLock l(cs);
    return results.size();
}

size_t SearchInstance::getQueueCount() const {
    RLock l(cs);
    return queuedHubUrls.size();
}

uint64_t SearchInstance::getQueueTime() const {
    return ClientManager::getInstance()->getMaxSearchQueueTime(this).value_or(0);
}

std::optional<uint64_t> SearchInstance::getTimeToExpiration() const {
    if (expirationTick == 0)
        return std::nullopt;
    const auto now = TimerManager::getTick();
    // Unsigned, so a passed expiration must not be subtracted: expiring at 5000, tick 4000 gives
    // 1000 and tick 6000 gives 0.
    return expirationTick > now ? expirationTick - now : 0;
}

uint64_t SearchInstance::getTimeFromLastSearch() const {
    const uint64_t last = lastSearchTime;
    if (last == 0)
        return 0;
    const auto now = nowSeconds();
    // Wall-clock time can be set back, which would make the unsigned difference wrap.
    return now > last ? now - last : 0;
}

SearchPtr SearchInstance::getCurrentSearch() const {
    RLock l(cs);
    return currentSearch;
}

int SearchInstance::getFilteredResultCount() const {
    RLock l(cs);
    return filteredResultCount;
}

int SearchInstance::getSearchesSent() const {
    RLock l(cs);
    return searchesSent;
}

void SearchInstance::on(SearchManagerListener::SearchResultReceived, const SearchResultPtr& result) noexcept {
    onResultReceived(result);
}

void SearchInstance::on(ClientManagerListener::OutgoingSearch, const std::string& hubUrl,
                        const SearchPtr& search) noexcept {
    if (search->owner != this)
        return;
    {
        // Check and count share one lock, so a reset cannot slip in between and have the old
        // search's send counted for the new one.
        WLock l(cs);
        // A search that a new one replaced may leave a hub's queue just before it is cancelled.
        if (search != currentSearch)
            return;
        ++searchesSent;
        sentHubUrls.insert(hubUrl);
    }
    removeQueuedHub(hubUrl);
}

void SearchInstance::on(ClientManagerListener::ClientDisconnected, const std::string& hubUrl) noexcept {
    removeQueuedHub(hubUrl);
}

// The old hub goes with its queue, and reports no failure the registry would pass on.
void SearchInstance::on(ClientManagerListener::ClientRedirected, const ClientPtr& oldClient,
                        const ClientPtr&) noexcept {
    removeQueuedHub(oldClient->getHubUrl());
}

} // namespace vesk
