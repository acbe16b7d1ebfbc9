/*
 * Checks how a pattern and a method decide whether a text matches, and where search terms are
 * found in a text. Matchers either come ready to use from fromPattern(), or get their pattern and
 * method by hand and then need prepare(), whose result tells whether the pattern could be used.
 * The search tests rely on terms being folded to lower case, and tell the calls that fold the text
 * too from those that expect it folded already. Only the test of logged errors creates singletons,
 * for its own scope.
 */
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/StringMatch.h>

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

struct MatchCase {
    StringMatch::Method method;
    std::string pattern;
    std::string text;
    bool matches;
};

TEST(StringMatchTest, MethodsMatchAsTheyShould) {
    // Only REGEX respects case here. PARTIAL splits its pattern at spaces and needs each term
    // somewhere in the text, in any order; a tab is no separator, or "a\tb" would find both
    // letters in "a b". A pattern of spaces leaves no terms, so it accepts any text but the empty
    // one. In a wildcard, the parentheses and the dot stand for themselves.
    const MatchCase cases[] = {
        {StringMatch::PARTIAL, "foo bar", "Bar of FOO", true},
        {StringMatch::PARTIAL, "foo bar", "foo only", false},
        {StringMatch::PARTIAL, "   ", "anything", true},
        {StringMatch::PARTIAL, "   ", "", false},
        {StringMatch::PARTIAL, "\xC3\x84PFEL", "gr\xC3\xBCne \xC3\xA4pfel", true},
        {StringMatch::PARTIAL, "a\tb", "a b", false},
        {StringMatch::EXACT, "Movie.AVI", "movie.avi", true},
        {StringMatch::EXACT, "Movie.AVI", "movie.avi.part", false},
        {StringMatch::REGEX, "ab+c", "xxabbbcxx", true},
        {StringMatch::REGEX, "ab+c", "ABC", false},
        {StringMatch::WILDCARD, "*.MP3", "song.mp3", true},
        {StringMatch::WILDCARD, "*.MP3", "song.mp3.tmp", false},
        {StringMatch::WILDCARD, "a?c", "abc", true},
        {StringMatch::WILDCARD, "a?c", "abbc", false},
        {StringMatch::WILDCARD, "*.mp3|*.ogg", "x.ogg", true},
        {StringMatch::WILDCARD, "file(1).txt", "file(1).txt", true},
        {StringMatch::WILDCARD, "file(1).txt", "file1.txt", false},
        {StringMatch::WILDCARD, "file(1).txt", "fileX1Xtxt", false},
    };
    for (const auto& c : cases) {
        const auto matcher = StringMatch::fromPattern(c.pattern, c.method);
        // A wildcard has to report WILDCARD here, not the REGEX that it turns into when only its
        // flag is cleared.
        EXPECT_EQ(matcher.getMethod(), c.method);
        EXPECT_EQ(matcher.match(c.text), c.matches) << c.method << " '" << c.pattern << "' on '" << c.text << "'";
    }
}

// Chat messages and names may hold line breaks: a wildcard still has to cover the whole text, not one of its lines.
TEST(StringMatchTest, AWildcardCoversTheWholeTextAcrossLineBreaks) {
    // These rows catch the usual habits of regular expressions: an end anchor that accepts a final
    // line break, anchors that hold at each line, and a dot that stops at a line break. With
    // alternatives, each one has to cover the whole text, so "x.ogg\ny" fails although its first
    // line fits.
    const MatchCase cases[] = {
        {StringMatch::WILDCARD, "*.mp3", "song.mp3\n.tmp", false},
        {StringMatch::WILDCARD, "*.mp3", "song.mp3\r.tmp", false},
        {StringMatch::WILDCARD, "*.mp3", "song.mp3\n", false},
        {StringMatch::WILDCARD, "spam*", "hello\nspam is off topic", false},
        {StringMatch::WILDCARD, "*.mp3|*.ogg", "x.ogg\ny", false},
        {StringMatch::WILDCARD, "spam*", "spam\nand more", true},
        {StringMatch::WILDCARD, "a?c", "a\nc", true},
        {StringMatch::WILDCARD, "*", "two\r\nlines", true},
    };
    for (const auto& c : cases) {
        const auto matcher = StringMatch::fromPattern(c.pattern, c.method);
        EXPECT_EQ(matcher.match(c.text), c.matches) << "'" << c.pattern << "' on '" << c.text << "'";
    }
}

