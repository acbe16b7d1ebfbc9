/*
 * Builds search replies by hand, as if other users had sent them, and checks what is read from
 * them and how they are ranked and matched. Replies come in two kinds, told apart by the NMDC flag
 * of their user, and the flag decides how the connection text is read and whether a reply is tied
 * to its search by token or by name. The later tests score replies against a SearchQuery, which is
 * reused from one reply to the next and so must come out of each call without leftovers.
 */
#include <torvane/AdcCommand.h>
#include <torvane/SearchQuery.h>
#include <torvane/SearchResult.h>
#include <torvane/User.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

using StringList = std::vector<std::string>;

// Every reply built here carries this root, so a query for it matches them all whatever their
// path.
const TTHValue someTth("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG");

// Each call draws a new CID, so no two replies share a user.
UserPtr makeUser(bool nmdc) {
    UserPtr user(new User(CID::generate()));
    if (nmdc)
        user->setFlag(User::NMDC);
    return user;
}

// The free slots come before the total here, while the constructor takes the total first; keep the
// swap in mind when changing either call. The defaults give an open file reply with no speed and
// no token.
SearchResultPtr incoming(bool nmdc, const std::string& path, const std::string& connection = "",
                         uint8_t freeSlots = 1, uint8_t totalSlots = 1, const std::string& token = "",
                         SearchResult::Types type = SearchResult::TYPE_FILE) {
    return std::make_shared<SearchResult>(HintedUser(makeUser(nmdc), "adc://hub"), type, totalSlots, freeSlots, 10,
                                          path, "1.2.3.4", someTth, token, 0, connection, DirectoryContentInfo());
}

TEST(SearchResultTest, ResultsOfOthersCarryWhatTheySent) {
    const auto result = incoming(false, "/Music/a b.mp3", "1048576", 2, 3, "tok");
    EXPECT_EQ(result->getFileName(), "a b.mp3");
    EXPECT_EQ(result->getFilePath(), "/Music/");
    EXPECT_EQ(result->getSlotString(), "2/3");
    EXPECT_EQ(result->getIP(), "1.2.3.4");
    EXPECT_EQ(result->getToken(), "tok");
    EXPECT_EQ(result->getUser().hint, "adc://hub");
    // A directory's name is its last path part without the slash, but its file path stays whole,
    // unlike a file's, which is cut to the parent directory.
    const auto directory = incoming(false, "/Music/Album/", "", 0, 0, "", SearchResult::TYPE_DIRECTORY);
    EXPECT_EQ(directory->getFileName(), "Album");
    EXPECT_EQ(directory->getFilePath(), "/Music/Album/");
    EXPECT_EQ(SearchResult::formatSlots(0, 0), "0/0");
    // Two replies with the same content still get different ids, so an id can tell them apart in a
    // list.
    EXPECT_NE(incoming(false, "/a")->getId(), incoming(false, "/a")->getId());

    // A result made from a bare path has no sender: the user is null, the CID and root are default
    // ones, and -1 files stands for content that is not known.
    const auto path = SearchResult::fromPath("/Some/Dir/");
    EXPECT_EQ(path->getType(), SearchResult::TYPE_DIRECTORY);
    EXPECT_EQ(path->getTTH(), TTHValue());
    EXPECT_EQ(path->getContent().files, -1);
    EXPECT_FALSE(path->getUser().user);
    EXPECT_EQ(path->getCID(), CID());
}

TEST(SearchResultTest, ConnectionSpeedsByProtocol) {
    // NMDC users send megabits per second, with a comma or a point: 0.5 * 1024 * 1024 / 8 = 65536
    // bytes. ADC users send bytes per second, taken as they are, and reading stops at the first
    // character that is no digit, so "12abc" gives 12. Empty text gives 0 for both.
    const std::vector<std::tuple<bool, std::string, int64_t>> cases{
        {true, "0,5", 65536},   {true, "0.5", 65536},    {true, "10", 1310720},
        {true, "", 0},          {true, "-1", -131072},   {false, "1048576", 1048576},
        {false, "", 0},         {false, "12abc", 12},
    };
    for (const auto& [nmdc, connection, speed] : cases)
        EXPECT_EQ(incoming(nmdc, "/a", connection)->getConnectionSpeed(), speed) << connection;
    // The speed is shared over all slots, not the free ones: 900 / 3 = 300. With no slots at all
    // the answer is 0 and nothing is divided.
    EXPECT_EQ(incoming(false, "/a", "900", 1, 3)->getSpeedPerSlot(), 300);
    EXPECT_EQ(incoming(false, "/a", "900", 0, 0)->getSpeedPerSlot(), 0);
    EXPECT_GT(incoming(true, "/a", "99999999999999999999")->getConnectionSpeed(), 0) << "saturates";
}

