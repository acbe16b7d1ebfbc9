#ifndef TORVANE_SEARCHQUERY_H
#define TORVANE_SEARCHQUERY_H

#include "MerkleTree.h"
#include "Search.h"
#include "SubstringSearch.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk {

// A compiled search: include and exclude terms, wanted and unwanted extensions, size and date
// ranges or a TTH, the item type and the match type.
//
// Every match overwrites lastIncludePositions, lastIncludeMatches and (while a tree is walked)
// recursion, which the relevance score reads right after; one thread at a time matches a query.
class SearchQuery {
public:
    enum MatchType : uint8_t { MATCH_PATH_PARTIAL = 0, MATCH_NAME_PARTIAL = 1, MATCH_NAME_EXACT = 2 };
    enum ItemType : int { ITEM_ANY = 0, ITEM_FILE = 1, ITEM_DIRECTORY = 2 };

    // More terms than any real path holds; a search with more finds nothing, since its cost is
    // terms times names on the thread of the hub that relayed it.
    static constexpr size_t MAX_TERMS = 64;
    static constexpr size_t NPOS = SubstringSearch::NOT_FOUND;

    // (position, boundary points) per include term.
    using MatchPoints = std::vector<std::pair<size_t, int>>;
    using StringList = std::vector<std::string>;

    // Term matches carried down from the directories above while a tree is matched; one per level,
    // owned by the walker.
    class Recursion {
    public:
        Recursion() = default;
        // The points of the name the query matched last, merged with the query's current recursion.
        Recursion(const SearchQuery& query, const std::string& name);

        // Fills the terms missing from points with the parent's and moves the later found ones by
        // the parent's offset; false when the parent adds nothing.
        static bool merge(MatchPoints& points, const Recursion& parent);
        bool isComplete() const noexcept;

        size_t offset = 0;
        int depth = 0;
        MatchPoints points;
    };

    SearchQuery() { prepare(); }
    SearchQuery(const std::string& text, const StringList& excluded, const StringList& extensions, uint8_t matchType);
    // From the parameters of an incoming SCH.
    SearchQuery(const StringList& adcParameters, int maxResults);
    explicit SearchQuery(const TTHValue& root);

    // size mode 1 at least, 2 at most; the NMDC file type.
    static SearchQuery fromNmdc(const std::string& text, int sizeMode, int64_t size, int fileType, int maxResults);
    static SearchQuery* fromSearch(const Search& search);
    // Splits at blanks outside double quotes; quotes never reach a term and no term is empty.
    static StringList parseSearchString(const std::string& text);
    // Whether parseSearchString would give more than limit terms; counted without keeping them.
    static bool hasMoreTermsThan(const std::string& text, size_t limit);

    bool matchesFile(const std::string& name, int64_t size, int64_t date, const TTHValue& tth);
    // A date of 0 means that the item has none.
    bool matchesFileLower(const std::string& lowerName, int64_t size, int64_t date);
    bool matchesString(const std::string& name);
    bool matchesDirectory(const std::string& name) const;
    // Some include term occurs in the name.
    bool matchesAnyDirectoryLower(const std::string& lowerName);
    bool matchesAdcPath(const std::string& path, Recursion& recursionRecord);
    bool positionsComplete() const noexcept;
    bool hasExt(const std::string& lowerName);
    // Read right after a successful match of the name; the level is the item's depth below the search root.
    double getRelevanceScore(int level, bool isDirectory, const std::string& lowerName) const;

    MatchPoints toMatchPoints(const std::string& lowerName) const;
    MatchPoints getMatchPoints(const std::string& lowerName) const;
    void resetPositions() noexcept;
    void prepare();

    // Too many terms to be answered.
    bool exceedsTermLimit() const noexcept { return include.size() > MAX_TERMS || exclude.size() > MAX_TERMS; }
    bool isExactMatch() const noexcept { return matchType == MATCH_NAME_EXACT; }
    // An exact-match query takes only the name that is its first include term, a directory's as a file's.
    bool fitsExactMatch(const std::string& lowerName) const noexcept {
        return !isExactMatch() || (!include.empty() && lowerName == include.front().getPattern());
    }

    SubstringSearch::List include;
    SubstringSearch::List exclude;
    StringList ext;
    StringList noExt;
    Recursion* recursion = nullptr;

    int64_t minSize = 0;
    int64_t maxSize = std::numeric_limits<int64_t>::max();
    int64_t minDate = 0;
    int64_t maxDate = std::numeric_limits<int64_t>::max();
    TTHValue root;
    bool hasRoot = false;
    int maxResults = 0;
    uint8_t matchType = MATCH_PATH_PARTIAL;
    bool returnParents = false;
    int itemType = ITEM_ANY;

    std::vector<size_t> lastIncludePositions;
    size_t lastIncludeMatches = 0;

private:
    // insertedGroups: the bits of the extension groups already in ext.
    void addAdcParameter(const std::string& parameter, int& insertedGroups);
    // Built on the first extension check: the excluded extensions are taken out of ext once and
    // the rest is looked up by suffix length.
    void prepareExtensions();
    bool endsWithExtension(const std::string& lowerName) const;

    bool extensionsPrepared = false;
    // Every wanted extension was also unwanted.
    bool excludedAllExtensions = false;
    std::unordered_set<std::string> extLookup;
    std::vector<size_t> extLengths;
};

} // namespace vesk

#endif
