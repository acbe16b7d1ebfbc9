/*
 * Checks how a SearchQuery is built from its sources, which are ADC parameters, NMDC strings,
 * Search records and typed text, and how it then matches and scores names. Matching leaves the
 * places of the found terms in the query, and the scoring methods read them from there, so a name
 * has to be matched before it is scored. Terms and extensions are kept in lower case. The last
 * tests check that a query with too many terms is marked and stops building them.
 */
#include <torvane/AdcHub.h>
#include <torvane/Search.h>
#include <torvane/SearchQuery.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

using StringList = std::vector<std::string>;

// Reduces the terms to their text, so that whole lists can be compared with plain strings.
StringList patterns(const SubstringSearch::List& terms) {
    StringList out;
    for (const auto& term : terms)
        out.push_back(term.getPattern());
    return out;
}

TEST(SearchQueryTest, SearchStringsSplitAtBlanksOutsideQuotes) {
    // A quote ends the current term even inside a word, so wo"rd gives two terms. An open quote
    // runs to the end of the text and keeps its blanks. Empty quotes give no term, not an empty
    // one.
    const std::vector<std::pair<std::string, StringList>> cases{
        {"  foo   bar ", {"foo", "bar"}},
        {"\"\"", {}},
        {"a \"b c\"", {"a", "b c"}},
        {"\"two words\" more", {"two words", "more"}},
        {"wo\"rd", {"wo", "rd"}},
        {"x \"open quote rest", {"x", "open quote rest"}},
        {"", {}},
    };
    for (const auto& [text, terms] : cases) {
        EXPECT_EQ(SearchQuery::parseSearchString(text), terms) << text;
        // The comparison is strict: with two terms, asking for more than 2 is false and asking for
        // more than 1 is true.
        EXPECT_FALSE(SearchQuery::hasMoreTermsThan(text, terms.size())) << text;
        // Without terms, size() - 1 would wrap round to the largest size_t.
        if (!terms.empty()) {
            EXPECT_TRUE(SearchQuery::hasMoreTermsThan(text, terms.size() - 1)) << text;
        }
    }
}

TEST(SearchQueryTest, AdcParametersBuildTheQuery) {
    // Each parameter is a two-letter name followed by its value. "X" is too short to have a name
    // and "ZZ" is not known; both pass without effect.
    SearchQuery query({"ANFoo", "NOBad", "EXMKV", "GE100", "LE200", "NT5", "OT9", "MT1", "TOtoken", "X", "ZZunknown"},
                      7);
    EXPECT_EQ(patterns(query.include), StringList{"foo"});
    EXPECT_EQ(patterns(query.exclude), StringList{"bad"});
    EXPECT_EQ(query.ext, StringList{"mkv"});
    EXPECT_EQ(query.minSize, 100);
    EXPECT_EQ(query.maxSize, 200);
    EXPECT_EQ(query.minDate, 5);
    EXPECT_EQ(query.maxDate, 9);
    EXPECT_EQ(query.matchType, SearchQuery::MATCH_NAME_PARTIAL);
    EXPECT_EQ(query.maxResults, 7);
    EXPECT_EQ(query.itemType, SearchQuery::ITEM_FILE) << "extensions mean files";
    EXPECT_FALSE(query.hasRoot);

    // EQ sets both limits to 42, then GE replaces the lower one. Its value does not parse and
    // reads as 0, so the later parameter wins even when it is broken.
    SearchQuery exact({"EQ42", "GEjunk"}, 0);
    EXPECT_EQ(exact.minSize, 0) << "a number that does not parse reads 0";
    EXPECT_EQ(exact.maxSize, 42);

    // The extension outweighs TY2, which asks for directories: a directory has no extension to
    // match.
    SearchQuery typed({"EXavi", "TY2"}, 0);
    EXPECT_EQ(typed.itemType, SearchQuery::ITEM_FILE);
    SearchQuery directories({"TY2"}, 0);
    EXPECT_EQ(directories.itemType, SearchQuery::ITEM_DIRECTORY);
}

