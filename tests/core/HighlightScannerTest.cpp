#include <torvane/HighlightScanner.h>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Range = HighlightScanner::Range;
using Found = std::vector<std::string>;

Found texts(const std::string& text, const std::vector<Range>& ranges) {
    Found found;
    for (const auto& range : ranges)
        found.push_back(text.substr(range.start, range.end - range.start));
    return found;
}

Found links(const std::string& text) { return texts(text, HighlightScanner::findLinks(text)); }
Found releaseNames(const std::string& text) { return texts(text, HighlightScanner::findReleaseNames(text)); }

// The backtracking patterns that chat texts were once searched with. On ordinary texts the
// scanner finds exactly what they find; on texts built to be slow they take quadratic time or
// give up, so they serve only as the reference here.
const boost::regex& referenceLinkPattern() {
    static const boost::regex pattern(
        R"re(((?:[a-z][\w-]{0,10})?:/{1,3}|www\d{0,3}[.]|magnet:\?[^\s=]+=|spotify:|[a-z0-9.\-]+[.][a-z]{2,4}/)(?:[^\s()<>]+|\(([^\s()<>]+|(\([^\s()<>]+\)))*\))+(?:\(([^\s()<>]+|(\([^\s()<>]+\)))*\)|[^\s`()\[\]{};:'\".,<>?«»“”‘’]))re");
    return pattern;
}

const boost::regex& referenceReleasePattern() {
    static const boost::regex pattern(
        R"re(((?<=\s)|^)(?=\S*[A-Z]\S*)(([A-Z0-9]|\w[A-Z0-9])[A-Za-z0-9-]*)(\.|_|(-(?=\S*\d{4}\S+)))(\S+)-(\w{2,})(?=(\W)?\s|$))re");
    return pattern;
}

