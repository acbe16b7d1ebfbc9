#ifndef TORVANE_DIRECTSEARCH_H
#define TORVANE_DIRECTSEARCH_H

#include "ClientManagerListener.h"
#include "HintedUser.h"
#include "Search.h"
#include "SearchManagerListener.h"
#include "SearchResult.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

namespace vesk {

// One search sent straight to one user, collecting that user's answers until it can tell that no
// more will come: the announced count is in, a second passed without another answer, or no
// answer came within the timeout.
//
// Threads: answers and the end notice arrive on network threads while the owner polls finished
// from its timer; the counts and ticks are atomic, and the results are read only once finished
// returned true (the object has stopped listening by then). The client and search managers must
// outlive the object.
class DirectSearch : private SearchManagerListener, private ClientManagerListener {
public:
    DirectSearch(const HintedUser& user, const SearchPtr& search, uint64_t noResultTimeoutMs);
    ~DirectSearch() override;
    DirectSearch(const DirectSearch&) = delete;
    DirectSearch& operator=(const DirectSearch&) = delete;

    bool finished();
    // The paths of the answers, each once; with directories, those of ADC users become their
    // parent directories.
    void getPaths(std::set<std::string>& paths, bool directories) const;

    const SearchResultList& getResults() const noexcept { return results; }
    bool hasTimedOut() const noexcept { return timedOut; }
    int getResultCount() const noexcept { return receivedCount; }
    int getExpectedCount() const noexcept { return expectedCount; }

private:
    void stopListening();

    void on(SearchManagerListener::SearchResultReceived, const SearchResultPtr& result) noexcept override;
    void on(ClientManagerListener::DirectSearchEnd, const std::string& token, int resultCount) noexcept override;

    SearchResultList results;
    std::atomic<int> receivedCount{0};
    // What the user was asked for: an announced count beyond it opens no more room.
    const int askedCount;
    std::atomic<int> expectedCount;
    const uint64_t noResultTimeout;
    // Read only once receivedCount is above 0.
    std::atomic<uint64_t> lastResultTick{0};
    const uint64_t startTick;
    const std::string token;
    std::atomic<bool> timedOut{false};
};

} // namespace vesk

#endif