TEST(SearchResultTest, PickResultsPrefersFreeSlotsThenSpeed) {
    auto busyFast = incoming(false, "/busy fast", "100000000", 0, 5);
    auto freeSlow = incoming(false, "/free slow", "1000", 1, 1);
    auto freeFast = incoming(false, "/free fast", "50000", 2, 2);
    auto busySlow = incoming(false, "/busy slow", "10", 0, 5);

    SearchResultList unchanged{busyFast, freeSlow};
    // Sorting happens only when something has to be dropped; two results with two wanted keep
    // their order, though the second has a free slot and the first has none.
    SearchResult::pickResults(unchanged, 2);
    EXPECT_EQ(unchanged, (SearchResultList{busyFast, freeSlow})) << "not more than wanted: left unsorted";

    SearchResultList results{busySlow, busyFast, freeSlow, freeFast};
    SearchResult::pickResults(results, 3);
    // By free slots times speed, freeFast has 2 * 50000 and freeSlow 1 * 1000. The busy ones have
    // no free slot and come after them by speed alone, so busySlow is the one cut.
    EXPECT_EQ(results, (SearchResultList{freeFast, freeSlow, busyFast}));
}

// Users announce any speed: free slots times the largest speed is still the fastest, not a negative.
TEST(SearchResultTest, PickResultsRanksAnnouncedSpeedsBeyondAnyProduct) {
    // The limits of the 64-bit type are used because doubling or tripling them no longer fits it;
    // a ranking by plain multiplication would put these replies in the wrong place.
    const auto top = std::to_string(std::numeric_limits<int64_t>::max());
    const auto bottom = std::to_string(std::numeric_limits<int64_t>::min());
    auto huge = incoming(false, "/huge", top, 3, 1);
    auto hugeNmdc = incoming(true, "/huge nmdc", "99999999999999999999", 2, 1);
    auto normal = incoming(false, "/normal", "1000", 1, 1);
    auto negative = incoming(false, "/negative", bottom, 2, 1);

    SearchResultList results{negative, normal, hugeNmdc, huge};
    SearchResult::pickResults(results, 3);
    // An assertion that stops the test, since the next lines index into the list.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2], normal);
    // Compared as a set because the order between the two huge speeds is left open.
    EXPECT_EQ((std::set<SearchResultPtr>{results[0], results[1]}), (std::set<SearchResultPtr>{huge, hugeNmdc}));
}

TEST(SearchResultTest, RepliesMatchTheirSearchByTokenOrForNmdcByName) {
    // A reply must hold "song", end in mp3 and not hold "bad". The excluded word counts in the
    // directories too, which is why /bad/Song.mp3 is refused below.
    SearchQuery query({"ANsong", "EXmp3", "NObad"}, 10);
    // The NMDC replies carry no token and are judged by their path, ignoring case, so "mine" plays
    // no part in these three checks.
    EXPECT_TRUE(incoming(true, "/Music/Song.MP3")->matches(query, "mine"));
    EXPECT_FALSE(incoming(true, "/Music/Song.ogg")->matches(query, "mine"));
    EXPECT_FALSE(incoming(true, "/bad/Song.mp3")->matches(query, "mine"));
    // For ADC the token alone proves which search is answered: a path without the term passes, and
    // a fitting path with another token does not.
    EXPECT_TRUE(incoming(false, "/anything", "", 1, 1, "mine")->matches(query, "mine"));
    EXPECT_FALSE(incoming(false, "/Music/song.mp3", "", 1, 1, "other")->matches(query, "mine"));
    EXPECT_FALSE(incoming(false, "/Music/", "", 1, 1, "mine", SearchResult::TYPE_DIRECTORY)->matches(query, "mine"))
        << "files wanted";

    SearchQuery tth(someTth);
    EXPECT_TRUE(incoming(true, "/x")->matches(tth, ""));
    SearchQuery otherTth(TTHValue{});
    EXPECT_FALSE(incoming(true, "/x")->matches(otherTth, ""));
    EXPECT_TRUE(incoming(false, "/x", "", 1, 1, "mine")->matches(tth, "mine"));
    EXPECT_FALSE(incoming(false, "/x", "", 1, 1, "mine")->matches(otherTth, "mine"))
        << "whoever saw the token cannot answer with another TTH";
}