TEST(SearchQueryTest, ATthParameterEndsTheParameters) {
    const TTHValue root("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");
    // The term in front of TR stays, while the term and the extension behind it are never read.
    SearchQuery query({"ANbefore", "TR" + root.toBase32(), "ANafter", "EXavi"}, 10);
    EXPECT_TRUE(query.hasRoot);
    EXPECT_EQ(query.root, root);
    EXPECT_EQ(patterns(query.include), StringList{"before"});
    EXPECT_TRUE(query.ext.empty());
    EXPECT_TRUE(query.lastIncludePositions.empty()) << "not prepared";
}

TEST(SearchQueryTest, GroupsGoInFrontOfExtensionsInBitOrder) {
    // GR is a bit mask: 3 is 1 + 2, so the lists of groups 1 and 2 are added in that order. They
    // stand before "foo" even though EX came first in the line.
    SearchQuery query({"EXfoo", "GR3"}, 0);
    auto expected = AdcHub::getSearchTypeExtensions(1);
    const auto compressed = AdcHub::getSearchTypeExtensions(2);
    expected.insert(expected.end(), compressed.begin(), compressed.end());
    expected.push_back("foo");
    EXPECT_EQ(query.ext, expected);
}

// Any hub user can send one search line of thousands of groups.
TEST(SearchQueryTest, AGroupNamedAgainAddsNoSecondCopyOfItsList) {
    StringList parameters(200, "GR3");
    // 63 has all six group bits set, 1 to 32. Groups 1 and 2 were already added by the first GR3,
    // so only the other four lists may still come in. The expected size is each list once, plus
    // one for "foo".
    parameters.push_back("GR63");
    parameters.push_back("EXfoo");
    SearchQuery query(parameters, 0);
    size_t groupSizes = 0;
    for (int bit = 0; bit < 6; ++bit)
        groupSizes += AdcHub::getSearchTypeExtensions(1 << bit).size();
    EXPECT_EQ(query.ext.size(), groupSizes + 1);
    EXPECT_TRUE(query.hasExt("a.mp3"));
    EXPECT_TRUE(query.hasExt("a.zip"));
    EXPECT_TRUE(query.hasExt("a.avi"));
    EXPECT_TRUE(query.hasExt("a.foo"));
    EXPECT_FALSE(query.hasExt("a.bar"));
}

TEST(SearchQueryTest, ReturnParentsTakesAValueBeginningWithOne) {
    const std::vector<std::pair<std::string, bool>> cases{{"PP", false}, {"PP0", false}, {"PP1", true}, {"PP10", true}};
    for (const auto& [parameter, expected] : cases)
        EXPECT_EQ(SearchQuery({parameter}, 0).returnParents, expected) << parameter;
}

// The groups put the compressed list behind the audio one, so a walk that took ext as sorted
// would pass "7z" and "ace" by and keep them.
TEST(SearchQueryTest, ExcludedExtensionsLeaveWhereverTheyStand) {
    SearchQuery grouped({"GR3", "RX7z", "RXace"}, 0);
    EXPECT_FALSE(grouped.hasExt("a.ace"));
    EXPECT_TRUE(grouped.hasExt("a.zip"));
    EXPECT_TRUE(grouped.hasExt("a.mp3"));
    EXPECT_EQ(std::find(grouped.ext.begin(), grouped.ext.end(), "7z"), grouped.ext.end());
    // The two lists hold 21 extensions together and lose two here. The number has to follow when
    // either list in AdcHub changes.
    EXPECT_EQ(grouped.ext.size(), 19u);

    SearchQuery plain({"EXavi", "EXmkv", "RXmkv"}, 0);
    EXPECT_FALSE(plain.hasExt("film.mkv"));
    EXPECT_TRUE(plain.hasExt("film.avi"));
    EXPECT_EQ(plain.ext, StringList{"avi"});

    // Here extensions were wanted and all were taken away, which matches no file. That differs
    // from a query that never named any, as in the next case, which accepts every extension.
    SearchQuery none({"EXavi", "RXavi"}, 0);
    EXPECT_FALSE(none.hasExt("film.avi")) << "nothing wanted is left";
    EXPECT_FALSE(none.hasExt("film.mkv"));

    // Nothing wanted to begin with: the unwanted ones have nothing to take away.
    SearchQuery unwantedOnly({"ANfilm", "RXmkv"}, 0);
    EXPECT_TRUE(unwantedOnly.hasExt("film.avi"));
    EXPECT_TRUE(unwantedOnly.matchesFileLower("film.mkv", 1, 0));

    // The extension carries no dot: a name ending in its letters matches too.
    SearchQuery letters({"EXmp3"}, 0);
    EXPECT_TRUE(letters.hasExt("xmp3"));
    EXPECT_FALSE(letters.hasExt("mp"));
}

