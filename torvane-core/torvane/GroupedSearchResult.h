#ifndef TORVANE_GROUPEDSEARCHRESULT_H
#define TORVANE_GROUPEDSEARCHRESULT_H

#include "BundleAddData.h"
#include "DirectoryDownload.h"
#include "DupeType.h"
#include "QueueItemBase.h"
#include "SearchResult.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace vesk {

// The results for one TTH from different users of one search instance: one child per user, the
// first (the base result) opened the group. Answers the aggregates of a result row and downloads
// the item from its best sources.
//
// The children of all groups, and their users, are guarded by one process-wide spin lock, held only for copies,
// scans and appends; the other fields never change after construction.
class GroupedSearchResult {
public:
    using Ptr = std::shared_ptr<GroupedSearchResult>;

    GroupedSearchResult(const SearchResultPtr& result, const SearchResult::RelevanceInfo& relevance);

    // False, and nothing added, when a child of the same user is there.
    bool addChildResult(const SearchResultPtr& result);
    SearchResultList getChildren() const;
    size_t getHits() const;
    // (free, total) summed over the children.
    std::pair<size_t, size_t> getSlots() const;
    double getConnectionSpeed() const;
    // The first child whose counts are known, else the base result's.
    DirectoryContentInfo getContentInfo() const;
    // The earliest date above 0; 0 when none has one.
    int64_t getOldestDate() const;
    double getMatchRelevance() const noexcept { return relevance; }
    // Every source adds its factor to the match relevance.
    double getTotalRelevance() const;
    // All children when they are no more than MaxAutoMatchSource (at least 1), else that many best to
    // download from.
    SearchResultList pickDownloadResults() const;

    // Queues the file from each picked source of the size most of them give, all with the date of
    // the first; the answer of the first that took it. Throws Exception with the last refusal when none did.
    BundleAddOutcome downloadFile(const std::string& targetDirectory, const std::string& targetName,
                                  Priority priority, const void* caller);

    // Queues the directory (of a file result: the one holding the file) from each picked source.
    // Throws Exception with the last refusal when none took it.
    DirectoryDownloadList downloadDirectory(const std::string& targetDirectory, const std::string& targetName,
                                            Priority priority, const void* caller);

    const SearchResultPtr& getBaseResult() const noexcept { return baseResult; }
    const TTHValue& getTTH() const noexcept { return baseResult->getTTH(); }
    DupeType getDupe() const noexcept { return dupe; }

private:
    static SearchResultList pickFrom(SearchResultList results);

    SearchResultList children;
    // The users of the children: a hub of thousands may answer one TTH from each of them.
    std::unordered_set<UserPtr> childUsers;
    const SearchResultPtr baseResult;
    const double relevance;
    const double sourceScoreFactor;
    const DupeType dupe;
};

using GroupedSearchResultPtr = GroupedSearchResult::Ptr;
using GroupedSearchResultList = std::vector<GroupedSearchResultPtr>;

} // namespace vesk

#endif
