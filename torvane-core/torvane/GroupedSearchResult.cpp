#include "GroupedSearchResult.h"

#include "CoreUtil.h"
#include "DirectoryListingManager.h"
#include "Exception.h"
#include "QueueManager.h"
#include "SettingsManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

std::atomic<int> childrenFlag{0};

// Short holds only: one pause after the first miss, then sleeps of a microsecond.
class ChildrenLock {
public:
    ChildrenLock() {
        for (int misses = 0; childrenFlag.exchange(1, std::memory_order_acquire) != 0; ++misses) {
            if (misses == 0)
                pause();
            else
                std::this_thread::sleep_for(std::chrono::nanoseconds(1000));
        }
    }
    ~ChildrenLock() { childrenFlag.store(0, std::memory_order_release); }
    ChildrenLock(const ChildrenLock&) = delete;
    ChildrenLock& operator=(const ChildrenLock&) = delete;

private:
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }
};

DupeType dupeOf(const SearchResult& result) {
    if (!SettingsManager::getInstance()->getBool(SettingsManager::DupeSearch))
        return DUPE_NONE;
    return result.getType() == SearchResult::TYPE_DIRECTORY
               ? CoreUtil::checkDirectoryDupe(result.getPath(), result.getSize())
               : CoreUtil::checkFileDupe(result.getTTH());
}

// A TTH has one size, so sources that disagree cannot all be right, and the queue refuses all but
// the size queued first. The size most of them give wins (the earliest to answer on a tie), so
// one user answering first with a false size cannot shut out the others. A size the queue can never
// take (zero or negative) wins only when no source gives another, so that its refusal is the answer.
void keepMostCommonSize(SearchResultList& results) {
    const bool anyQueueable = std::any_of(results.begin(), results.end(),
                                          [](const SearchResultPtr& result) { return result->getSize() > 0; });
    std::map<int64_t, size_t> counts;
    int64_t agreed = 0;
    size_t agreedCount = 0;
    for (const auto& result : results) {
        if (anyQueueable && result->getSize() <= 0)
            continue;
        const auto count = ++counts[result->getSize()];
        if (count > agreedCount) {
            agreed = result->getSize();
            agreedCount = count;
        }
    }
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [agreed](const SearchResultPtr& result) { return result->getSize() != agreed; }),
                  results.end());
}

} // namespace

GroupedSearchResult::GroupedSearchResult(const SearchResultPtr& result, const SearchResult::RelevanceInfo& relevance)
    : children{result},
      childUsers{result->getUser().user},
      baseResult(result),
      relevance(relevance.matchRelevance),
      sourceScoreFactor(relevance.sourceScoreFactor),
      dupe(dupeOf(*result)) {}

bool GroupedSearchResult::addChildResult(const SearchResultPtr& result) {
    ChildrenLock l;
    if (!childUsers.insert(result->getUser().user).second)
        return false;
    children.push_back(result);
    return true;
}

SearchResultList GroupedSearchResult::getChildren() const {
    ChildrenLock l;
    return children;
}

size_t GroupedSearchResult::getHits() const {
    ChildrenLock l;
    return children.size();
}

std::pair<size_t, size_t> GroupedSearchResult::getSlots() const {
    std::pair<size_t, size_t> slots;
    ChildrenLock l;
    for (const auto& child : children) {
        slots.first += child->getFreeSlots();
        slots.second += child->getTotalSlots();
    }
    return slots;
}

double GroupedSearchResult::getConnectionSpeed() const {
    double speed = 0;
    for (const auto& child : getChildren())
        speed += static_cast<double>(child->getConnectionSpeed());
    return speed;
}

DirectoryContentInfo GroupedSearchResult::getContentInfo() const {
    ChildrenLock l;
    for (const auto& child : children) {
        const auto& content = child->getContent();
        if (content.directories >= 0 && content.files >= 0)
            return content;
    }
    return baseResult->getContent();
}

int64_t GroupedSearchResult::getOldestDate() const {
    int64_t oldest = 0;
    ChildrenLock l;
    for (const auto& child : children) {
        if (child->getDate() > 0 && (oldest == 0 || child->getDate() < oldest))
            oldest = child->getDate();
    }
    return oldest;
}

double GroupedSearchResult::getTotalRelevance() const {
    return static_cast<double>(getHits()) * sourceScoreFactor + relevance;
}

SearchResultList GroupedSearchResult::pickDownloadResults() const { return pickFrom(getChildren()); }

SearchResultList GroupedSearchResult::pickFrom(SearchResultList results) {
    // 0 turns off matching the queue's files to results; a download asked for still needs a source.
    const auto limit = SettingsManager::getInstance()->getInt(SettingsManager::MaxAutoMatchSource);
    SearchResult::pickResults(results, limit == 0 ? 1 : limit);
    return results;
}

BundleAddOutcome GroupedSearchResult::downloadFile(const std::string& targetDirectory, const std::string& targetName,
                                                   Priority priority, const void* caller) {
    std::optional<BundleAddOutcome> first;
    std::string lastError;
    auto children = getChildren();
    keepMostCommonSize(children);
    const auto sources = pickFrom(std::move(children));
    // One date for all: a target named by the remote date would otherwise differ per source, and
    // the file would be queued once for each.
    const auto date = sources.empty() ? 0 : sources.front()->getDate();
    for (const auto& source : sources) {
        BundleFileAddData file(targetName, source->getTTH(), source->getSize(), priority, date);
        try {
            auto outcome = QueueManager::getInstance()->createFileBundleHooked(
                BundleAddContext{targetDirectory, source->getUser(), caller}, file);
            // The other sources still join the bundle.
            if (!first)
                first = std::move(outcome);
        } catch (const Exception& e) {
            lastError = e.getError();
        }
    }
    if (!first)
        throw Exception(lastError);
    return *first;
}

DirectoryDownloadList GroupedSearchResult::downloadDirectory(const std::string& targetDirectory,
                                                             const std::string& targetName, Priority priority,
                                                             const void* caller) {
    DirectoryDownloadList downloads;
    std::string lastError;
    for (const auto& source : pickDownloadResults()) {
        try {
            downloads.push_back(DirectoryListingManager::getInstance()->addDirectoryDownloadHookedThrow(
                FilelistAddData{source->getUser(), caller, source->getFilePath()}, targetName, targetDirectory,
                priority, DirectoryDownload::ERROR_LOG));
        } catch (const Exception& e) {
            lastError = e.getError();
        }
    }
    if (downloads.empty())
        throw Exception(lastError);
    return downloads;
}

} // namespace vesk