TEST(SearchQueryTest, NmdcSearchesSplitAtDollarsAndMapTheFileType) {
    // The empty pieces between and after the dollars give no terms. Size mode 1 makes 500 the
    // minimum; mode 2 below makes 10 the maximum.
    auto query = SearchQuery::fromNmdc("Foo$Bar$$", 1, 500, Search::TYPE_AUDIO, 5);
    EXPECT_EQ(patterns(query.include), (StringList{"foo", "bar"}));
    EXPECT_EQ(query.minSize, 500);
    EXPECT_EQ(query.ext, AdcHub::getSearchTypeExtensions(1));
    EXPECT_EQ(query.itemType, SearchQuery::ITEM_FILE);
    EXPECT_EQ(query.maxResults, 5);

    auto atMost = SearchQuery::fromNmdc("x", 2, 10, Search::TYPE_DIRECTORY, 5);
    EXPECT_EQ(atMost.maxSize, 10);
    EXPECT_EQ(atMost.itemType, SearchQuery::ITEM_DIRECTORY);

    const TTHValue root("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");
    auto tth = SearchQuery::fromNmdc("TTH:" + root.toBase32(), 0, 0, Search::TYPE_TTH, 10);
    EXPECT_TRUE(tth.hasRoot);
    EXPECT_EQ(tth.root, root);
    // Without the "TTH:" prefix the text is not read as a hash, even for the TTH type: it becomes
    // an ordinary term.
    auto noPrefix = SearchQuery::fromNmdc(root.toBase32(), 0, 0, Search::TYPE_TTH, 10);
    EXPECT_FALSE(noPrefix.hasRoot);
    EXPECT_EQ(noPrefix.include.size(), 1u);
}

TEST(SearchQueryTest, SearchRecordsBecomeQueries) {
    Search search;
    search.query = "\"a b\" c";
    search.excluded = {"x"};
    search.exts = {"MP3"};
    search.sizeType = Search::SIZE_ATMOST;
    search.size = 9;
    search.returnParents = true;
    search.maxResults = 3;
    // fromSearch returns a plain pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<SearchQuery> query(SearchQuery::fromSearch(search));
    EXPECT_EQ(patterns(query->include), (StringList{"a b", "c"}));
    EXPECT_EQ(patterns(query->exclude), StringList{"x"});
    EXPECT_EQ(query->ext, StringList{"mp3"});
    EXPECT_EQ(query->maxSize, 9);
    EXPECT_TRUE(query->returnParents);
    EXPECT_EQ(query->maxResults, 3);

    // With extensions left in the record, the item type would be file anyway, and the check would
    // say nothing about fileType.
    search.exts.clear();
    search.fileType = Search::TYPE_FILE;
    EXPECT_EQ(std::unique_ptr<SearchQuery>(SearchQuery::fromSearch(search))->itemType, SearchQuery::ITEM_FILE);
    search.fileType = Search::TYPE_TTH;
    search.query = TTHValue("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG").toBase32();
    std::unique_ptr<SearchQuery> tth(SearchQuery::fromSearch(search));
    EXPECT_TRUE(tth->hasRoot);
    // The flag set further up is still in the record and must survive in a query by hash as well.
    EXPECT_TRUE(tth->returnParents);
}