TEST(StringMatchTest, AnEmptyTextNeverMatches) {
    // As an expression, ".*" can match zero characters, so the refusal has to come from the rule
    // about empty texts and not from the pattern.
    for (auto method : {StringMatch::PARTIAL, StringMatch::REGEX, StringMatch::WILDCARD, StringMatch::EXACT}) {
        EXPECT_FALSE(StringMatch::fromPattern(".*", method).match("")) << method;
    }
}

TEST(StringMatchTest, UnpreparedMatchersAreWhatSetMethodLeft) {
    StringMatch matcher;
    EXPECT_EQ(matcher.getMethod(), StringMatch::PARTIAL);
    // No pattern means no terms to miss, so PARTIAL accepts the text, while prepare() still
    // reports that there is nothing to use.
    EXPECT_TRUE(matcher.match("text"));
    EXPECT_FALSE(matcher.prepare());

    matcher.setMethod(StringMatch::EXACT);
    EXPECT_FALSE(matcher.match("text"));
    matcher.setMethod(StringMatch::WILDCARD);
    EXPECT_FALSE(matcher.match("text"));

    // A number that is no method changes the kind of nothing, only the wildcard flag.
    matcher.setMethod(7);
    // The method before was WILDCARD, which is an expression plus a flag; with the flag cleared,
    // the expression kind remains.
    EXPECT_EQ(matcher.getMethod(), StringMatch::REGEX);
}

TEST(StringMatchTest, EqualityComparesPatternAndMethod) {
    EXPECT_EQ(StringMatch::fromPattern("a", StringMatch::REGEX), StringMatch::fromPattern("a", StringMatch::REGEX));
    EXPECT_FALSE(StringMatch::fromPattern("a", StringMatch::REGEX) == StringMatch::fromPattern("a", StringMatch::WILDCARD));
    // Patterns are compared with their case, even for EXACT, which ignores case when it matches.
    EXPECT_FALSE(StringMatch::fromPattern("a", StringMatch::EXACT) == StringMatch::fromPattern("A", StringMatch::EXACT));
}

TEST(StringMatchTest, AnInvalidExpressionIsLoggedAndMatchesNothing) {
    // Declared before the recorder, so the log manager exists when the listener is added and
    // outlives the recorder.
    test::ScopedInstances<SettingsManager, LogManager> instances;
    test::LogRecorder log;
    LogManager::getInstance()->addListener(&log);

    StringMatch matcher;
    matcher.pattern = "(";
    matcher.setMethod(StringMatch::REGEX);
    EXPECT_FALSE(matcher.prepare());
    EXPECT_FALSE(matcher.match("("));

    // A valid expression stays in force when a later one fails.
    matcher.pattern = "a+";
    EXPECT_TRUE(matcher.prepare());
    matcher.pattern = "[";
    EXPECT_FALSE(matcher.prepare());
    // "[" failed to prepare, so "a+" still decides, although the pattern field already holds "[".
    EXPECT_TRUE(matcher.match("aa"));

    // The recorder has to be unregistered before it goes out of scope, or the manager would be
    // left with a dangling listener.
    LogManager::getInstance()->removeListener(&log);
    const auto messages = log.received();
    // One message for each failed prepare(), for "(" and "["; the calls to match() add none. The
    // check must stop the test, because the lines below index into the list.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->getText(), "Invalid pattern: (");
    EXPECT_EQ(messages[0]->getSeverity(), LogMessage::SEV_ERROR);
    EXPECT_EQ(messages[0]->getLabel(), "Application");
}

