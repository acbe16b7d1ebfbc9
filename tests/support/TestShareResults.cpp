/*
 * Answers the ShareManager's searches from a list the test fills, and logs each request.
 * Construction installs the object as search source and destruction uninstalls it. The mutex
 * guards both the results and the log, since searches may come from other threads.
 */
#include "support/TestShareResults.h"

#include <torvane/Search.h>
#include <torvane/ShareManager.h>

#include <algorithm>
#include <iterator>

namespace vesk::test {

TestShareResults::TestShareResults() { ShareManager::getInstance()->setSearchSource(this); }

TestShareResults::~TestShareResults() { ShareManager::getInstance()->setSearchSource(nullptr); }

SearchResultPtr TestShareResults::addFile(const std::string& path, int64_t size, const TTHValue& tth) {
    return add(std::make_shared<SearchResult>(SearchResult::TYPE_FILE, size, path, tth, 0, DirectoryContentInfo()));
}

SearchResultPtr TestShareResults::addDirectory(const std::string& path) {
    return add(std::make_shared<SearchResult>(SearchResult::TYPE_DIRECTORY, 0, path, TTHValue(), 0,
                                              DirectoryContentInfo()));
}

SearchResultPtr TestShareResults::add(SearchResultPtr result) {
    std::lock_guard<std::mutex> l(mutex);
    results.push_back(result);
    // The caller gets the same shared object that later searches return.
    return result;
}

std::vector<TestShareResults::Request> TestShareResults::requests() const {
    std::lock_guard<std::mutex> l(mutex);
    return asked;
}

SearchResultList TestShareResults::nmdcMatches(const std::string& text, int sizeMode, int64_t size,
                                               int fileType) const {
    std::lock_guard<std::mutex> l(mutex);
    // The request is logged before matching, so searches without hits are recorded too.
    asked.push_back({text, sizeMode, size, fileType});
    // Other searches ignore text, size and file type here; a test checks those through requests.
    if (fileType != Search::TYPE_TTH)
        return results;
    SearchResultList hits;
    std::copy_if(results.begin(), results.end(), std::back_inserter(hits), [&](const SearchResultPtr& result) {
        // The whole text is compared, so a root without the "TTH:" prefix matches nothing.
        return "TTH:" + result->getTTH().toBase32() == text;
    });
    return hits;
}

} // namespace vesk::test
