#ifndef TORVANE_TESTS_RECEIVEDRESULTS_H
#define TORVANE_TESTS_RECEIVEDRESULTS_H

#include <torvane/SearchManager.h>
#include <torvane/SearchResult.h>

#include <mutex>

namespace vesk::test {

// The results the search manager announces while it lives, from whichever thread.
class ReceivedResults : public SearchManagerListener {
public:
    ReceivedResults() { SearchManager::getInstance()->addListener(this); }
    ~ReceivedResults() override { SearchManager::getInstance()->removeListener(this); }

    void on(SearchResultReceived, const SearchResultPtr& result) noexcept override {
        std::lock_guard<std::mutex> l(mutex);
        results.push_back(result);
    }
    // Those so far, forgotten here.
    SearchResultList take() {
        std::lock_guard<std::mutex> l(mutex);
        return std::move(results);
    }

private:
    std::mutex mutex;
    SearchResultList results;
};

} // namespace vesk::test

#endif
