/*
 * Answers a text query by walking the directory trees under the virtual path and ranking what
 * matches. search picks the starting directories, walk scores matches recursively into one map,
 * and addFile and addDirectory turn the entries into results, best score first, until the query's
 * limit is reached. The query is also working state: walk changes its recursion on the way down
 * and puts it back on the way up, so one query must not serve two searches at once.
 */
#include "LiteralShareSearch.h"

#include <torvane/Util.h>

#include <algorithm>
#include <optional>

namespace vesk::test {

SearchResultList LiteralShareSearch::search(SearchQuery& query, const ShareManager::OptionalProfileToken& profile,
                                            const std::string& virtualPath) const {
    ShareManager::DirectoryList directories;
    if (virtualPath == "/")
        share.getRootsByProfile(profile, directories);
    else
        share.findVirtuals(virtualPath, profile, directories);

    // A multimap keeps hits of equal score, in the order the walk found them.
    HitMap hits;
    for (const auto& directory : directories)
        walk(*directory, hits, query, 0);

    SearchResultList results;
    for (const auto& hit : hits) {
        // The limit counts results, not hits: a hit that adds nothing, such as a path already
        // listed, leaves room for the next one. A negative maxResults counts as 0 and gives an
        // empty list.
        if (results.size() >= static_cast<size_t>(std::max(query.maxResults, 0)))
            break;
        if (hit.second.file)
            addFile(results, query, *hit.second.file);
        else
            addDirectory(results, query, profile, *hit.second.directory);
    }
    return results;
}

void LiteralShareSearch::walk(const Directory& directory, HitMap& hits, SearchQuery& query, int level) {
    const auto& name = directory.getVirtualNameFolded().lower;
    // An excluded name cuts off the whole subtree, not just this directory. Nothing in the query
    // has been changed yet, so there is nothing to restore.
    if (SubstringSearch::matchesAny(query.exclude, name))
        return;

    // The query may soon point at own, which lives in this call's frame, so the caller's pointer
    // is kept to be put back before returning.
    auto* const previous = query.recursion;
    std::optional<SearchQuery::Recursion> own;
    if (query.matchesAnyDirectoryLower(name)) {
        const bool complete = query.positionsComplete();
        const auto date = static_cast<int64_t>(directory.getLastWrite());
        // A directory without a date (0) passes any date range, while any minimum size rules
        // directories out.
        if (query.itemType != SearchQuery::ITEM_FILE && complete && query.minSize == 0 &&
            (date == 0 || (date >= query.minDate && date <= query.maxDate)) && query.fitsExactMatch(name))
            hits.emplace(query.getRelevanceScore(level, true, name), Hit{&directory, nullptr});
        // A partial match is carried into the subtree only if it is complete or found a term
        // longer than two. With the terms "ab" and "live", a directory matching just "ab" starts
        // no recursion of its own, but one matching "live" does.
        if (query.matchType == SearchQuery::MATCH_PATH_PARTIAL) {
            bool longTermFound = false;
            for (size_t i = 0; i < query.include.size(); ++i)
                longTermFound |= query.include[i].size() > 2 && query.lastIncludePositions[i] != SearchQuery::NPOS;
            if (complete || longTermFound) {
                own.emplace(query, name);
                query.recursion = &*own;
            }
        }
    }
    // Applies to the recursion started here or to an inherited one. Going into "music" adds 5 to
    // the offset, and the matching block after the children takes the same 5 off, so siblings
    // start from equal values.
    if (query.recursion) {
        query.recursion->depth++;
        query.recursion->offset += name.size();
    }

    if (query.itemType != SearchQuery::ITEM_DIRECTORY) {
        for (const auto& file : directory.getFiles()) {
            if (!query.matchesFileLower(file->name.lower, file->size, static_cast<int64_t>(file->lastWrite)))
                continue;
            hits.emplace(query.getRelevanceScore(level + 1, false, file->name.lower), Hit{&directory, file.get()});
            // Further files would lead addFile to the same parent path, so the first match in file
            // order stands for the directory, even if a later one would score higher.
            if (query.returnParents)
                break;
        }
    }
    for (const auto& child : directory.getDirectories())
        walk(*child, hits, query, level + 1);

    if (query.recursion) {
        query.recursion->depth--;
        query.recursion->offset -= name.size();
    }
    query.recursion = previous;
}

void LiteralShareSearch::addFile(SearchResultList& results, const SearchQuery& query, const File& file) {
    if (query.returnParents) {
        const auto path = file.parent->getAdcPath();
        const bool listed = std::any_of(results.begin(), results.end(),
                                        [&path](const SearchResultPtr& result) { return result->getPath() == path; });
        if (!listed)
            results.push_back(SearchResult::fromPath(path));
        return;
    }
    results.push_back(std::make_shared<SearchResult>(SearchResult::TYPE_FILE, file.size, file.getAdcPath(), file.tth,
                                                     static_cast<int64_t>(file.lastWrite), DirectoryContentInfo()));
}

void LiteralShareSearch::addDirectory(SearchResultList& results, const SearchQuery& query,
                                      const ShareManager::OptionalProfileToken& profile,
                                      const Directory& directory) const {
    auto path = directory.getAdcPath();
    if (query.returnParents)
        path = Util::getParentDir(path);
    // Compared after the switch to the parent, so sibling directories that match give their parent
    // once.
    for (const auto& result : results) {
        if (result->getPath() == path)
            return;
    }

    // Several shared directories can have the same virtual path. Their contents go into one set of
    // counters and the newest write time becomes the date.
    ShareManager::DirectoryList same;
    try {
        // A failed lookup does not end the search: if no directory was found, the result has size
        // 0 and date 0, and date 0 skips the range check below.
        share.findVirtuals(path, profile, same);
    } catch (const ShareException&) {
    }
    int64_t size = 0;
    size_t files = 0, folders = 0;
    uint64_t newest = 0;
    for (const auto& directoryOfPath : same) {
        directoryOfPath->getContentInfo(size, files, folders);
        newest = std::max(newest, directoryOfPath->getLastWrite());
    }
    const auto date = static_cast<int64_t>(newest);
    // walk checked the date of a single directory; this checks the merged one. With a maxDate of
    // 150, a match dated 100 is dropped if another directory of the same path is dated 200.
    if (date != 0 && (date < query.minDate || date > query.maxDate))
        return;
    results.push_back(std::make_shared<SearchResult>(
        SearchResult::TYPE_DIRECTORY, size, path, TTHValue(), date,
        DirectoryContentInfo(static_cast<int>(folders), static_cast<int>(files))));
}

std::vector<std::string> LiteralShareSearch::describe(const SearchResultList& results) {
    std::vector<std::string> lines;
    for (const auto& result : results) {
        const auto content = result->getContent();
        lines.push_back((result->getType() == SearchResult::TYPE_FILE ? "file " : "directory ") +
                        result->getPath() + " size " + std::to_string(result->getSize()) + " date " +
                        std::to_string(result->getDate()) + " tth " + result->getTTH().toBase32() + " content " +
                        std::to_string(content.directories) + "/" + std::to_string(content.files));
    }
    return lines;
}

} // namespace vesk::test
