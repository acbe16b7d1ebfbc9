/*
 * Checks what a ShareManager answers to searches over one small, fixed tree, along with its search
 * counters, item statistics and dupe answers. Each test gets a fresh fixture, whose constructor
 * builds the tree through the environment's editor, so nodes added or searches counted in one test
 * don't carry into the next. Helpers turn ADC parameters or plain text into a query, run it and
 * return the result paths for comparison. The result objects stay in a fixture member, so a test
 * can look at the first one until its next search replaces them.
 */
#include <torvane/AdcCommand.h>
#include <torvane/CoreUtil.h>
#include <torvane/SearchQuery.h>
#include <torvane/SearchResult.h>
#include <torvane/ShareManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/UploadManager.h>

#include "support/ScopedInstances.h"
#include "support/ShareTestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

using StringList = std::vector<std::string>;
using test::ShareTreeEditor;

constexpr int PROFILE = 0;

// The share's own tree of one root "Media" in the default profile:
//   /Media/Music/Album 2020/song one.mp3, song two.mp3
//   /Media/Music/Other/tune.ogg
//   /Media/Films/bad copies/film.mkv
//   /Media/Films/film.mkv (the same file as the one above)
class ShareSearchTest : public ::testing::Test {
protected:
    ShareSearchTest() {
        // The profile has to exist before the root that is assigned to it. Dates and sizes given
        // below are the numbers the tests compute with, so changing one shifts totals, date limits
        // and dupe checks further down.
        env.addProfiles({{PROFILE, "Default"}});
        root = tree().addRoot("/srv/media/", "Media", {PROFILE});
        music = tree().addDirectory(root, "Music", 1000);
        album = tree().addDirectory(music, "Album 2020", 2000);
        tree().addFile(album, "song one.mp3", 300, "one", 2000);
        tree().addFile(album, "song two.mp3", 400, "two", 2100);
        other = tree().addDirectory(music, "Other", 1500);
        tree().addFile(other, "tune.ogg", 50, "tune", 1500);
        films = tree().addDirectory(root, "Films");
        const auto bad = tree().addDirectory(films, "bad copies");
        // The fourth argument decides the TTH: both copies use "film", so they share one hash and
        // count as a single unique file.
        tree().addFile(bad, "film.mkv", 700, "film");
        tree().addFile(films, "film.mkv", 700, "film");
    }

    ShareTreeEditor& tree() { return env.tree; }
    ShareManager& share() { return env.share(); }

    // Paths come back in the order of the results, so a comparison with a StringList checks
    // ranking as well as content. The query is taken by value, which lets a test reuse one query
    // object for several calls.
    StringList search(SearchQuery query, const ShareManager::OptionalProfileToken& profile = PROFILE,
                      const std::string& path = "/") {
        // The list is a member that outlives the call; without clearing it, matches of an earlier
        // search would be returned again.
        results.clear();
        share().search(results, query, profile, CID(), path, false);
        StringList paths;
        for (const auto& result : results)
            paths.push_back(result->getPath());
        return paths;
    }

