#include <torvane/DirectoryListing.h>
#include <torvane/StringTokenizer.h>
#include <torvane/Util.h>

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

// Two texts and the sign of their comparison.
struct OrderCase {
    std::string a, b;
    int expectedSign;
};

// Upper-case letters beyond ASCII need a UTF-8 locale for towlower.
class UtilCompare : public ::testing::Test {
protected:
    void SetUp() override {
        previous = std::setlocale(LC_CTYPE, nullptr);
        if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
            GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override { std::setlocale(LC_CTYPE, previous.c_str()); }

    std::string previous;
};

TEST_F(UtilCompare, CompareNoCaseTable) {
    const std::vector<OrderCase> cases = {
        {"\xC3\x84" "BC", "\xC3\xA4" "bc", 0},  // ÄBC and äbc
        {"abc", "abd", -1},
        {"abc", "ab", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"Hello", "hELLO", 0},
        // Stray bytes read as 0; a stray byte against the end of b still orders a after b.
        {"\x80", "", 1},
        {"a\x80", "a", 1},
        {"\x80x", "\x81x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign(Util::compareNoCase(c.a, c.b)), c.expectedSign) << c.a << " / " << c.b;
    EXPECT_EQ(Util::stricmp("File Not Available", "file not available"), 0);
}

TEST_F(UtilCompare, CompareNoCaseN) {
    EXPECT_EQ(Util::compareNoCaseN("Settings.xml", "SETTINGS", 8), 0);
    EXPECT_LT(Util::compareNoCaseN("Set", "SETTINGS", 8), 0);
    EXPECT_NE(Util::compareNoCaseN("Settings.xml", "SETUP", 8), 0);
    EXPECT_EQ(Util::compareNoCaseN("abc", "xyz", 0), 0);
}

TEST_F(UtilCompare, NaturalCompareTable) {
    const std::vector<OrderCase> cases = {
        {"file2", "file10", -1},
        {"file10", "file2", 1},
        {"a10", "a10b", -1},
        {"file007", "file7", 0},
        {"file007x", "file7y", -1},
        {"2abc", "abc", -1},
        {"abc", "2abc", 1},
        {"x9", "x8", 1},
        {"x9", "x10", -1},
        {"FILE", "file", 0},
        {"", "", 0},
        {"a", "", 1},
        // Runs compare by their value, however many digits they have.
        {"n99999999999999999999", "n1", 1},
        {"a2147483648", "a1", 1},
        {"x4294967296", "x0", 1},
        {"x4294967296", "x4294967295", 1},
        {"n12345678901234567890", "n12345678901234567891", -1},
        {"n000000000012345678901", "n12345678901", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(Util::naturalCompare(c.a, c.b)), c.expectedSign) << c.a << " / " << c.b;
        EXPECT_EQ(sign(Util::naturalSortKey(c.a).compare(Util::naturalSortKey(c.b))), c.expectedSign)
            << c.a << " / " << c.b;
    }
}

int keyOrder(const std::string& a, const std::string& b) {
    return sign(Util::naturalSortKey(a).compare(Util::naturalSortKey(b)));
}

// The views sort by the keys and place single items by naturalCompare: both must agree everywhere.
TEST_F(UtilCompare, NaturalSortKeysOrderAsNaturalCompare) {
    const std::vector<std::string> pieces = {"a", "B", "z", "~", " ", "/", ".", "_", "0", "7", "00", "10", "9",
                                             "4294967296", "99999999999", "\xC3\xA9", "\xC3\x89", "\xD0\xB6",
                                             "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\x01"};
    std::mt19937 random(1234);
    const auto makeText = [&] {
        std::string text;
        const auto length = random() % 6;
        for (size_t i = 0; i < length; ++i)
            text += pieces[random() % pieces.size()];
        return text;
    };
    for (int i = 0; i < 50000; ++i) {
        const auto a = makeText();
        const auto b = makeText();
        ASSERT_EQ(sign(Util::naturalCompare(a, b)), keyOrder(a, b)) << a << " / " << b;
    }
    // A broken sequence inside the texts orders the same way too.
    EXPECT_EQ(sign(Util::naturalCompare("a\x80" "b", "a\x80" "c")), keyOrder("a\x80" "b", "a\x80" "c"));
    EXPECT_EQ(sign(Util::naturalCompare("a\xC3" "b", "a\xC3" "a")), keyOrder("a\xC3" "b", "a\xC3" "a"));
}

// A cut three- or four-byte sequence can assemble the value of an ASCII digit ("\xE0\xB5" reads as
// '5') while no digit byte stands there: such a text from a peer must still be ordered, not loop.
TEST_F(UtilCompare, NaturalOrderOfBrokenSequencesThatReadAsDigits) {
    const std::string brokenFive = "\xE0\xB5";
    const std::string brokenZero = "\xF0\x80\xB0";
    EXPECT_EQ(Util::naturalCompare(brokenFive, brokenFive), 0);
    EXPECT_EQ(Util::naturalCompare("x" + brokenZero + "y", "x" + brokenZero + "y"), 0);
    EXPECT_NE(Util::naturalCompare(brokenFive + "a", brokenFive + "b"), 0);
    // Not a number: a real digit still comes first.
    EXPECT_LT(Util::naturalCompare("5", brokenFive), 0);

    EXPECT_EQ(Util::naturalSortKey(brokenFive), Util::naturalSortKey(brokenFive));
    EXPECT_LE(Util::naturalSortKey("n" + brokenZero + "7").size(), 16U);
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {brokenFive, "5"}, {brokenFive, "4"}, {brokenFive, "a"}, {"2" + brokenFive, "10" + brokenFive},
             {brokenFive + "a", brokenFive + "b"}, {brokenZero, brokenFive}})
        EXPECT_EQ(sign(Util::naturalCompare(a, b)), keyOrder(a, b)) << a << " / " << b;
}

// Names from hubs and peers may hold any bytes; sorts and ordered maps need one consistent order
// for them, whichever side a text stands on.
TEST_F(UtilCompare, OrdersOfInvalidUtf8AreConsistentBothWays) {
    const std::vector<OrderCase> cases = {
        {"", "\xFF", -1},
        {"x", "x\x80", -1},
        {"x", "x\x80" "a", -1},
        {"x\x80", "x\x80" "a", -1},
        {"x\xC3", "x\xC3\xA9", -1},
        {"\xC0\x80", "", 1},
        {"a", "\x80", 1},
        {"\x80x", "\x81x", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(Util::compareNoCase(c.a, c.b)), c.expectedSign) << c.a << " / " << c.b;
        EXPECT_EQ(sign(Util::compareNoCase(c.b, c.a)), -c.expectedSign) << c.b << " / " << c.a;
        EXPECT_EQ(sign(Util::naturalCompare(c.a, c.b)), c.expectedSign) << c.a << " / " << c.b;
        EXPECT_EQ(sign(Util::naturalCompare(c.b, c.a)), -c.expectedSign) << c.b << " / " << c.a;
        EXPECT_EQ(keyOrder(c.a, c.b), c.expectedSign) << c.a << " / " << c.b;
    }

    // Every pair and triple of a set of hostile names: antisymmetric, transitive, keys agreeing.
    const std::vector<std::string> names = {"", "x", "X", "x\x80", "x\x81", "x\x80" "a", "x\x80" "b", "xa", "\xFF",
                                            "\xC3", "\xC3\xA9", "\xC3\x89", "\x01", "7", "x7", "x\x80" "7",
                                            "\xE0\xB5", "\xF0\x80\xB0"};
    const auto ordersConsistently = [&names](const std::function<int(const std::string&, const std::string&)>& order) {
        for (const auto& a : names) {
            for (const auto& b : names) {
                if (sign(order(a, b)) != -sign(order(b, a)))
                    return false;
                for (const auto& c : names) {
                    if (order(a, b) <= 0 && order(b, c) <= 0 && order(a, c) > 0)
                        return false;
                }
            }
        }
        return true;
    };
    EXPECT_TRUE(ordersConsistently([](const std::string& a, const std::string& b) { return Util::compareNoCase(a, b); }));
    EXPECT_TRUE(ordersConsistently([](const std::string& a, const std::string& b) { return Util::naturalCompare(a, b); }));
    for (const auto& a : names) {
        for (const auto& b : names)
            EXPECT_EQ(sign(Util::naturalCompare(a, b)), keyOrder(a, b)) << a << " / " << b;
    }

    // The subdirectories of a listing, ordered by name: each hostile name is found as itself.
    DirectoryListing::Directory::Map directories;
    for (const auto& name : {"x\x80" "a", "x\x80" "b", "x"})
        directories.emplace(name, nullptr);
    EXPECT_EQ(directories.size(), 3U);
    for (const auto& name : {"x\x80" "a", "x\x80" "b", "x"}) {
        const auto found = directories.find(name);
        ASSERT_NE(found, directories.end()) << name;
        EXPECT_EQ(found->first, name);
    }
}

TEST_F(UtilCompare, FindNoCaseTable) {
    const auto npos = std::string::npos;
    struct Case {
        std::string haystack, needle;
        std::string::size_type start, expected;
    };
    const std::vector<Case> cases = {
        {"Hello World", "WORLD", 0, 6},
        {"Hello World", "WORLD", 7, npos},
        {"Hello World", "", 0, 0},
        {"Hello World", "", 5, 0},
        {"Hello World", "", 12, npos},
        {"Hello World", "o", 5, 7},
        {"abc", "abcd", 0, npos},
        {"Hello World", "World", 8, npos},
        {"aaab", "AAB", 0, 1},
        {"Stra\xC3\x9F" "e \xC3\x84pfel", "\xC3\xA4" "PFEL", 0, 8},
        {"x\xC3\x84y", "\xC3\xA4y", 0, 1},
        {"abc", "c", 3, npos},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::findNoCase(c.haystack, c.needle, c.start), c.expected)
            << c.haystack << " / " << c.needle << " from " << c.start;
}

TEST(UtilStrings, ComparePathsDirFirst) {
    EXPECT_EQ(Util::comparePathsDirFirst("/a/z.txt", "/a/b/c.txt"), -1);
    EXPECT_EQ(Util::comparePathsDirFirst("/a/b/c.txt", "/a/z.txt"), 1);
    EXPECT_EQ(Util::comparePathsDirFirst("/a/x.txt", "/a/y.txt"), -1);
    EXPECT_EQ(Util::comparePathsDirFirst("/a/x.txt", "/a/x.txt"), 0);
}

TEST(UtilStrings, CompareDirectoryContent) {
    EXPECT_EQ(Util::compareDirectoryContent({1, 9}, {2, 0}), -1);
    EXPECT_EQ(Util::compareDirectoryContent({2, 0}, {1, 9}), 1);
    EXPECT_EQ(Util::compareDirectoryContent({2, 1}, {2, 3}), -1);
    EXPECT_EQ(Util::compareDirectoryContent({2, 3}, {2, 3}), 0);
    EXPECT_EQ(Util::compareDirectoryContent({-1, -1}, {0, 0}), -1);
}

TEST(UtilStrings, ReplaceAllDoesNotRescanInsertedText) {
    std::string text = "banana";
    Util::replaceAll("a", "aa", text);
    EXPECT_EQ(text, "baanaanaa");
    text = "a--b--c";
    Util::replaceAll("--", "", text);
    EXPECT_EQ(text, "abc");
    text = "unchanged";
    Util::replaceAll("x", "y", text);
    EXPECT_EQ(text, "unchanged");
}

TEST(UtilStrings, JoinStrings) {
    EXPECT_EQ(Util::joinStrings(", ", {"a", "b", "c"}), "a, b, c");
    EXPECT_EQ(Util::joinStrings(", ", {"a"}), "a");
    EXPECT_EQ(Util::joinStrings(", ", {}), "");
}

TEST(UtilStrings, ToDoubleTakesEitherDecimalPoint) {
    EXPECT_DOUBLE_EQ(Util::toDouble("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(Util::toDouble("1,5"), 1.5);
    EXPECT_DOUBLE_EQ(Util::toDouble("1,234.5"), 1.0);
    EXPECT_DOUBLE_EQ(Util::toDouble("abc"), 0.0);
    EXPECT_DOUBLE_EQ(Util::toDouble("  42"), 42.0);
    EXPECT_DOUBLE_EQ(Util::toDouble(""), 0.0);
}

// The one locale shipped with a decimal point of more than one byte (U+066B, ARABIC DECIMAL SEPARATOR).
TEST(UtilStrings, ToDoubleTakesEitherDecimalPointInALocaleWithAMultiByteOne) {
    if (!test::ChildProcess::available("localedef"))
        GTEST_SKIP() << "no localedef";
    test::TempDirectory locales;
    test::ChildProcess build("localedef", {"-i", "ps_AF", "-f", "UTF-8", locales.file("ps_AF.UTF-8")});
    if (build.waitForExit(60000) != 0)
        GTEST_SKIP() << "the ps_AF locale cannot be built here";

    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    const bool switched = std::setlocale(LC_NUMERIC, "ps_AF.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    if (!switched)
        GTEST_SKIP() << "the ps_AF locale does not load";

    const double point = Util::toDouble("1.5");
    const double comma = Util::toDouble("0,25");
    const double whole = Util::toDouble("1000");
    std::setlocale(LC_NUMERIC, previous.c_str());

    EXPECT_DOUBLE_EQ(point, 1.5);
    EXPECT_DOUBLE_EQ(comma, 0.25);
    EXPECT_DOUBLE_EQ(whole, 1000.0);
}

TEST(UtilStrings, ToIntReadsLeadingDecimalAndSaturates) {
    const struct {
        const char* text;
        int64_t asInt64;
        int asInt;
    } cases[] = {
        {"42", 42, 42},
        {"  -7x", -7, -7},
        {"+3", 3, 3},
        {"abc", 0, 0},
        {"", 0, 0},
        {"3000000000", 3000000000LL, 2147483647},
        {"-3000000000", -3000000000LL, -2147483647 - 1},
        {"99999999999999999999", INT64_MAX, 2147483647},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(Util::toInt64(tc.text), tc.asInt64) << tc.text;
        EXPECT_EQ(Util::toInt(tc.text), tc.asInt) << tc.text;
    }
}

TEST(StringTokenizer, Table) {
    struct Case {
        std::string text;
        bool keepEmpty;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"a,,b", false, {"a", "b"}},
        {"a,,b", true, {"a", "", "b"}},
        {"a,", false, {"a"}},
        {"a,", true, {"a", ""}},
        {"", false, {}},
        {"", true, {""}},
        {",a", false, {"a"}},
        {",a", true, {"", "a"}},
        {"abc", false, {"abc"}},
        {",", true, {"", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringTokenizer(c.text, ',', c.keepEmpty).getTokens(), c.tokens)
            << '"' << c.text << "\" keepEmpty=" << c.keepEmpty;
}

TEST(StringTokenizer, SeparatorText) {
    EXPECT_EQ(StringTokenizer("nick1$$nick2$$", "$$").getTokens(),
              (std::vector<std::string>{"nick1", "nick2"}));
    EXPECT_EQ(StringTokenizer("a$b$$c", "$$").getTokens(),
              (std::vector<std::string>{"a$b", "c"}));
}

} // namespace
} // namespace vesk
