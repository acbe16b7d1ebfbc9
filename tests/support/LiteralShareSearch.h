#ifndef TORVANE_TESTS_LITERALSHARESEARCH_H
#define TORVANE_TESTS_LITERALSHARESEARCH_H

#include <torvane/SearchQuery.h>
#include <torvane/SearchResult.h>
#include <torvane/ShareManager.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::test {

// The share's text search done the plain way, for the share's own search to be held to: every
// directory and file of the walked roots is visited and scored into one map, best first, and the
// results are made from the best entries. Reads the tree without the share's lock, so nothing may
// change the share meanwhile.
class LiteralShareSearch {
public:
    explicit LiteralShareSearch(const ShareManager& share) : share(share) {}

    // The results of a text query, as ShareManager::search gives them.
    SearchResultList search(SearchQuery& query, const ShareManager::OptionalProfileToken& profile,
                            const std::string& virtualPath = "/") const;

    // One line per result with everything it carries but its id and slots, to compare lists by.
    static std::vector<std::string> describe(const SearchResultList& results);

private:
    using Directory = ShareManager::Directory;
    using File = ShareManager::File;
    struct Hit {
        const Directory* directory;
        const File* file;
    };
    using HitMap = std::multimap<double, Hit, std::greater<double>>;

    static void walk(const Directory& directory, HitMap& hits, SearchQuery& query, int level);
    static void addFile(SearchResultList& results, const SearchQuery& query, const File& file);
    void addDirectory(SearchResultList& results, const SearchQuery& query,
                      const ShareManager::OptionalProfileToken& profile, const Directory& directory) const;

    const ShareManager& share;
};

} // namespace vesk::test

#endif
