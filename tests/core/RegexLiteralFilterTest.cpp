#include <torvane/RegexLiteralFilter.h>

#include <boost/regex.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Literals = std::vector<std::string>;

TEST(RegexLiteralFilterTest, DerivesTheLiteralsEveryMatchHolds) {
    const std::vector<std::pair<std::string, Literals>> cases{
        {"(.*\\.(scn|asd|lnk|url|log|crc|dat|sfk|mxm))$|(rushchk.log)",
         {".asd", ".crc", ".dat", ".lnk", ".log", ".mxm", ".scn", ".sfk", ".url", "rushchk"}},
        {"abc", {"abc"}},
        {"^x[0-9]+\\.tmp$", {".tmp"}},
        {"(?:foo|bar)+baz", {"baz"}},
        {"a(b|c)d", {"abd", "acd"}},
        {"colou?r", {"color", "colour"}},
        {"x{2,3}yz", {"yz"}},
        {"\\bsample\\b", {"sample"}},
        {"[]a]bc", {"bc"}},
    };
    for (const auto& [expression, literals] : cases) {
        SCOPED_TRACE(expression);
        const auto filter = RegexLiteralFilter::fromExpression(expression);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->getLiterals(), literals);
    }
}

TEST(RegexLiteralFilterTest, GivesNoFilterWhereItCannotBeSure) {
    // Empty matches, flags, back references, escapes with arguments, quoting, named classes and
    // syntax that the library may read otherwise.
    for (const std::string expression :
         {"", ".*", "a*", "a?", "a|", "(?i)abc", "(a)\\1", "\\x41bc", "\\Qa.b\\E", "[[:alpha:]]x", "a{2", "a}b",
          "ab]", "a**", "(ab", "ab)", "a\nb", "\\p{L}x", "\\"}) {
        SCOPED_TRACE(expression);
        EXPECT_FALSE(RegexLiteralFilter::fromExpression(expression));
    }
}

// The skiplist comes from the API: a hostile depth of groups must not overflow the stack, while
// nesting that an expression may really have still gets its filter.
TEST(RegexLiteralFilterTest, GivesNoFilterForGroupsNestedTooDeeply) {
    const auto nested = [](size_t depth) { return std::string(depth, '(') + "abc" + std::string(depth, ')'); };
    const auto shallow = RegexLiteralFilter::fromExpression(nested(50));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->getLiterals(), Literals{"abc"});
    EXPECT_FALSE(RegexLiteralFilter::fromExpression(nested(100000)));
}

// Expressions and names made of a few tokens and letters, so that matches are common: the filter
// must never turn away a name the expression matches.
TEST(RegexLiteralFilterTest, NeverRulesOutANameTheExpressionMatches) {
    const std::vector<std::string> tokens{"a", "b", "c", ".", "\\.", "(", ")", "(?:", "|", "*", "+", "?",
                                          "{1,2}", "{2}", "[ab]", "[^a]", "^", "$", "\\b", "\\d", "ab", "ba"};
    const std::string letters = "abc.1";
    std::mt19937 random(20261228);
    size_t filtered = 0;
    size_t ruledOut = 0;
    for (int round = 0; round < 12000; ++round) {
        std::string expression;
        const auto length = 1 + random() % 8;
        for (size_t i = 0; i < length; ++i)
            expression += tokens[random() % tokens.size()];
        boost::regex compiled;
        try {
            compiled.assign(expression);
        } catch (const std::runtime_error&) {
            continue;
        }
        const auto filter = RegexLiteralFilter::fromExpression(expression);
        if (!filter)
            continue;
        ++filtered;
        for (int n = 0; n < 40; ++n) {
            std::string name;
            const auto nameLength = random() % 7;
            for (size_t i = 0; i < nameLength; ++i)
                name += letters[random() % letters.size()];
            const bool matches = !name.empty() && boost::regex_search(name, compiled);
            if (matches) {
                ASSERT_TRUE(filter->mayMatch(name)) << expression << " on " << name;
            }
            ruledOut += filter->mayMatch(name) ? 0 : 1;
        }
    }
    // The filter has to do its job too, not pass every name.
    EXPECT_GT(filtered, 2000U);
    EXPECT_GT(ruledOut, 2000U);
}

} // namespace
} // namespace vesk