TEST(SubstringSearchTest, FindsEveryOccurrenceWithTheSkipTable) {
    const SubstringSearch search("ABA");
    // The term starts at 1, 6 and 8, and the last two overlap in the "a" at 8. Results count from
    // the start of the text, whatever the offset: a search from 7 gives 8, and from 9 only two
    // characters are left, too few for a match.
    const std::string text = "xabaxxababa";
    EXPECT_EQ(search.findIn(text), 1u);
    EXPECT_EQ(search.findIn(text, 2), 6u);
    EXPECT_EQ(search.findIn(text, 7), 8u);
    EXPECT_EQ(search.findIn(text, 9), SubstringSearch::NOT_FOUND);
    EXPECT_EQ(search.findIn("ab"), SubstringSearch::NOT_FOUND);
    // An empty term is found right where the search starts.
    EXPECT_EQ(SubstringSearch("").findIn("abc", 2), 2u);
}

TEST(SubstringSearchTest, ATermLongerThanTheSkipRangeIsStillFound) {
    const std::string term(70000, 'q');
    const std::string text = "x" + term + "y";
    EXPECT_EQ(SubstringSearch(term).findIn(text), 1u);
    // The "y" and "x" where the copies meet split the run, so no stretch of q reaches 70001
    // characters.
    EXPECT_EQ(SubstringSearch(term + "q").findIn(text + text), SubstringSearch::NOT_FOUND);
}

TEST(SubstringSearchTest, ListOperations) {
    SubstringSearch::List terms;
    SubstringSearch::addTerm(terms, "a");
    SubstringSearch::addTerm(terms, "");
    SubstringSearch::addTerm(terms, "B");
    // The empty term was dropped; it would otherwise match everything and make matchesAny() true
    // for any text.
    ASSERT_EQ(terms.size(), 2u);

    EXPECT_TRUE(SubstringSearch::matchesAll({}, "x"));
    EXPECT_TRUE(SubstringSearch::matchesAll(terms, "xBxA"));
    EXPECT_FALSE(SubstringSearch::matchesAll(terms, "xA"));
    EXPECT_TRUE(SubstringSearch::matchesAny(terms, "xb"));
    // The term is held as "b" and matchesAny() takes the text as it is, so a capital B is missed;
    // matchesAnyText() folds the text first.
    EXPECT_FALSE(SubstringSearch::matchesAny(terms, "xB"));
    EXPECT_TRUE(SubstringSearch::matchesAnyText(terms, "xB"));
}

TEST(SubstringSearchTest, MatchPositionsPrefersOccurrencesAfterThePreviousTerm) {
    SubstringSearch::List terms{SubstringSearch("a"), SubstringSearch("b")};
    const auto none = SubstringSearch::NOT_FOUND;

    // One slot for each term, refilled with NOT_FOUND before each call that passes it, so that old
    // positions cannot satisfy a later check.
    std::vector<size_t> positions(2, none);
    EXPECT_EQ(SubstringSearch::matchPositions(terms, "b a b", false, &positions), 2u);
    // "a" is at 2, so the "b" at 4 is preferred to the one at 0. In "b a" below none follows, and
    // the search falls back to 0.
    EXPECT_EQ(positions, (std::vector<size_t>{2, 4}));

    positions.assign(2, none);
    EXPECT_EQ(SubstringSearch::matchPositions(terms, "b a", false, &positions), 2u);
    EXPECT_EQ(positions, (std::vector<size_t>{2, 0}));

    positions.assign(2, none);
    EXPECT_EQ(SubstringSearch::matchPositions(terms, "a only", false, &positions), 0u);
    // Without the flag, one missing term makes the whole result 0 and even the position found for
    // "a" is not reported. With it, as below, the terms found are counted and the missing one
    // keeps NOT_FOUND.
    EXPECT_EQ(positions, (std::vector<size_t>{none, none}));

    positions.assign(2, none);
    EXPECT_EQ(SubstringSearch::matchPositions(terms, "a only", true, &positions), 1u);
    EXPECT_EQ(positions, (std::vector<size_t>{0, none}));

    EXPECT_EQ(SubstringSearch::matchPositions({}, "a", false), 0u);
    EXPECT_EQ(SubstringSearch::matchPositions(terms, "ba", false), 2u);
}

} // namespace
} // namespace vesk
