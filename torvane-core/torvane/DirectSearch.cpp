#include "DirectSearch.h"

#include "ClientManager.h"
#include "SearchManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

// Answers come in one burst; a second without one ends it.
constexpr uint64_t QUIET_TIME_MS = 1000;

} // namespace

DirectSearch::DirectSearch(const HintedUser& user, const SearchPtr& search, uint64_t noResultTimeoutMs)
    : askedCount(search->maxResults),
      expectedCount(search->maxResults),
      noResultTimeout(noResultTimeoutMs),
      startTick(TimerManager::getTick()),
      token(search->token) {
    // Listening before the search goes out, so that no answer is missed.
    ClientManager::getInstance()->addListener(this);
    SearchManager::getInstance()->addListener(this);
    // A refusal (an NMDC user, a user offline) ends through the timeout.
    std::string error;
    ClientManager::getInstance()->directSearch(user, search, error);
}

DirectSearch::~DirectSearch() {
    stopListening();
}

void DirectSearch::stopListening() {
    // Every caller unregisters, which waits for a delivery in progress: returning early while
    // another thread is still unregistering would let an answer land after finished said true.
    SearchManager::getInstance()->removeListener(this);
    ClientManager::getInstance()->removeListener(this);
}

bool DirectSearch::finished() {
    const auto now = TimerManager::getTick();
    // The count, not the tick, tells whether an answer came: tick 0 is a time like any other.
    const bool answered = receivedCount > 0;
    if (!answered && startTick + noResultTimeout < now) {
        timedOut = true;
    } else if (!(answered && lastResultTick + QUIET_TIME_MS < now) && receivedCount < expectedCount) {
        return false;
    }
    stopListening();
    return true;
}

void DirectSearch::getPaths(std::set<std::string>& paths, bool directories) const {
    for (const auto& result : results) {
        if (!directories || result->isNMDC())
            paths.insert(result->getPath());
        else if (result->getType() == SearchResult::TYPE_DIRECTORY)
            paths.insert(Util::getParentDir(result->getPath()));
        else
            paths.insert(result->getFilePath());
    }
}

void DirectSearch::on(SearchManagerListener::SearchResultReceived, const SearchResultPtr& result) noexcept {
    // A peer that answers beyond what it was asked for or announced gets no more room.
    if (result->getToken() != token || receivedCount >= expectedCount)
        return;
    lastResultTick = TimerManager::getTick();
    results.push_back(result);
    // After the tick, so that a poll that sees the answer also sees its time.
    ++receivedCount;
}

void DirectSearch::on(ClientManagerListener::DirectSearchEnd, const std::string& endToken, int resultCount) noexcept {
    if (endToken != token)
        return;
    expectedCount = std::min(resultCount, askedCount);
    if (expectedCount <= receivedCount)
        stopListening();
}

} // namespace vesk