TEST(SearchQueryTest, FilesMatchInOrderOfTheirChecks) {
    SearchQuery query("foo", {"bad"}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    query.minSize = 1;
    query.minDate = 100;
    query.maxDate = 200;
    struct Case {
        std::string name;
        int64_t size;
        int64_t date;
        bool matches;
    };
    // The rows that fail differ from the second row in one value only, so each points to a single
    // check. The bounds of the date range are 100 and 200, and 99 and 201 lie just outside.
    const std::vector<Case> cases{
        {"a foo b", 5, 0, true},      // no date: the range does not apply
        {"a foo b", 5, 150, true},
        {"a foo b", 5, 99, false},
        {"a foo b", 5, 201, false},
        {"a foo b", 0, 150, false},   // below the minimum size
        {"a bar b", 5, 150, false},
        {"foo bad", 5, 150, false},   // an exclude term
    };
    for (const auto& c : cases)
        EXPECT_EQ(query.matchesFileLower(c.name, c.size, c.date), c.matches) << c.name << " " << c.size << " " << c.date;

    SearchQuery exact("song.mp3", {}, {}, SearchQuery::MATCH_NAME_EXACT);
    EXPECT_TRUE(exact.matchesFileLower("song.mp3", 1, 0));
    EXPECT_FALSE(exact.matchesFileLower("a song.mp3", 1, 0));
    // An exact query compares the whole name, so an empty one must not fall back to matching
    // everything, as a query without terms does otherwise.
    SearchQuery exactEmpty("", {}, {}, SearchQuery::MATCH_NAME_EXACT);
    EXPECT_FALSE(exactEmpty.matchesFileLower("anything", 1, 0)) << "no name to be exactly";
}

TEST(SearchQueryTest, AQueryWithoutTermsMatchesEverythingAtATenthOfTheBase) {
    SearchQuery query;
    EXPECT_TRUE(query.positionsComplete());
    EXPECT_TRUE(query.matchesDirectory("anything"));
    EXPECT_TRUE(query.matchesFileLower("x", 1, 0));
    EXPECT_DOUBLE_EQ(query.getRelevanceScore(0, false, "x"), 1.0);
    // The first argument lowers the score: 1.0 at 0 falls to 0.3 at 3.
    EXPECT_DOUBLE_EQ(query.getRelevanceScore(3, false, "x"), 0.3);
}

TEST(SearchQueryTest, TthQueriesMatchFilesByRoot) {
    const TTHValue root("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");
    SearchQuery query(root);
    // The name plays no part when the query has a hash; only the root decides.
    EXPECT_TRUE(query.matchesFile("whatever", 1, 0, root));
    EXPECT_FALSE(query.matchesFile("whatever", 1, 0, TTHValue()));
    EXPECT_FALSE(query.matchesDirectory("x") && query.itemType == SearchQuery::ITEM_FILE);
}

TEST(SearchQueryTest, DirectoriesCountForFilesOnlyWithWholePathMatching) {
    // MT1 restricts matching to the name itself, so a term found in a directory cannot help a file
    // below it.
    SearchQuery files({"ANfoo", "TY1", "MT1"}, 0);
    EXPECT_FALSE(files.matchesAnyDirectoryLower("foo"));
    SearchQuery path({"ANfoo", "ANbar", "TY1"}, 0);
    // Without MT1 the whole path counts. One of the two terms is enough for the directory to
    // matter, since "bar" may still come further down. That is why positions are not complete yet.
    EXPECT_TRUE(path.matchesAnyDirectoryLower("foo"));
    EXPECT_EQ(path.lastIncludeMatches, 1u);
    EXPECT_FALSE(path.positionsComplete());
}

TEST(SearchQueryTest, RelevanceFollowsTheBoundaryPoints) {
    SearchQuery query("abc", {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    // This call is needed for more than its result: it stores the places that getMatchPoints and
    // getRelevanceScore read.
    ASSERT_TRUE(query.matchesFileLower("abc", 1, 0));
    // Each pair is a term's place and its points. A side that touches the start or end of the name
    // gives 20, so a term that is the whole name gets 40. The 235 of the next lines is reached
    // only with true as the second argument.
    EXPECT_EQ(query.getMatchPoints("abc"), (SearchQuery::MatchPoints{{0, 40}}));
    EXPECT_DOUBLE_EQ(query.getRelevanceScore(0, false, "abc"), 230.0 / 235.0);
    EXPECT_DOUBLE_EQ(query.getRelevanceScore(0, true, "abc"), 235.0 / 235.0);

    // Separated by blanks on both sides: 10 + 10; glued into a word: nothing.
    ASSERT_TRUE(query.matchesFileLower("x abc y", 1, 0));
    EXPECT_EQ(query.getMatchPoints("x abc y"), (SearchQuery::MatchPoints{{2, 20}}));
    ASSERT_TRUE(query.matchesFileLower("xabcy", 1, 0));
    EXPECT_EQ(query.getMatchPoints("xabcy"), (SearchQuery::MatchPoints{{1, 0}}));
    // Bytes above 0x7F are no separators.
    ASSERT_TRUE(query.matchesFileLower("\xc3" "abc\xa9", 1, 0));
    // The literal is split after \xc3 because a, b and c are hex digits and would be taken into
    // the escape.
    EXPECT_EQ(query.getMatchPoints("\xc3" "abc\xa9"), (SearchQuery::MatchPoints{{1, 0}}));

    // Terms in the order given score above the same terms in another order.
    SearchQuery two("foo bar", {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    ASSERT_TRUE(two.matchesFileLower("foo bar", 1, 0));
    // Kept before the second match, which overwrites the stored places.
    const auto inOrder = two.getRelevanceScore(0, false, "foo bar");
    ASSERT_TRUE(two.matchesFileLower("bar foo", 1, 0));
    EXPECT_GT(inOrder, two.getRelevanceScore(0, false, "bar foo"));
}

TEST(SearchQueryTest, PathsCarryTermsFoundInTheirDirectories) {
    SearchQuery query("music abc", {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    SearchQuery::Recursion recursion;
    EXPECT_TRUE(query.matchesAdcPath("/Music/Album/abc.mp3", recursion));
    ASSERT_EQ(query.recursion, &recursion);
    // The two directories, Music and Album, are counted; the file name is not.
    EXPECT_EQ(recursion.depth, 2);
    // The offset adds up the lengths of the directory names without their slashes: 5 + 5 = 10.
    EXPECT_EQ(recursion.offset, std::string("musicalbum").size());
    // "music" was found at the start of the first directory. "abc" occurs in none of them, so its
    // place stays NPOS and the file name has to supply it.
    EXPECT_TRUE(recursion.points[0].first == 0 && recursion.points[1].first == SearchQuery::NPOS);
    // The query keeps a plain pointer to the caller's object. That object is a local declared
    // after query and goes away first, so the pointer is cleared.
    query.recursion = nullptr;

    SearchQuery missing("music abc", {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    SearchQuery::Recursion none;
    // The name holds "abc" but no part of the path holds "music", so the match fails and the query
    // keeps no pointer to the recursion.
    EXPECT_FALSE(missing.matchesAdcPath("/Films/abc.mkv", none));
    EXPECT_EQ(missing.recursion, nullptr);

    // Merging fills what the name lacks and moves what it has by the parent's offset.
    SearchQuery::Recursion parent;
    parent.offset = 5;
    parent.points = {{0, 20}, {SearchQuery::NPOS, 0}};
    // The first term is missing in the name and takes the parent's {0, 20}. The second was found
    // at 3 and moves to 3 + 5 = 8, with its points unchanged.
    SearchQuery::MatchPoints points{{SearchQuery::NPOS, 0}, {3, 10}};
    EXPECT_TRUE(SearchQuery::Recursion::merge(points, parent));
    EXPECT_EQ(points, (SearchQuery::MatchPoints{{0, 20}, {8, 10}}));
    // The first term already has a place and the parent has none for the second, so nothing can be
    // filled and merge returns false.
    SearchQuery::MatchPoints nothingToAdd{{1, 0}, {SearchQuery::NPOS, 0}};
    EXPECT_FALSE(SearchQuery::Recursion::merge(nothingToAdd, parent));
}

// A term's place in the name matched last does not lie in a shorter name scored after it.
TEST(SearchQueryTest, PlacesFromAnotherNameScoreNothingInThisOne) {
    SearchQuery query("abc", {}, {}, SearchQuery::MATCH_NAME_PARTIAL);
    ASSERT_TRUE(query.matchesString("a long name ending in abc"));
    // The stored place is 22, and a name of three characters ends before it, so the term counts as
    // not found. The stored place itself stays: the longer name still scores on the next line, 10
    // for the blank in front and 20 for the end.
    EXPECT_EQ(query.getMatchPoints("abc"), (SearchQuery::MatchPoints{{SearchQuery::NPOS, 0}}));
    EXPECT_EQ(query.getMatchPoints("a long name ending in abc"), (SearchQuery::MatchPoints{{22, 30}}));
}

TEST(SearchQueryTest, StringsMatchLowerCased) {
    SearchQuery query("NiCk", {}, {}, SearchQuery::MATCH_NAME_PARTIAL);
    // matchesString lowers the text itself, whereas the methods ending in "Lower" expect it
    // lowered by the caller.
    EXPECT_TRUE(query.matchesString("theNICKname"));
    EXPECT_FALSE(query.matchesString("other"));
}

TEST(SearchQueryTest, TooManyTermsAreMarked) {
    StringList parameters;
    // Exactly MAX_TERMS terms are still allowed; the one added after the loop crosses the limit.
    for (size_t i = 0; i < SearchQuery::MAX_TERMS; ++i)
        parameters.push_back("ANt" + std::to_string(i));
    EXPECT_FALSE(SearchQuery(parameters, 10).exceedsTermLimit());
    parameters.push_back("ANone more");
    EXPECT_TRUE(SearchQuery(parameters, 10).exceedsTermLimit());
    std::string nmdc;
    for (size_t i = 0; i <= SearchQuery::MAX_TERMS; ++i)
        nmdc += "n" + std::to_string(i) + "$";
    EXPECT_TRUE(SearchQuery::fromNmdc(nmdc, 0, 0, 0, 10).exceedsTermLimit());
}

// Each term holds a 512-byte skip table: the terms of one search line of a hub user, all built,
// would take about a hundred megabytes to find nothing.
TEST(SearchQueryTest, IncomingSearchesBuildNoTermsPastTheLimit) {
    const StringList parameters(10000, "ANt");
    SearchQuery adc(parameters, 10);
    // Building stops one term past the limit. That extra term is what lets exceedsTermLimit tell a
    // cut-off query from one that just fits.
    EXPECT_EQ(adc.include.size(), SearchQuery::MAX_TERMS + 1);
    EXPECT_TRUE(adc.exceedsTermLimit());
    // Exclude terms are held to the same limit, and repeated terms count each time.
    SearchQuery excluded(StringList(10000, "NOt"), 10);
    EXPECT_EQ(excluded.exclude.size(), SearchQuery::MAX_TERMS + 1);
    EXPECT_TRUE(excluded.exceedsTermLimit());

    std::string nmdc;
    for (int i = 0; i < 10000; ++i)
        nmdc += "t$";
    // The NMDC way in splits its string by itself, so it has to stop at the same count.
    const auto fromNmdc = SearchQuery::fromNmdc(nmdc, 0, 0, 0, 10);
    EXPECT_EQ(fromNmdc.include.size(), SearchQuery::MAX_TERMS + 1);
    EXPECT_TRUE(fromNmdc.exceedsTermLimit());
}

} // namespace
} // namespace vesk
