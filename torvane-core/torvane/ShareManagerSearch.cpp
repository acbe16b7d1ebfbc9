/*
 * Answers searches over the shared directory tree and reports figures about searches and shares.
 * search() is the entry point: under a read lock on cs it looks a hash up in tthIndex and then
 * tempShares, or walks the tree for text terms. The walk gathers raw pointers ranked by score in
 * SearchHits, and searchTextLocked turns them into results afterwards. Bloom and name filters rule
 * out whole searches, subtrees and files before their names are compared. What a directory's name
 * has matched travels down through query.recursion, which searchHeld puts back before it returns.
 * Counters raised along the way feed getSearchStats().
 */
#include "ShareManager.h"

#include "CoreUtil.h"
#include "SearchQuery.h"
#include "TimerManager.h"

#include <algorithm>
#include <ctime>
#include <unordered_set>

namespace vesk {

namespace {

// A file's parent and a directory's parent, or two roots of one name, can name one directory:
// it goes out once, and the copy would take the place of another result.
bool holdsPath(const SearchResultList& results, const std::string& path) {
    // The comparison is exact, case included, and linear in the results gathered so far.
    return std::any_of(results.begin(), results.end(),
                       [&path](const SearchResultPtr& result) { return result->getPath() == path; });
}

} // namespace

// ---- Searches ----

void ShareManager::search(SearchResultList& results, SearchQuery& query, const OptionalProfileToken& profile,
                          const CID& cid, const std::string& virtualPath, bool isAutoSearch) {
    // Counted before the checks below, so searches refused there leave totalSearches above the sum
    // of tthSearches and recursiveSearches.
    totalSearches++;
    if (profile && *profile == PROFILE_HIDDEN)
        return;
    // Each term is compared with every name; no real path holds this many.
    if (query.exceedsTermLimit())
        return;

    // Held until the results are filled: the hits point straight at File and Directory objects in
    // the tree, and the helpers named Locked expect the caller to hold cs.
    RLock l(cs);
    if (query.hasRoot) {
        tthSearches++;
        searchTTHLocked(results, query, profile, cid, virtualPath);
        return;
    }

    recursiveSearches++;
    if (isAutoSearch)
        autoSearches++;
    // A rejected search still counts as recursive; getSearchStats() subtracts the filtered ones to
    // get the searches that really walked the tree.
    if (nameBloomRejects(query)) {
        filteredSearches++;
        return;
    }
    searchTextLocked(results, query, profile, virtualPath);
}

void ShareManager::searchTTHLocked(SearchResultList& results, const SearchQuery& query,
                                   const OptionalProfileToken& profile, const CID& cid,
                                   const std::string& virtualPath) const {
    // The predicate runs on the candidates for this hash, so a copy outside the profile or
    // virtualPath is passed over in favour of one that fits. One fitting copy is enough, and
    // temporary shares are only consulted when there is none.
    const auto* file = tthIndex.find(query.root, [&profile, &virtualPath](const File& candidate) {
        return candidate.parent->hasProfile(profile) &&
               CoreUtil::isParentOrExactPath(virtualPath, candidate.getAdcPath());
    });
    if (file) {
        addFileResult(results, query, *file);
        return;
    }

    const auto temporary = tempShares.equal_range(query.root);
    for (auto i = temporary.first; i != temporary.second; ++i) {
        const auto& item = i->second;
        // An item without a user is open to everyone; one with a user is shown only to the
        // searcher with that CID.
        if (item.user && item.user->getCID() != cid)
            continue;
        results.push_back(std::make_shared<SearchResult>(SearchResult::TYPE_FILE, item.size, "/tmp/" + item.name,
                                                         query.root, item.timeAdded, DirectoryContentInfo()));
    }
}

// A Bloom filter can claim a term that is absent but does not miss one that was added, so a single
// failed term proves that the search has no match. Terms shorter than the window cannot be tested
// and never cause a rejection.
bool ShareManager::nameBloomRejects(const SearchQuery& query) const {
    return std::any_of(query.include.begin(), query.include.end(), [this](const SubstringSearch& term) {
        return term.size() >= ShareBloom::WINDOW && !nameBloom.match(term.getPattern());
    });
}

void ShareManager::searchTextLocked(SearchResultList& results, SearchQuery& query,
                                    const OptionalProfileToken& profile, const std::string& virtualPath) {
    // A ShareException from the lookup below is not caught here, unlike in addDirectoryResult, so
    // it reaches the caller of search().
    DirectoryList directories;
    if (virtualPath == "/")
        getRootsByProfileLocked(profile, directories);
    else
        findProfileVirtualsLocked(virtualPath, profile, directories);

    // A negative maxResults becomes 0 here; cast directly to size_t it would turn into a huge
    // limit.
    SearchHits hits(static_cast<size_t>(std::max(query.maxResults, 0)));
    const auto start = TimerManager::getTick();
    const ShareNameFilter::Terms terms(query.include);
    for (const auto& directory : directories)
        directory->search(hits, query, terms, 0);
    recursiveSearchTime += TimerManager::getTick() - start;
    // Token figures are added only for searches that reach the walk, which is why getSearchStats()
    // divides them by the walked count.
    searchTokenCount += query.include.size();
    for (const auto& term : query.include)
        searchTokenLength += term.size();

    const auto limit = static_cast<size_t>(std::max(query.maxResults, 0));
    // Entries come best score first. There can be more of them than the limit, as directories do
    // not count towards it in SearchHits, so the loop stops on results.size(), which includes
    // whatever the caller had already put in the list.
    for (const auto& hit : hits.entries()) {
        if (results.size() >= limit)
            break;
        if (hit.second.file)
            addFileResult(results, query, *hit.second.file);
        else
            addDirectoryResult(results, query, profile, *hit.second.directory);
    }
    if (!results.empty())
        recursiveSearchesResponded++;
}

void ShareManager::addFileResult(SearchResultList& results, const SearchQuery& query, const File& file) const {
    // With returnParents the file only stands for its directory, so several matches under one path
    // collapse into one result.
    if (query.returnParents) {
        auto path = file.parent->getAdcPath();
        if (!holdsPath(results, path))
            results.push_back(SearchResult::fromPath(path));
        return;
    }
    results.push_back(std::make_shared<SearchResult>(SearchResult::TYPE_FILE, file.size, file.getAdcPath(), file.tth,
                                                     static_cast<int64_t>(file.lastWrite), DirectoryContentInfo()));
}

void ShareManager::addDirectoryResult(SearchResultList& results, const SearchQuery& query,
                                      const OptionalProfileToken& profile, const Directory& directory) const {
    auto path = directory.getAdcPath();
    if (query.returnParents)
        path = Util::getParentDir(path);
    if (holdsPath(results, path))
        return;

    // Several roots can share a virtual name, so one path may stand for several real directories.
    // The result describes all of those visible to the profile: sizes and counts are summed and
    // the newest date is taken.
    DirectoryList sameDirectories;
    try {
        findProfileVirtualsLocked(path, profile, sameDirectories);
    } catch (const ShareException&) {
        // Gone meanwhile: the result goes out with zero totals.
    }
    int64_t totalSize = 0;
    size_t files = 0, folders = 0;
    uint64_t newest = 0;
    for (const auto& same : sameDirectories) {
        same->getContentInfo(totalSize, files, folders);
        newest = std::max(newest, same->getLastWrite());
    }
    const auto date = static_cast<int64_t>(newest);
    // The walk checked only the date of the directory that matched, so the merged date needs its
    // own check. With maxDate 200, a directory dated 100 passes the walk, but a twin dated 300
    // makes the merged date 300 and the result is dropped. A date of 0 passes any range.
    if (date != 0 && (date < query.minDate || date > query.maxDate))
        return;
    results.push_back(std::make_shared<SearchResult>(
        SearchResult::TYPE_DIRECTORY, totalSize, path, TTHValue(), date,
        DirectoryContentInfo(static_cast<int>(folders), static_cast<int>(files))));
}

namespace {

// The include terms that every match below still has to hold in its own name: those that no
// directory above has found.
uint64_t termsLeft(const SearchQuery& query) {
    // Bit i stands for include term i, so indexes must stay below 64. With three terms of which a
    // directory above found the second, bits 0 and 2 remain and the result is 5. Without recursion
    // every term is still to be found.
    const auto* above = query.recursion ? &query.recursion->points : nullptr;
    uint64_t left = 0;
    for (size_t i = 0; i < query.include.size(); ++i) {
        if (!above || i >= above->size() || (*above)[i].first == SearchQuery::NPOS)
            left |= uint64_t(1) << i;
    }
    return left;
}

// Children whose filters are tested together, at most one per bit of a word.
constexpr size_t childBatch = 16;

} // namespace

// Keeps the best entries until they hold limit files. Directories do not count, since
// addDirectoryResult may still drop them. With limit 2 and entries file 9, directory 7, file 5,
// adding file 8 makes three files: file 5 goes, then directory 7, as two files remain without it,
// and file 9 and file 8 stay.
void ShareManager::SearchHits::add(double score, const SearchHit& hit) {
    // Would land after every entry, behind limit file entries at least.
    if (fileEntries >= limit && !hits.empty() && score <= hits.rbegin()->first)
        return;
    hits.emplace(score, hit);
    fileEntries += hit.file != nullptr;
    // The check for empty ends the loop when limit is 0, where every entry is erased again.
    while (!hits.empty()) {
        const auto last = std::prev(hits.end());
        const size_t lastIsFile = last->second.file != nullptr;
        if (fileEntries - lastIsFile < limit)
            break;
        fileEntries -= lastIsFile;
        hits.erase(last);
    }
}

// Entry for the top directories of a walk, which tests this directory's own filter. Children go
// straight to searchHeld, because their parent has already tested their filters.
void ShareManager::Directory::search(SearchHits& hits, SearchQuery& query, const ShareNameFilter::Terms& terms,
                                     int level) const {
    // Nothing here can match when a term left to find is in no name here or below.
    if (nameFilter.mayHold(terms, termsLeft(query)))
        searchHeld(hits, query, terms, level);
}

void ShareManager::Directory::searchHeld(SearchHits& hits, SearchQuery& query, const ShareNameFilter::Terms& terms,
                                         int level) const {
    // A root is matched by its virtual name, the one searchers see. An excluded term in a
    // directory's name drops everything below it as well.
    const auto& lowerName = root ? root->virtualName->lower : name.lower;
    if (SubstringSearch::matchesAny(query.exclude, lowerName))
        return;

    // ownRecursion lives in this stack frame, so query.recursion must point back to the previous
    // state before returning, or the next sibling would read a dead object.
    auto* const previousRecursion = query.recursion;
    std::optional<SearchQuery::Recursion> ownRecursion;
    if (query.matchesAnyDirectoryLower(lowerName)) {
        const bool complete = query.positionsComplete();
        const auto date = static_cast<int64_t>(lastWrite);
        const bool inDateRange = lastWrite == 0 || (date >= query.minDate && date <= query.maxDate);
        // A directory is a hit itself only when all terms are found, and any minimum size rules it
        // out, as no directory size is compared here.
        if (query.itemType != SearchQuery::ITEM_FILE && complete && query.minSize == 0 && inDateRange &&
            query.fitsExactMatch(lowerName))
            hits.add(query.getRelevanceScore(level, true, lowerName), SearchHit{this, nullptr});

        if (query.matchType == SearchQuery::MATCH_PATH_PARTIAL) {
            bool longTermFound = false;
            // An incomplete match is passed down only if it found a term longer than two bytes.
            // For the terms "ab" and "song", a directory "ab stuff" opens no new recursion, while
            // "song stuff" does.
            for (size_t i = 0; i < query.include.size(); ++i)
                longTermFound |= query.include[i].size() > 2 && query.lastIncludePositions[i] != SearchQuery::NPOS;
            if (complete || longTermFound) {
                ownRecursion.emplace(query, lowerName);
                query.recursion = &*ownRecursion;
            }
        }
    }

    // The state may belong to a directory further up and be shared with its other children, so the
    // same amounts are taken off again at the end.
    if (query.recursion) {
        query.recursion->depth++;
        query.recursion->offset += lowerName.size();
    }

    if (query.itemType != SearchQuery::ITEM_DIRECTORY) {
        // Taken after this directory's own name was matched, so files need not repeat terms found
        // in it. fileSignatures runs parallel to files; a file lacking even one wanted bit is
        // skipped without reading its record.
        const auto signature = terms.signatureMask(termsLeft(query));
        for (size_t i = 0; i < files.size(); ++i) {
            if ((fileSignatures[i] & signature) != signature)
                continue;
            const auto& file = files[i];
            if (!query.matchesFileLower(file->name.lower, file->size, static_cast<int64_t>(file->lastWrite)))
                continue;
            hits.add(query.getRelevanceScore(level + 1, false, file->name.lower), SearchHit{this, file.get()});
            // One matching file is enough here, since every other would give the same parent path.
            if (query.returnParents)
                break;
        }
    }

    // Children are ruled out a batch at a time from the block of their filters' handles, before
    // any of them is searched, so that their filters' misses overlap instead of coming one after
    // another and a child ruled out costs no read of its record; the next batch's words come while
    // this one's children are searched.
    const auto left = termsLeft(query);
    // The first batch has no earlier one to prefetch it. With 40 children the batches are 0 to 15,
    // 16 to 31 and 32 to 39. childFilters must stay in the same order as directories.
    for (size_t i = 0; i < std::min(childBatch, directories.size()); ++i)
        childFilters[i].prefetch(terms);
    for (size_t start = 0; start < directories.size(); start += childBatch) {
        const auto end = std::min(start + childBatch, directories.size());
        // Bit i - start marks a child whose filter may hold the terms, so childBatch must not
        // exceed the 32 bits of this word.
        uint32_t holding = 0;
        for (size_t i = start; i < end; ++i) {
            if (!childFilters[i].mayHold(terms, left))
                continue;
            holding |= uint32_t(1) << (i - start);
            directories[i]->prefetchSearchFields();
        }
        for (size_t i = end; i < std::min(end + childBatch, directories.size()); ++i)
            childFilters[i].prefetch(terms);
        for (size_t i = start; i < end; ++i) {
            if (holding & (uint32_t(1) << (i - start)))
                directories[i]->searchHeld(hits, query, terms, level + 1);
        }
    }

    if (query.recursion) {
        query.recursion->depth--;
        query.recursion->offset -= lowerName.size();
    }
    query.recursion = previousRecursion;
}

// Called once a child has passed its filter, so that the buffers searchHeld reads first are on
// their way. Prefetching is only a hint and changes no result.
void ShareManager::Directory::prefetchSearchFields() const noexcept {
    __builtin_prefetch(name.lower.data());
    if (!fileSignatures.empty())
        __builtin_prefetch(fileSignatures.data());
    if (!childFilters.empty())
        __builtin_prefetch(childFilters.data());
}

void ShareManager::nmdcSearch(SearchResultList& results, const std::string& text, int sizeMode, int64_t size,
                              int fileType, size_t maxResults, int profile) {
    // Goes through search() with the root path "/", so the same profile check, filters and
    // counters apply and all of the profile's roots are covered.
    auto query = SearchQuery::fromNmdc(text, sizeMode, size, fileType, static_cast<int>(maxResults));
    search(results, query, profile, CID(), "/", false);
}

// ---- Statistics ----

ShareSearchStats ShareManager::getSearchStats() const {
    const double uptime = static_cast<double>(TimerManager::getTick()) / 1000.0;
    auto perSecond = [uptime](double count) { return uptime > 0 ? count / uptime : 0.0; };
    auto ratio = [](double part, double whole) { return whole > 0 ? part / whole : 0.0; };

    ShareSearchStats stats;
    stats.totalSearches = totalSearches;
    stats.totalSearchesPerSecond = perSecond(static_cast<double>(stats.totalSearches));
    stats.recursiveSearches = recursiveSearches;
    stats.filteredSearches = filteredSearches;
    // The counters are read one after another while searches may run, so filtered can come out
    // above recursive; the min keeps the unsigned difference from wrapping. With 10 recursive and
    // 4 filtered searches, walked is 6.
    const auto walked = stats.recursiveSearches - std::min(stats.filteredSearches, stats.recursiveSearches);
    stats.averageMatchMs = walked == 0 ? 0 : recursiveSearchTime / walked;
    stats.recursiveSearchesResponded = recursiveSearchesResponded;
    stats.unfilteredRecursiveSearchesPerSecond = perSecond(static_cast<double>(walked));
    stats.averageSearchTokenCount = ratio(static_cast<double>(searchTokenCount), static_cast<double>(walked));
    // Divided by the number of terms, not of searches: 15 terms with 90 bytes in all give 6.
    stats.averageSearchTokenLength =
        ratio(static_cast<double>(searchTokenLength), static_cast<double>(searchTokenCount));
    stats.autoSearches = autoSearches;
    stats.tthSearches = tthSearches;
    return stats;
}

namespace {

// Sums gathered in one pass over the tree; the averages are worked out from them after the lock is
// released.
struct ItemTotals {
    uint64_t totalSize = 0;
    uint32_t files = 0;
    uint32_t directories = 0;
    uint32_t lowerCaseFiles = 0;
    uint32_t nameBytes = 0;
    double timeSum = 0;
};

// Counts the children of a directory but not the directory itself, so the caller has to count each
// root.
void addTotals(const ShareManager::Directory& directory, ItemTotals& totals) {
    totals.directories += static_cast<uint32_t>(directory.getDirectories().size());
    totals.nameBytes += static_cast<uint32_t>(directory.getName().lower.size());
    for (const auto& file : directory.getFiles()) {
        totals.totalSize += static_cast<uint64_t>(file->size);
        totals.files++;
        totals.timeSum += static_cast<double>(file->lastWrite);
        totals.nameBytes += static_cast<uint32_t>(file->name.lower.size());
        if (file->name.isLowerOnly())
            totals.lowerCaseFiles++;
    }
    for (const auto& child : directory.getDirectories())
        addTotals(*child, totals);
}

} // namespace

std::optional<ShareItemStats> ShareManager::getShareItemStats() const {
    ShareItemStats stats;
    ItemTotals totals;
    {
        RLock l(cs);
        // Files with equal hashes collapse in the set, so this count can be lower than
        // totalFileCount, which counts every copy.
        std::unordered_set<TTHValue> unique;
        tthIndex.forEach([&unique](const File& file) { unique.insert(file.tth); });
        stats.uniqueFileCount = static_cast<uint32_t>(unique.size());
        // One profile is left out of the count. The check for an empty list comes first because
        // size() - 1 would wrap around.
        stats.profileCount = static_cast<uint32_t>(shareProfiles.empty() ? 0 : shareProfiles.size() - 1);
        for (const auto& entry : rootPaths) {
            stats.rootDirectoryCount++;
            totals.directories++;
            addTotals(*entry.second, totals);
        }
    }
    // Returning here also guarantees a divisor above zero for the average name length.
    if (stats.uniqueFileCount == 0 || totals.directories == 0)
        return std::nullopt;

    stats.totalSize = totals.totalSize;
    stats.totalFileCount = totals.files;
    stats.totalDirectoryCount = totals.directories;
    stats.lowerCaseFiles = totals.lowerCaseFiles;
    stats.totalNameSize = totals.nameBytes;
    stats.averageNameLength = static_cast<double>(totals.nameBytes) / (totals.files + totals.directories);
    const double averageTime = totals.files == 0 ? 0 : totals.timeSum / totals.files;
    // Age in seconds of the average write time: files written at 1000 and 3000 average 2000, which
    // at time 5000 gives an age of 3000.
    stats.averageFileAge = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(averageTime);
    return stats;
}

} // namespace vesk