TEST(SearchResultTest, RelevanceOfAReplyComesFromItsWholePath) {
    SearchQuery query("music song", {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    SearchResult::RelevanceInfo inName, inParent;
    ASSERT_TRUE(incoming(false, "/music song.mp3", "", 1, 1, "t")->getRelevance(query, inName, "t"));
    // The query's recursion state has to be null after every call, or the next reply would be
    // scored as if it lay below this one's directories.
    EXPECT_EQ(query.recursion, nullptr);
    EXPECT_DOUBLE_EQ(inName.sourceScoreFactor, 0.01);
    ASSERT_TRUE(incoming(false, "/Music/song.mp3", "", 1, 1, "t")->getRelevance(query, inParent, "t"));
    EXPECT_EQ(query.recursion, nullptr) << "cleared again";
    // Both terms in the name with blanks between; a directory term carried down to a name term.
    EXPECT_DOUBLE_EQ(inName.matchRelevance, 240.0 / 255.0);
    // About 0.945 against 0.941 for both terms in the name, so the two ways of matching stay
    // distinguishable.
    EXPECT_DOUBLE_EQ(inParent.matchRelevance, 260.0 / 275.0);
    EXPECT_FALSE(incoming(false, "/Films/song.mp3", "", 1, 1, "t")->getRelevance(query, inName, "t"));
    // The path fits as before; the wrong token alone refuses it.
    EXPECT_FALSE(incoming(false, "/music song.mp3", "", 1, 1, "x")->getRelevance(query, inName, "t"));

    SearchQuery tth(someTth);
    SearchResult::RelevanceInfo byRoot;
    ASSERT_TRUE(incoming(false, "/x", "", 1, 1, "")->getRelevance(tth, byRoot, ""));
    // A matching root is a full match, with no terms to weigh.
    EXPECT_DOUBLE_EQ(byRoot.matchRelevance, 1.0);
}

// A query scores one reply after another; what the last one matched must not carry over to a
// reply whose path holds no name at all.
TEST(SearchResultTest, AReplyWithoutANameMatchesNothingAfterOneThatMatched) {
    // One query serves the whole loop on purpose, since the state under test lives in it.
    SearchQuery query("song", {}, {}, SearchQuery::MATCH_PATH_PARTIAL);
    SearchResult::RelevanceInfo relevance;
    for (const std::string path : {"/", "", "//"}) {
        // The successful call must come right before the refused one: it leaves behind the match
        // that a nameless path could wrongly inherit. The same pair is repeated below for ADC with
        // a directory.
        ASSERT_TRUE(incoming(true, "/Music/song.mp3")->getRelevance(query, relevance, "t"));
        EXPECT_FALSE(incoming(true, path)->getRelevance(query, relevance, "t")) << "NMDC '" << path << "'";
        ASSERT_TRUE(incoming(false, "/song/", "", 1, 1, "t", SearchResult::TYPE_DIRECTORY)
                        ->getRelevance(query, relevance, "t"));
        EXPECT_FALSE(incoming(false, path, "", 1, 1, "t", SearchResult::TYPE_DIRECTORY)
                         ->getRelevance(query, relevance, "t"))
            << "ADC '" << path << "'";
    }
}

// Hubs are not told the match type, so users answer whatever holds the terms along its path; the
// name match types still want them in the name.
TEST(SearchResultTest, NameMatchTypesTakeRepliesByTheirNameOnly) {
    struct Case {
        uint8_t matchType;
        std::string text, path;
        bool taken;
    };
    // The pairs differ in just one thing, the match type or the path. A partial match accepts
    // terms in any order, within the whole path or the name alone. An exact match wants the entire
    // name, ignoring case and a directory's closing slash, so "song.mp3.part" and "Album 2" fail.
    const std::vector<Case> cases{
        {SearchQuery::MATCH_PATH_PARTIAL, "music song", "/Music/song.mp3", true},
        {SearchQuery::MATCH_NAME_PARTIAL, "music song", "/Music/song.mp3", false},
        {SearchQuery::MATCH_NAME_PARTIAL, "music song", "/x/Song of Music.mp3", true},
        {SearchQuery::MATCH_PATH_PARTIAL, "song.mp3", "/song.mp3/other.txt", true},
        {SearchQuery::MATCH_NAME_EXACT, "song.mp3", "/song.mp3/other.txt", false},
        {SearchQuery::MATCH_NAME_EXACT, "song.mp3", "/x/song.mp3.part", false},
        {SearchQuery::MATCH_NAME_EXACT, "song.mp3", "/x/Song.MP3", true},
        {SearchQuery::MATCH_NAME_EXACT, "album", "/x/Album/", true},
        {SearchQuery::MATCH_NAME_EXACT, "album", "/x/Album 2/", false},
    };
    for (const auto& c : cases) {
        SearchQuery query(c.text, {}, {}, c.matchType);
        // The closing slash tells directories from files, so no path in the table may be empty.
        const auto type = c.path.back() == '/' ? SearchResult::TYPE_DIRECTORY : SearchResult::TYPE_FILE;
        SearchResult::RelevanceInfo relevance;
        EXPECT_EQ(incoming(false, c.path, "", 1, 1, "t", type)->getRelevance(query, relevance, "t"), c.taken)
            << int(c.matchType) << " '" << c.text << "' " << c.path;
        EXPECT_EQ(query.recursion, nullptr);
    }

    // The directories holding the matches, asked for by a user search, are still taken.
    Search parents;
    parents.query = "song.mp3";
    parents.matchType = SearchQuery::MATCH_NAME_EXACT;
    // "/Music/" shares nothing with "song.mp3" and would fail the exact name test; this flag is
    // what lets the parent directory through.
    parents.returnParents = true;
    // fromSearch hands over a plain pointer that the caller owns.
    const std::unique_ptr<SearchQuery> query(SearchQuery::fromSearch(parents));
    SearchResult::RelevanceInfo relevance;
    EXPECT_TRUE(incoming(false, "/Music/", "", 1, 1, "t", SearchResult::TYPE_DIRECTORY)
                    ->getRelevance(*query, relevance, "t"));
}

} // namespace
} // namespace vesk