    static SearchQuery textQuery(const std::string& text) {
        SearchQuery query(text, {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
        query.maxResults = 100;
        return query;
    }

    // Each parameter is a two-letter ADC code followed directly by its value: AN includes a term,
    // NO excludes one, EX names an extension, TY2 asks for directories only.
    StringList adcSearch(const StringList& parameters, int maxResults = 100) {
        return search(SearchQuery(parameters, maxResults));
    }

    // Members are destroyed in reverse order, so the environment outlives the upload managers, the
    // directory pointers and the results declared after it.
    test::ShareTestEnvironment env;
    test::ScopedInstances<ThrottleManager, UploadManager> uploads;
    ShareManager::DirectoryPtr root, music, album, other, films;
    SearchResultList results;
};

TEST_F(ShareSearchTest, TextSearchesFindNamesBestFirst) {
    EXPECT_EQ(adcSearch({"ANsong", "ANone"}),
              StringList{"/Media/Music/Album 2020/song one.mp3"});
    // A term in a directory counts for the files below it.
    EXPECT_EQ(adcSearch({"ANalbum", "ANtwo"}), StringList{"/Media/Music/Album 2020/song two.mp3"});
    // The directory named exactly comes before the files it holds.
    EXPECT_EQ(adcSearch({"ANalbum 2020"}),
              (StringList{"/Media/Music/Album 2020/", "/Media/Music/Album 2020/song one.mp3",
                          "/Media/Music/Album 2020/song two.mp3"}));
    EXPECT_EQ(adcSearch({"ANsong", "EXogg"}), StringList{});
    // The extension group selected by GR1 contains ogg, so the file passes without an EX
    // parameter.
    EXPECT_EQ(adcSearch({"ANtune", "GR1"}), StringList{"/Media/Music/Other/tune.ogg"});
    EXPECT_EQ(adcSearch({"ANsong", "ANone"}, 0), StringList{}) << "a limit of 0 gives nothing";
    EXPECT_EQ(adcSearch({"ANsong"}, 1).size(), 1u);
}

TEST_F(ShareSearchTest, ExactMatchesTakeOnlyWholeNamesOfFilesAndDirectories) {
    // Contains "film.mkv" regardless of case, so a partial match would list it and only the exact
    // mode keeps it out.
    tree().addDirectory(films, "Film.mkv extras");
    EXPECT_EQ(adcSearch({"ANfilm.mkv", "MT2"}),
              (StringList{"/Media/Films/film.mkv", "/Media/Films/bad copies/film.mkv"}))
        << "a directory that only holds the name in its own is no exact match";
    EXPECT_EQ(adcSearch({"ANfilm.mkv", "MT2", "TY2"}), StringList{});
    EXPECT_EQ(adcSearch({"ANfilms", "MT2"}), StringList{"/Media/Films/"});
    // "album" is just part of "Album 2020": exact mode (MT2) rejects it, while the partial name
    // match (MT1) below accepts it.
    EXPECT_EQ(adcSearch({"ANalbum", "MT2", "TY2"}), StringList{});
    EXPECT_EQ(adcSearch({"ANalbum", "MT1", "TY2"}), StringList{"/Media/Music/Album 2020/"});
}

TEST_F(ShareSearchTest, DirectoryResultsCarryTheirTotals) {
    // An assertion that stops the test is needed here, because front() on an empty list is
    // undefined.
    ASSERT_EQ(adcSearch({"ANmusic", "TY2"}), StringList{"/Media/Music/"});
    // This reference is good only until the next search clears the list, so all reads of it come
    // before the adcSearch calls below.
    const auto& directory = *results.front();
    EXPECT_EQ(directory.getType(), SearchResult::TYPE_DIRECTORY);
    // Totals cover the whole subtree: 300 + 400 + 50 = 750 bytes in three files, with "Album 2020"
    // and "Other" as the two directories. The date is the directory's own 1000, not that of a
    // newer child.
    EXPECT_EQ(directory.getSize(), 750);
    EXPECT_EQ(directory.getContent().files, 3);
    EXPECT_EQ(directory.getContent().directories, 2);
    EXPECT_EQ(directory.getDate(), 1000);
    EXPECT_EQ(directory.getTTH(), TTHValue());

    const auto res = directory.toRES('U');
    EXPECT_EQ(res.getParameters(),
              (StringList{"SI750", "SL" + std::to_string(directory.getFreeSlots()), "FN/Media/Music/", "DM1000", "FI3", "FO2"}));

    // A directory outside the date range is left out, its files are not.
    EXPECT_EQ(adcSearch({"ANalbum", "NT2050"}), StringList{"/Media/Music/Album 2020/song two.mp3"});
    // A size condition means files only.
    EXPECT_EQ(adcSearch({"ANmusic", "GE1"}).size(), 3u);
    // The directory's total of 750 would also satisfy a minimum of 1, so the count alone doesn't
    // show that it was left out.
    for (const auto& result : results)
        EXPECT_EQ(result->getType(), SearchResult::TYPE_FILE) << result->getPath();
}

TEST_F(ShareSearchTest, AnExcludeTermHidesTheSubtree) {
    EXPECT_EQ(adcSearch({"ANfilm.mkv"}).size(), 2u);
    // "bad" occurs only in the directory name "bad copies", yet the film below it disappears too.
    EXPECT_EQ(adcSearch({"ANfilm.mkv", "NObad"}), StringList{"/Media/Films/film.mkv"});
}

TEST_F(ShareSearchTest, ReturnParentsGivesEachDirectoryOnce) {
    EXPECT_EQ(adcSearch({"ANsong", "PP1"}), StringList{"/Media/Music/Album 2020/"});
    EXPECT_EQ(results.front()->getSize(), 0) << "a parent of a file is its path alone";
    // The directory's own parent stands in for it.
    EXPECT_EQ(adcSearch({"ANother", "TY2", "PP1"}), StringList{"/Media/Music/"});
}

TEST_F(ShareSearchTest, ReturnParentsNamesADirectoryOnceWhateverFoundIt) {
    // A file and a directory of one parent, and a second root of the same name holding a match.
    tree().addFile(films, "clips.txt", 5, "clips");
    tree().addDirectory(films, "clips");
    const auto second = tree().addRoot("/srv/more/", "Media", {PROFILE});
    tree().addFile(tree().addDirectory(second, "Films"), "clips.avi", 6, "avi");
    // "clips" matches two files and a directory, whereas "clips." matches only the files, since
    // the directory's name has no dot. Both roots are called "Media", so every match has the same
    // virtual parent and must collapse into one result, also under a limit of 2.
    for (const auto& form : std::vector<StringList>{{"ANclips", "PP1"}, {"ANclips.", "PP1"}}) {
        EXPECT_EQ(adcSearch(form), StringList{"/Media/Films/"}) << form.front();
        EXPECT_EQ(adcSearch(form, 2), StringList{"/Media/Films/"}) << form.front();
    }
}

TEST_F(ShareSearchTest, TthSearchesGiveOneSharedCopyOrTheTemporaryShares) {
    SearchQuery film(ShareTreeEditor::tthOf("film"));
    EXPECT_EQ(search(film).size(), 1u) << "two copies, one result";
    EXPECT_EQ(results.front()->getTTH(), ShareTreeEditor::tthOf("film"));
    EXPECT_EQ(search(film, PROFILE, "/Media/Music/"), StringList{}) << "outside the path";

    const auto tune = ShareTreeEditor::tthOf("tune");
    share().addTempShare(ShareTreeEditor::tthOf("temp"), "temp.bin", "/tmp/real/temp.bin", 9, PROFILE, nullptr);
    // The result shows the file's name under "/tmp/", not the real path with "real" in it.
    EXPECT_EQ(search(SearchQuery(ShareTreeEditor::tthOf("temp"))), StringList{"/tmp/temp.bin"});
    EXPECT_EQ(results.front()->getContent().files, -1);
    EXPECT_EQ(search(SearchQuery(tune), PROFILE, "/Media/Films/"), StringList{});
    // Counts the four hash searches above, including the two that found nothing because of their
    // path.
    EXPECT_EQ(share().getSearchStats().tthSearches, 4u);
}

TEST_F(ShareSearchTest, TheHiddenProfileAndUnknownPathsFindNothing) {
    EXPECT_EQ(search(textQuery("song"), ShareManager::PROFILE_HIDDEN), StringList{});
    // The search in the hidden profile is counted although it returns nothing.
    EXPECT_EQ(share().getSearchStats().totalSearches, 1u);
    EXPECT_THROW(search(textQuery("song"), PROFILE, "/Nowhere/"), ShareException);
    EXPECT_EQ(search(textQuery("song"), PROFILE, "/Media/Films/"), StringList{});
    // The profile must be passed explicitly as nullopt, since leaving it out would select PROFILE.
    EXPECT_EQ(search(textQuery("song"), std::nullopt).size(), 2u) << "no profile: every root";
}

TEST_F(ShareSearchTest, TheNameBloomFiltersLongTermsOnly) {
    EXPECT_EQ(adcSearch({"ANzzzzz"}), StringList{});
    EXPECT_EQ(adcSearch({"ANzzzz"}), StringList{});
    const auto stats = share().getSearchStats();
    EXPECT_EQ(stats.recursiveSearches, 2u);
    EXPECT_EQ(stats.filteredSearches, 1u) << "a four-byte term is walked";
    EXPECT_DOUBLE_EQ(stats.averageSearchTokenCount, 1.0);
    // Only the walked search enters the averages: with the filtered five-byte term included, the
    // length would be (5 + 4) / 2 = 4.5.
    EXPECT_DOUBLE_EQ(stats.averageSearchTokenLength, 4.0);
}

// Each term is compared with every name on the hub's thread; more than any path holds finds nothing.
TEST_F(ShareSearchTest, SearchesWithTooManyTermsFindNothing) {
    StringList parameters{"ANsong"};
    // Starting at 1 makes "song" plus these terms exactly MAX_TERMS, the largest number still
    // answered; the extra "o" below goes one over.
    for (size_t i = 1; i < SearchQuery::MAX_TERMS; ++i)
        parameters.push_back("ANs");
    EXPECT_EQ(adcSearch(parameters).size(), 2u);
    parameters.push_back("ANo");
    EXPECT_EQ(adcSearch(parameters), StringList{});

    StringList excludes{"ANsong"};
    // Runs one past the limit. No name in the tree contains these terms, so the empty answer comes
    // from their number and not from an exclusion.
    for (size_t i = 0; i <= SearchQuery::MAX_TERMS; ++i)
        excludes.push_back("NOx" + std::to_string(i));
    EXPECT_EQ(adcSearch(excludes), StringList{});

    SearchResultList nmdc;
    std::string text = "song";
    for (size_t i = 0; i < SearchQuery::MAX_TERMS; ++i)
        text += "$s";
    share().nmdcSearch(nmdc, text, 0, 0, 0, 10, PROFILE);
    EXPECT_TRUE(nmdc.empty());
}

TEST_F(ShareSearchTest, ItemStatisticsCountTheTree) {
    const auto stats = share().getShareItemStats();
    // Stops the test if there are no statistics, as the lines below dereference the optional.
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->profileCount, 1u) << "the hidden profile is not counted";
    EXPECT_EQ(stats->rootDirectoryCount, 1u);
    // The film's two copies make five files but four unique ones, and both copies count in the
    // size: 300 + 400 + 50 + 700 + 700 = 2150. The six directories include the root itself.
    EXPECT_EQ(stats->totalFileCount, 5u);
    EXPECT_EQ(stats->uniqueFileCount, 4u);
    EXPECT_EQ(stats->totalDirectoryCount, 6u);
    EXPECT_EQ(stats->totalSize, 2150u);
    EXPECT_EQ(stats->lowerCaseFiles, 5u);
}

TEST_F(ShareSearchTest, DupesAreTheShareAnswerFirst) {
    EXPECT_EQ(CoreUtil::checkFileDupe(ShareTreeEditor::tthOf("film")), DUPE_SHARE_FULL);
    EXPECT_EQ(CoreUtil::checkFileDupe(ShareTreeEditor::tthOf("elsewhere")), DUPE_NONE);
    EXPECT_EQ(CoreUtil::checkDirectoryDupe("/Media/Music/Other/", 50), DUPE_SHARE_FULL);
    // "Other" holds exactly 50 bytes, so a directory of that size is a full dupe and one byte more
    // makes it partial.
    EXPECT_EQ(CoreUtil::checkDirectoryDupe("/Media/Music/Other/", 51), DUPE_SHARE_PARTIAL);
    EXPECT_EQ(CoreUtil::checkDirectoryDupe("/Elsewhere/Unknown/", 50), DUPE_NONE);
}

TEST(ShareSearchEmptyTest, AnEmptyShareHasNoItemStatistics) {
    test::ShareTestEnvironment env;
    EXPECT_FALSE(env.share().getShareItemStats());
}

} // namespace
} // namespace vesk
