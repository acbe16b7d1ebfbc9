/*
 * Looks for additional sources for queued bundles and gathers the results that come back. A tick
 * picks a due bundle, searches its files by TTH and stores the time of that search; with
 * AutoAddSource off, this time decides whether a later result is still accepted. Each incoming
 * result is tied to one queued file, collected under that file's target path and handed to the
 * matching as a delayed task. The queue and the collected results are accessed under queueLock,
 * which is released while the searches themselves are sent.
 */
#include "QueueManager.h"

#include "ClientManager.h"
#include "QueueLog.h"
#include "ResourceManager.h"
#include "Search.h"
#include "SearchManager.h"
#include "SearchResult.h"
#include "SettingsManager.h"
#include "TimerManager.h"

#include <algorithm>
#include <string>

namespace vesk {

namespace {

// Results for one file are gathered this long so that a burst is matched at once.
constexpr uint64_t SEARCH_RESULT_COLLECT_MS = 2000;
// Without AutoAddSource, results are used only this long after the bundle's own search.
constexpr uint64_t MANUAL_SEARCH_RESULT_MS = 15 * 60 * 1000;
// A share seldom holds one file in more places. Any user may send results unasked: past this, a
// user's new paths would only grow the list and put its matching off without end.
constexpr size_t MAX_RESULTS_PER_USER = 5;
const std::string ALTERNATE_SEARCH_TOKEN = "qa";

bool getBool(SettingsManager::BoolSetting key) { return SettingsManager::getInstance()->getBool(key); }

bool autoSearchEnabled() { return getBool(SettingsManager::AutoSearch) && getBool(SettingsManager::AutoAddSource); }

std::string formatSearchReport(const BundlePtr& bundle, int searches, uint64_t nextSearch, uint64_t tick) {
    const auto& text = [](ResourceManager::StringId id) -> const std::string& { return ResourceManager::getString(id); };
    // A nextSearch of 0, as passed while automatic searching is off, also ends here, so the report
    // names no time.
    if (nextSearch <= tick)
        return formatText(text(ResourceManager::BundleAltSearch), bundle->getName(), searches);
    // Whole minutes, rounded down: 150000 ms ahead gives 2, and less than 60000 ms gives 0.
    const auto minutes = (nextSearch - tick) / 60000;
    if (bundle->isRecent())
        return formatText(text(ResourceManager::BundleAltSearchRecent), bundle->getName(), searches) + " " +
               formatText(text(ResourceManager::NextRecentSearchIn), minutes);
    return formatText(text(ResourceManager::BundleAltSearch), bundle->getName(), searches) + " " +
           formatText(text(ResourceManager::NextSearchIn), minutes);
}

} // namespace

// ---- Searching ----

BundlePtr QueueManager::pickSearchBundle(uint64_t tick) {
    // Exclusive, because picking a bundle also moves the search times.
    WLock l(queueLock);
    // The normal queue goes first. The recent one gets its turn when the normal one is not due or
    // has nothing to search, so one call yields at most one bundle.
    const bool normalDue = tick >= bundleQueue.getNextSearch();
    if (normalDue) {
        if (auto bundle = bundleQueue.findSearchItem()) {
            bundleQueue.recalculateSearchTimes(false, true, tick);
            return bundle;
        }
    }
    if (tick < bundleQueue.getNextRecentSearch())
        return nullptr;
    auto bundle = bundleQueue.findRecentSearchItem();
    if (bundle)
        bundleQueue.recalculateSearchTimes(true, true, tick);
    return bundle;
}

void QueueManager::searchAlternates(uint64_t tick) {
    // Leaving before a bundle is picked keeps the search times as they are, so a due bundle is
    // still due on the next call.
    if (!autoSearchEnabled() || ClientManager::getInstance()->hasSearchQueueOverflow())
        return;
    if (auto bundle = pickSearchBundle(tick))
        searchBundleAlternates(bundle, tick);
}

// Returns the number of files whose search was queued on at least one hub. Takes queueLock itself,
// in separate steps, so the caller must not hold it.
int QueueManager::searchBundleAlternates(const BundlePtr& bundle, uint64_t tick) {
    bool scheduled;
    QueueItemList files;
    {
        WLock l(queueLock);
        // Read and cleared under one lock, so a scheduled search is used up once, even if the
        // bundle turns out not to allow it.
        scheduled = bundle->isSet(Bundle::FLAG_SCHEDULE_SEARCH);
        bundle->unsetFlag(Bundle::FLAG_SCHEDULE_SEARCH);
        if (scheduled && !bundle->allowAutoSearch())
            return 0;
        files = bundleQueue.getSearchItems(bundle);
    }

    int searches = 0;
    for (const auto& file : files) {
        // Counts files, not hubs: three files, one of them queued nowhere, give 2 however many
        // hubs took the others.
        if (!searchFileTTH(file).queuedHubUrls.empty())
            ++searches;
    }
    // Nothing was sent, so the last search time stays and no report is logged.
    if (searches == 0)
        return 0;

    {
        // Results are matched against it under the shared side.
        WLock l(queueLock);
        bundle->setLastSearch(tick);
    }
    uint64_t nextSearch = 0;
    if (autoSearchEnabled()) {
        // The bundle queue is changed here, so the exclusive side, where the search times are read too.
        WLock l(queueLock);
        // A bundle from pickSearchBundle had its times recalculated there; this covers one whose
        // search was scheduled by flag.
        if (scheduled)
            bundleQueue.recalculateSearchTimes(bundle->isRecent(), true, tick);
        nextSearch = bundle->isRecent() ? bundleQueue.getNextRecentSearch() : bundleQueue.getNextSearch();
    }
    if (getBool(SettingsManager::ReportFoundAlternates))
        logQueueMessage(formatSearchReport(bundle, searches, nextSearch, tick));
    return searches;
}

SearchQueueInfo QueueManager::searchFileTTH(const QueueItemPtr& file) {
    auto search = std::make_shared<Search>();
    search->fileType = Search::TYPE_TTH;
    search->query = file->getTTH().toBase32();
    search->token = ALTERNATE_SEARCH_TOKEN;
    search->priority = static_cast<int>(Priority::LOW);
    return SearchManager::getInstance()->search(search);
}

// ---- Results ----

QueueItemPtr QueueManager::findResultTarget(const SearchResult& result) const {
    QueueItemList files;
    RLock l(queueLock);
    fileQueue.findFiles(result.getTTH(), files);
    const bool autoAdd = getBool(SettingsManager::AutoAddSource);
    const auto now = TimerManager::getTick();
    // A negative setting would turn into a huge limit in the cast, so it is raised to 0, which
    // accepts no result.
    const auto maxSources = static_cast<size_t>(
        std::max(0, SettingsManager::getInstance()->getInt(SettingsManager::MaxAutoMatchSource)));
    for (const auto& file : files) {
        const auto& bundle = file->getBundle();
        if (!bundle)
            continue;
        // A last search of 0 means none was made. With one at tick 1000000, results count up to
        // tick 1899999.
        if (!autoAdd && (bundle->getLastSearch() == 0 || now >= bundle->getLastSearch() + MANUAL_SEARCH_RESULT_MS))
            return nullptr;
        if (file->getSize() != result.getSize() || file->isSource(result.getUser().user))
            return nullptr;
        if (bundle->isDownloaded())
            continue;
        // The file is complete but its bundle is not: a user who is new to the bundle may still be
        // of use for its other files.
        if (file->isDownloaded() && bundle->isSource(result.getUser().user))
            continue;
        const auto onlineAverage = static_cast<size_t>(bundle->countOnlineUsers());
        // Bundle lists count towards the limit too: with a maximum of 10, 7 online users and 3
        // lists already turn the result away.
        if (onlineAverage + countBundleLists(bundle->getToken()) >= maxSources)
            return nullptr;
        return file;
    }
    return nullptr;
}

void QueueManager::on(SearchManagerListener::SearchResultReceived, const SearchResultPtr& result) noexcept {
    const auto file = findResultTarget(*result);
    if (!file)
        return;
    {
        WLock l(queueLock);
        auto& collected = searchResults[file->getTarget()];
        size_t fromUser = 0;
        for (const auto& r : collected) {
            if (r->getUser().user != result->getUser().user)
                continue;
            // The count includes stored results only, so a user's fifth path is kept and the sixth
            // dropped. Returning here also leaves the pending match event untouched.
            if (r->getPath() == result->getPath() || ++fromUser == MAX_RESULTS_PER_USER)
                return;
        }
        collected.push_back(result);
    }
    const auto target = file->getTarget();
    // Due on the timer thread; the source checks of the matching may wait for a hook subscriber.
    delayedEvents.addEvent(
        delayedKey(DelayedTask::ResultMatch, file->getToken()),
        [this, target] { taskQueue.addTask([this, target] { matchSearchResults(target); }); },
        SEARCH_RESULT_COLLECT_MS);
}

} // namespace vesk