// Each search on the rest after the previous match, as a text of its own; nothing when the
// pattern gives up on the text.
std::optional<Found> referenceSearch(const std::string& text, const boost::regex& pattern) {
    Found found;
    auto rest = text.begin();
    boost::match_results<std::string::const_iterator> match;
    try {
        while (rest != text.end() && boost::regex_search(rest, text.end(), match, pattern) && match.length(0) > 0) {
            found.push_back(match.str(0));
            rest = match[0].second;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    return found;
}

TEST(HighlightScannerTest, LinksOfEveryPrefix) {
    const std::vector<std::pair<std::string, Found>> cases{
        {"see www.example.org/page.", {"www.example.org/page"}},
        {"www123.example.org and www1234.example.org", {"www123.example.org"}},
        {"at https://example.org/a?b=c, ok", {"https://example.org/a?b=c"}},
        {"ftp:/x file:///etc/hosts x://", {"file:///etc/hosts"}},
        {"a-very-long-scheme://x", {"long-scheme://x"}},
        {"magnet:?xt=urn:tree:tiger:ABC&dn=x get it", {"magnet:?xt=urn:tree:tiger:ABC&dn=x"}},
        {"magnet:?= magnet:?xt", {}},
        {"spotify:track:6rqhFgbbKwnb9MLmUQDhG6", {"spotify:track:6rqhFgbbKwnb9MLmUQDhG6"}},
        {"example.com/path and x.info/ and a.b/c", {"example.com/path"}},
        {"(http://example.org/wiki/A_(b))", {"http://example.org/wiki/A_(b)"}},
        {"http://x.org/a(b(c)d)e(f) http://x.org/(", {"http://x.org/a(b(c)d)e(f)", "http://x.org/"}},
        {"<http://x.org/«quoted»> “http://y.org/”", {"http://x.org/«quoted", "http://y.org/"}},
        {"http:// nothing, http://a", {"http://a"}},
        {"two http://a.org/1http://b.org/2 glued", {"http://a.org/1http://b.org/2"}},
        {"plain words only", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(links(text), expected) << text;
}

TEST(HighlightScannerTest, ReleaseNamesAsWords) {
    const std::vector<std::pair<std::string, Found>> cases{
        {"get Some.Release.2019-GRP now", {"Some.Release.2019-GRP"}},
        {"Some.Release.2019-GRP, it is out", {"Some.Release.2019-GRP"}},
        {"at the end Some_Release-GRP", {"Some_Release-GRP"}},
        {"ends in a comma Some.Release-GRP,", {}},
        {"Show-Name-2019-720p-GRP and Show-Name-720p-GRP", {"Show-Name-2019-720p-GRP"}},
        {"aB.Release-GRP a.release-GRP A.B-GRP AB.C-D", {"aB.Release-GRP", "A.B-GRP"}},
        {"see:Some.Release-GRP glued to a word", {}},
        {"Two.Names-GRP\tThree.Names-GRP!\nFour", {"Two.Names-GRP", "Three.Names-GRP"}},
        {"no release here at all", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(releaseNames(text), expected) << text;
}

// Only the typographic quotes are kept off a link's end, as whole characters: any other letter may
// end it, whatever its last byte, and no link ends inside a character.
TEST(HighlightScannerTest, ALinkEndsAfterAWholeCharacter) {
    const std::vector<std::pair<std::string, Found>> cases{
        {"see https://ru.wikipedia.org/wiki/Сервер now", {"https://ru.wikipedia.org/wiki/Сервер"}},
        {"http://example.org/一 and http://example.org/Ы.", {"http://example.org/一", "http://example.org/Ы"}},
        {"“http://y.org/путь” done", {"http://y.org/путь"}},
        {"‘http://y.org/ή’ and «http://x.org/ѝ»", {"http://y.org/ή", "http://x.org/ѝ"}},
        // A stray lead byte before a blank still ends a link, as in a text that is no UTF-8.
        {"http://x.org/a\xD0 b", {"http://x.org/a\xD0"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(links(text), expected) << text;
}

// Chat lines of the pieces that links and release names are made of, in random order.
std::string ordinaryText(std::mt19937& random) {
    static const std::vector<std::string> pieces{
        "http", "https://", "://", ":", "/", "//", "www", "www1.", ".", "com", "org/", "x.org/", "magnet:?", "xt",
        "=", "&", "spotify:", "(", ")", "(a)", "<", ">", "a", "B", "Z9", "_", "-", "GRP", "2019", "12", "720p",
        ",", "?", "!", ";", "'", "\"", "«", "”", " ", " ", "\t", "\n", "é", "Some", "Release", "x264"};
    std::uniform_int_distribution<size_t> count(1, 14);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::string text;
    for (size_t i = count(random); i > 0; --i)
        text += pieces[piece(random)];
    return text;
}

TEST(HighlightScannerTest, OrdinaryTextsGiveWhatTheBacktrackingPatternsGive) {
    std::mt19937 random(20261227);
    int compared = 0;
    for (int round = 0; round < 10000; ++round) {
        const auto text = ordinaryText(random);
        // The link pattern gives up on some lines with an unclosed parenthesis; those have no reference.
        if (const auto reference = referenceSearch(text, referenceLinkPattern())) {
            ASSERT_EQ(links(text), *reference) << text;
            ++compared;
        }
        ASSERT_EQ(releaseNames(text), referenceSearch(text, referenceReleasePattern())) << text;
    }
    EXPECT_GT(compared, 7500);
}

TEST(HighlightScannerTest, TextsBuiltToBeSlowGiveTheShortMatchesAtOnce) {
    const std::string letters(200000, 'a');
    EXPECT_EQ(links("http://a(" + letters), Found({"http://a"}));
    EXPECT_EQ(links(letters + ".com/xy"), Found({letters + ".com/xy"}));
    EXPECT_EQ(links(letters), Found());
    EXPECT_EQ(links("x.com/" + std::string(100000, ';')), Found());

    std::string dashes;
    for (int i = 0; i < 100000; ++i)
        dashes += "A-";
    EXPECT_EQ(releaseNames(dashes), Found());
    EXPECT_EQ(releaseNames(dashes + "2019x-GRP"), Found({dashes + "2019x-GRP"}));
}

} // namespace
} // namespace vesk
