/*
 * Turns a search, whether typed locally or received as ADC parameters or an NMDC string, into one
 * matcher for files, directories and paths, and scores the hits. The builders fill the terms and
 * limits, and prepare then sizes the position slots, one per included term. Matching a name
 * records where each term was found. Scoring reads those positions, so it has to follow the match
 * of the same name. Terms found in parent directories are carried down through a Recursion record.
 * As matching changes this state, one query cannot serve two threads at once.
 */
#include "SearchQuery.h"

#include "AdcHub.h"
#include "StringTokenizer.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <numeric>

namespace vesk {

namespace {

bool isSeparator(char c) noexcept {
    // Without the cast, bytes from 0x80 up could be negative where char is signed. As they are,
    // the bytes of multi-byte UTF-8 characters count as parts of words, like letters and digits.
    const auto b = static_cast<uint8_t>(c);
    return (b >= 0x20 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
           (b >= 0x7B && b <= 0x7F);
}

bool hasPrefix(const std::string& text, const char* prefix) { return text.compare(0, 2, prefix) == 0; }

// A search of more terms finds nothing, and each term holds its skip table: one search line of a
// hub user would otherwise take about a hundred megabytes to be refused.
void addIncomingTerm(SubstringSearch::List& terms, const std::string& term) {
    // With <= the list can reach MAX_TERMS + 1, so a search over the limit still differs from one
    // exactly at it.
    if (terms.size() <= SearchQuery::MAX_TERMS)
        SubstringSearch::addTerm(terms, term);
}

} // namespace

// ---- Construction ----

SearchQuery::SearchQuery(const std::string& text, const StringList& excluded, const StringList& extensions,
                         uint8_t matchType)
    : matchType(matchType) {
    for (const auto& term : parseSearchString(text))
        SubstringSearch::addTerm(include, term);
    for (const auto& word : excluded)
        SubstringSearch::addTerm(exclude, word);
    for (const auto& extension : extensions)
        ext.push_back(Utf8::toLower(extension));
    // Has to come after the lists are filled, since it sizes the positions by include and looks at
    // ext.
    prepare();
}

SearchQuery::SearchQuery(const StringList& adcParameters, int maxResults) : maxResults(maxResults) {
    int insertedGroups = 0;
    for (const auto& parameter : adcParameters) {
        // Two letters of name and at least one of value: this also keeps value[0] valid in
        // addAdcParameter.
        if (parameter.size() < 3)
            continue;
        // A hash ends the reading: later parameters are ignored, and for files matchesFile
        // compares the hash instead of name, size and date.
        if (hasPrefix(parameter, "TR")) {
            root = TTHValue(parameter.substr(2));
            hasRoot = true;
            return;
        }
        addAdcParameter(parameter, insertedGroups);
    }
    prepare();
}

void SearchQuery::addAdcParameter(const std::string& parameter, int& insertedGroups) {
    const auto value = parameter.substr(2);
    if (hasPrefix(parameter, "AN")) {
        addIncomingTerm(include, value);
    } else if (hasPrefix(parameter, "NO")) {
        addIncomingTerm(exclude, value);
    } else if (hasPrefix(parameter, "EX")) {
        ext.push_back(Utf8::toLower(value));
    } else if (hasPrefix(parameter, "GR")) {
        // A group named again adds no extension to match, only a copy of its list to shift along at
        // every later insertion: one search line of many groups would hold the hub's thread for minutes.
        const int newGroups = Util::toInt(value) & ~insertedGroups;
        // Groups are bits. After a 3, a 6 leaves 6 & ~3 = 4 as new, and insertedGroups becomes 7;
        // a second 6 then leaves 0.
        insertedGroups |= newGroups;
        const auto groups = AdcHub::getSearchTypeExtensions(newGroups);
        ext.insert(ext.begin(), groups.begin(), groups.end());
    } else if (hasPrefix(parameter, "RX")) {
        noExt.push_back(Utf8::toLower(value));
    } else if (hasPrefix(parameter, "GE")) {
        minSize = Util::toInt64(value);
    } else if (hasPrefix(parameter, "LE")) {
        maxSize = Util::toInt64(value);
    } else if (hasPrefix(parameter, "EQ")) {
        // Equal bounds let just this one size through the range test in matchesFileLower.
        minSize = maxSize = Util::toInt64(value);
    } else if (hasPrefix(parameter, "TY")) {
        itemType = Util::toInt(value);
    } else if (hasPrefix(parameter, "MT")) {
        matchType = static_cast<uint8_t>(Util::toInt(value));
    } else if (hasPrefix(parameter, "NT")) {
        minDate = Util::toInt64(value);
    } else if (hasPrefix(parameter, "OT")) {
        maxDate = Util::toInt64(value);
    } else if (hasPrefix(parameter, "PP")) {
        returnParents = value[0] == '1';
    }
}

SearchQuery::SearchQuery(const TTHValue& root) : root(root), hasRoot(true) {}

// Words are separated by '$' here, not by spaces. A hash search needs both the type and the "TTH:"
// prefix; without the prefix the text is taken as ordinary words.
SearchQuery SearchQuery::fromNmdc(const std::string& text, int sizeMode, int64_t size, int fileType, int maxResults) {
    SearchQuery query;
    query.maxResults = maxResults;
    if (fileType == Search::TYPE_TTH && text.compare(0, 4, "TTH:") == 0) {
        query.root = TTHValue(text.substr(4));
        query.hasRoot = true;
        query.prepare();
        return query;
    }

    const StringTokenizer pieces(Utf8::toLower(text), '$');
    for (const auto& piece : pieces.getTokens())
        addIncomingTerm(query.include, piece);
    if (sizeMode == Search::SIZE_ATLEAST)
        query.minSize = size;
    else if (sizeMode == Search::SIZE_ATMOST)
        query.maxSize = size;

    // The type becomes a group bit, for example audio to 1 << 0 = 1. The extensions set here make
    // prepare restrict the query to files.
    if (fileType >= Search::TYPE_AUDIO && fileType <= Search::TYPE_VIDEO)
        query.ext = AdcHub::getSearchTypeExtensions(1 << (fileType - Search::TYPE_AUDIO));
    else if (fileType == Search::TYPE_DIRECTORY)
        query.itemType = ITEM_DIRECTORY;
    query.prepare();
    return query;
}

// The query is made with new and handed over as a raw pointer, so the caller owns it and must
// delete it.
SearchQuery* SearchQuery::fromSearch(const Search& search) {
    SearchQuery* query;
    if (search.fileType == Search::TYPE_TTH) {
        query = new SearchQuery(TTHValue(search.query));
    } else {
        query = new SearchQuery(search.query, search.excluded, search.exts, search.matchType);
        if (search.sizeType == Search::SIZE_ATLEAST)
            query->minSize = search.size;
        else if (search.sizeType == Search::SIZE_ATMOST)
            query->maxSize = search.size;
        // The constructor has already run prepare, so a type set here overrides the one derived
        // from the extensions.
        if (search.fileType == Search::TYPE_DIRECTORY)
            query->itemType = ITEM_DIRECTORY;
        else if (search.fileType == Search::TYPE_FILE)
            query->itemType = ITEM_FILE;
    }
    query->returnParents = search.returnParents;
    query->maxResults = search.maxResults;
    return query;
}

namespace {

// Hands each term of a search text to found, which returns false to stop there.
template <typename Found>
void forEachSearchTerm(const std::string& text, Found&& found) {
    std::string term;
    bool quoted = false;
    auto finish = [&] {
        const bool more = term.empty() || found(std::move(term));
        // Needed even after the move: a callback that takes a const reference, as in
        // hasMoreTermsThan, leaves the text in place, and it would run into the next term.
        term.clear();
        return more;
    };
    for (char c : text) {
        // A quote ends the current term and switches the mode, so ab"c d" gives "ab" and "c d". An
        // unclosed quote takes the rest of the text, spaces included, as one term.
        if (c == '"') {
            if (!finish())
                return;
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!finish())
                return;
        } else {
            term += c;
        }
    }
    finish();
}

} // namespace

SearchQuery::StringList SearchQuery::parseSearchString(const std::string& text) {
    StringList terms;
    forEachSearchTerm(text, [&terms](std::string term) {
        terms.push_back(std::move(term));
        return true;
    });
    return terms;
}

// Stops at the first term over the limit, without storing any. With limit 2 and "a b c d", the
// third term makes the callback return false, "d" is not read, and 3 > 2 gives true.
bool SearchQuery::hasMoreTermsThan(const std::string& text, size_t limit) {
    size_t count = 0;
    forEachSearchTerm(text, [&count, limit](const std::string&) { return ++count <= limit; });
    return count > limit;
}

void SearchQuery::prepare() {
    lastIncludePositions.assign(include.size(), NPOS);
    lastIncludeMatches = 0;
    // Wanted extensions can be met by files alone, so they override an item type set before.
    if (!ext.empty())
        itemType = ITEM_FILE;
}

// The shortcut relies on a count of 0 meaning that no slot is set. Code that writes positions must
// therefore store the count along with them.
void SearchQuery::resetPositions() noexcept {
    if (lastIncludeMatches == 0)
        return;
    std::fill(lastIncludePositions.begin(), lastIncludePositions.end(), NPOS);
    lastIncludeMatches = 0;
}

// ---- Matching ----

bool SearchQuery::matchesFile(const std::string& name, int64_t size, int64_t date, const TTHValue& tth) {
    // The item type is tested before the hash, so a query for directories refuses a file even if
    // its hash is equal.
    if (itemType == ITEM_DIRECTORY)
        return false;
    if (hasRoot)
        return tth == root;
    return matchesFileLower(Utf8::toLower(name), size, date);
}

// Expects a name already in lower case. A date of 0 skips the date limits, while a size of 0 is
// still held against minSize.
bool SearchQuery::matchesFileLower(const std::string& lowerName, int64_t size, int64_t date) {
    if (date != 0 && (date < minDate || date > maxDate))
        return false;
    if (size < minSize || size > maxSize)
        return false;
    if (!fitsExactMatch(lowerName))
        return false;

    resetPositions();
    // With a recursion set, terms missing from this name may have been found in a parent
    // directory; positionsComplete settles that.
    lastIncludeMatches =
        SubstringSearch::matchPositions(include, lowerName, recursion != nullptr, &lastIncludePositions);
    if (!positionsComplete())
        return false;
    if (!hasExt(lowerName))
        return false;
    return !SubstringSearch::matchesAny(exclude, lowerName);
}

// Passes size 0 and date 0, so a query with a minimum size above 0 matches no bare string.
bool SearchQuery::matchesString(const std::string& name) { return matchesFileLower(Utf8::toLower(name), 0, 0); }

bool SearchQuery::matchesDirectory(const std::string& name) const {
    if (itemType == ITEM_FILE)
        return false;
    return SubstringSearch::matchesAll(include, name);
}

// One term is enough here, unlike in matchesDirectory, because names further down may supply the
// others. That is also why a partial path match looks at directories even when only files are
// wanted.
bool SearchQuery::matchesAnyDirectoryLower(const std::string& lowerName) {
    if (matchType != MATCH_PATH_PARTIAL && itemType == ITEM_FILE)
        return false;
    resetPositions();
    lastIncludeMatches = SubstringSearch::matchPositions(include, lowerName, true, &lastIncludePositions);
    return lastIncludeMatches > 0;
}

// Each term must be found in this name or in the recorded parents. For the terms "foo" and "bar",
// a file "bar.mp3" below a directory "foo" is complete: slot 0 is empty here but set in the
// recursion.
bool SearchQuery::positionsComplete() const noexcept {
    if (lastIncludeMatches == include.size())
        return true;
    if (!recursion)
        return false;
    for (size_t i = 0; i < lastIncludePositions.size(); ++i) {
        if (lastIncludePositions[i] == NPOS && (i >= recursion->points.size() || recursion->points[i].first == NPOS))
            return false;
    }
    return true;
}

// The query keeps a pointer to recursionRecord after returning, so the record must live as long as
// the query may match or score with it.
bool SearchQuery::matchesAdcPath(const std::string& path, Recursion& recursionRecord) {
    const StringTokenizer pieces(path, '/');
    const auto& names = pieces.getTokens();
    // A path without names must not pass on what the previous path matched.
    resetPositions();
    for (size_t i = 0; i < names.size(); ++i) {
        const auto lowerName = Utf8::toLower(names[i]);
        resetPositions();
        lastIncludeMatches = SubstringSearch::matchPositions(include, lowerName, true, &lastIncludePositions);
        // The last name stays out of the recursion: its positions remain in lastIncludePositions,
        // to be joined with the parents' by positionsComplete and the scoring.
        if (i + 1 == names.size())
            break;
        if (lastIncludeMatches > 0) {
            // Built apart because its constructor may merge from the current recursion, which can
            // be recursionRecord itself; that has to stay intact until the new one is finished.
            Recursion next(*this, lowerName);
            recursionRecord = std::move(next);
            recursion = &recursionRecord;
        }
        // Directories without a match count too once one has matched. For "foo", "bar" and the
        // path "foo/x/bar", the two directories add 2 to depth and 3 + 1 = 4 to offset.
        if (recursion) {
            recursion->depth++;
            recursion->offset += lowerName.size();
        }
    }
    return positionsComplete();
}

// ---- Extensions ----

void SearchQuery::prepareExtensions() {
    // Runs once, at the first hasExt, so later changes to ext or noExt would have no effect on
    // matching.
    extensionsPrepared = true;
    if (!noExt.empty()) {
        // Unwanted extensions without wanted ones restrict nothing.
        const bool anyWanted = !ext.empty();
        // A set difference: the unwanted ones leave, the order of the rest stays as given.
        const std::unordered_set<std::string> unwanted(noExt.begin(), noExt.end());
        ext.erase(std::remove_if(ext.begin(), ext.end(),
                                 [&unwanted](const std::string& extension) { return unwanted.count(extension) > 0; }),
                  ext.end());
        noExt.clear();
        // Tells a list emptied by the exclusions, which must match nothing, from one that was
        // empty at the start, which lets every name through.
        excludedAllExtensions = anyWanted && ext.empty();
    }
    extLookup.insert(ext.begin(), ext.end());
    for (const auto& extension : ext)
        extLengths.push_back(extension.size());
    // Ascending order lets endsWithExtension stop at the first length longer than the name. "mp3",
    // "ogg" and "flac" leave the lengths 3 and 4, so a name needs at most two lookups.
    std::sort(extLengths.begin(), extLengths.end());
    extLengths.erase(std::unique(extLengths.begin(), extLengths.end()), extLengths.end());
}

// Compares plain suffixes and adds no dot: "song.mp3" gives "mp3" for length 3, which is then
// looked up in the set.
bool SearchQuery::endsWithExtension(const std::string& lowerName) const {
    for (auto length : extLengths) {
        if (length > lowerName.size())
            break;
        if (extLookup.count(lowerName.substr(lowerName.size() - length)) > 0)
            return true;
    }
    return false;
}

bool SearchQuery::hasExt(const std::string& lowerName) {
    if (!extensionsPrepared)
        prepareExtensions();
    if (excludedAllExtensions)
        return false;
    if (ext.empty())
        return true;
    return endsWithExtension(lowerName);
}

// ---- Relevance ----

SearchQuery::MatchPoints SearchQuery::toMatchPoints(const std::string& lowerName) const {
    // One entry per term, in search order, so indexes agree with include and with a parent's
    // points; a term not found keeps its slot as NPOS with value 0.
    MatchPoints points;
    points.reserve(include.size());
    for (size_t i = 0; i < include.size(); ++i) {
        const auto position = i < lastIncludePositions.size() ? lastIncludePositions[i] : NPOS;
        const auto& term = include[i].getPattern();
        // A position left by another name (a parent's, when a tree is walked) does not lie in this one.
        if (position == NPOS || position + term.size() > lowerName.size()) {
            points.emplace_back(NPOS, 0);
            continue;
        }
        // Each end of the term earns 20 at the edge of the name or 10 beside a separator. In "foo
        // bar", "foo" gets 20 + 10 and "bar" 10 + 20; a term equal to the whole name gets 40.
        int value = 0;
        if (position == 0)
            value += 20;
        else if (!isSeparator(term.front()) && isSeparator(lowerName[position - 1]))
            value += 10;

        const auto end = position + term.size();
        if (end == lowerName.size())
            value += 20;
        else if (!isSeparator(term.back()) && end < lowerName.size() && isSeparator(lowerName[end]))
            value += 10;
        points.emplace_back(position, value);
    }
    return points;
}

// Parents are consulted just when this name lacks a term; a name holding all of them is scored by
// itself.
SearchQuery::MatchPoints SearchQuery::getMatchPoints(const std::string& lowerName) const {
    auto points = toMatchPoints(lowerName);
    if (recursion &&
        std::find(lastIncludePositions.begin(), lastIncludePositions.end(), NPOS) != lastIncludePositions.end())
        Recursion::merge(points, *recursion);
    return points;
}

double SearchQuery::getRelevanceScore(int level, bool isDirectory, const std::string& lowerName) const {
    // Names closer to the start of the walk score higher: level 0 gives 10, level 1 gives 9 and
    // level 2 gives 4.5.
    const double base = level <= 0 ? 10.0 : 9.0 / level;
    const auto points = getMatchPoints(lowerName);
    // Without included terms there is nothing to weigh. Returning here also keeps front() and
    // back() below off empty lists.
    if (points.empty())
        return base / 10.0;

    const auto n = static_cast<double>(include.size());
    int depth = 0;
    if (recursion && lastIncludeMatches != include.size())
        depth = recursion->depth;
    const double d = depth + 1;
    // The sum reached by whole words in a row that fill the name: 20 + 20 * 2 = 60 for "foo bar",
    // which is 30 for each term.
    const double expected = 20.0 * d + 20.0 * n;

    const double sum = std::accumulate(points.begin(), points.end(), 0.0,
                                       [](double total, const auto& point) { return total + point.second; });
    double score;
    // Pairs compare by position first, so sorted points mean that the terms occur in the order
    // they were typed.
    if (std::is_sorted(points.begin(), points.end())) {
        const double termLengths =
            std::accumulate(include.begin(), include.end(), 0.0,
                            [](double total, const SubstringSearch& term) { return total + term.size(); });
        const double first = static_cast<double>(points.front().first);
        const double last = static_cast<double>(points.back().first) + include.back().size();
        // Allows one character between neighbouring terms: "foo bar" gives 7 - 0 - 6 - 2 + 1 = 0,
        // which earns the full 30. A wider gap of 4 earns 20 / 4 = 5.
        const double gap = last - first - termLengths - n + 1;
        const double spacing = gap <= 0 ? 30.0 : 20.0 / gap;
        const double start = points.front().first == 0 ? 30.0 : 20.0 / first;
        score = base + 120.0 + sum + spacing + start;
    } else {
        // Terms out of order miss the 120 and both bonuses. For the search "foo bar", the name
        // "bar foo" at level 0 gets 10 + 60 / 60 * 10 = 20.
        score = base + (sum / expected) * 10.0;
    }
    if (isDirectory)
        score += 5.0;
    // 195 is the sum of the other top parts: 10 + 120 + 30 + 30 + 5. At level 0 a file "foo bar"
    // gets 250 / 255, about 0.98, and a directory of that name 1.
    score /= expected + 195.0;

    const bool noTermInName = std::all_of(lastIncludePositions.begin(), lastIncludePositions.end(),
                                          [](size_t position) { return position == NPOS; });
    // A name that adds no term of its own owes its hit to its parents, so its score shrinks with
    // the distance: depth 2 divides it by 3.
    if (depth > 0 && noTermInName)
        score /= d;
    return score;
}

// ---- Recursion ----

SearchQuery::Recursion::Recursion(const SearchQuery& query, const std::string& name)
    : points(query.toMatchPoints(name)) {
    // The parent's offset and depth carry on only if it supplied a term missing here; otherwise
    // the record starts afresh at this directory.
    if (query.recursion && merge(points, *query.recursion)) {
        offset = query.recursion->offset;
        depth = query.recursion->depth;
    }
}

// Fills missing terms from the parent and moves own positions behind it, as if the names were
// joined. With "foo" at 0 in the parent, offset 3 and "bar" at 0 here, the result is 0 and 3,
// still in order.
bool SearchQuery::Recursion::merge(MatchPoints& points, const Recursion& parent) {
    const auto count = std::min(points.size(), parent.points.size());
    size_t first = 0;
    while (first < count && !(points[first].first == NPOS && parent.points[first].first != NPOS))
        ++first;
    // False tells that the parent had nothing to add and that points is unchanged.
    if (first == count)
        return false;
    for (size_t i = first; i < count; ++i) {
        if (points[i].first == NPOS)
            points[i] = parent.points[i];
        else
            points[i].first += parent.offset;
    }
    return true;
}

bool SearchQuery::Recursion::isComplete() const noexcept {
    // An empty list counts as complete.
    return std::none_of(points.begin(), points.end(), [](const auto& point) { return point.first == NPOS; });
}

} // namespace vesk
