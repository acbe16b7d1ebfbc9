#include <torvane/Utf8.h>

#include <gtest/gtest.h>

#include <string>

using vesk::Utf8;

namespace {

struct DecodeCase {
    std::string bytes;
    int length;
    wchar_t codePoint; // only checked when the decoder writes it
    bool writesCodePoint;
};

class Utf8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, DecodesLengthAndCodePoint) {
    const auto& tc = GetParam();
    wchar_t c = L'?';
    EXPECT_EQ(Utf8::decodeChar(tc.bytes.c_str(), c), tc.length);
    if (tc.writesCodePoint)
        EXPECT_EQ(static_cast<uint32_t>(c), static_cast<uint32_t>(tc.codePoint));
    else
        EXPECT_EQ(c, L'?');
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8DecodeTest, ::testing::Values(
    DecodeCase{"A", 1, 0x41, true},
    DecodeCase{std::string(1, '\0'), 1, 0, true},
    DecodeCase{"\xC3\xA9", 2, 0xE9, true},
    DecodeCase{"\xE2\x82\xAC", 3, 0x20AC, true},
    DecodeCase{"\xF0\x9F\x98\x80", 4, 0x1F600, true},
    DecodeCase{"\xED\xA0\x80", -3, 0xFFFD, true},         // encoded surrogate
    DecodeCase{"\xF4\x90\x80\x80", -4, 0xFFFD, true},     // above U+10FFFF
    DecodeCase{"\x80", -1, 0, false},                     // lone continuation
    DecodeCase{"\xC3" "A", -1, 0x03, true},               // stops before the A
    DecodeCase{"\xE2\x82", -2, 0x02 << 6 | 0x02, true},   // cut by the terminator
    DecodeCase{"\xF8\x80\x80\x80", -1, 0, false},
    DecodeCase{"\xFF", -1, 0, false},
    DecodeCase{"\xC0\x80", -2, 0xFFFD, true},            // overlong forms are refused
    DecodeCase{"\xC0\xAF", -2, 0xFFFD, true},            // "/"
    DecodeCase{"\xC0\xAE", -2, 0xFFFD, true},            // "."
    DecodeCase{"\xE0\x80\xAE", -3, 0xFFFD, true},
    DecodeCase{"\xE0\x9F\xBF", -3, 0xFFFD, true},        // U+07FF in three bytes
    DecodeCase{"\xF0\x8F\xBF\xBF", -4, 0xFFFD, true},    // U+FFFF in four bytes
    DecodeCase{"\xE0\xA0\x80", 3, 0x800, true},          // shortest forms at the boundaries
    DecodeCase{"\xC2\x80", 2, 0x80, true}
), [](const ::testing::TestParamInfo<DecodeCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Utf8Test, InvalidSequenceResumesAtTheNextLead) {
    const std::string text = "\xC3" "A";
    wchar_t c;
    const int n = Utf8::decodeChar(text.c_str(), c);
    ASSERT_EQ(n, -1);
    EXPECT_EQ(Utf8::decodeChar(text.c_str() - n, c), 1);
    EXPECT_EQ(c, L'A');
}

TEST(Utf8Test, EncodesShortestFormAndReplacesUnencodable) {
    const struct {
        wchar_t c;
        std::string bytes;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& tc : cases) {
        std::string out = "x";
        Utf8::encodeChar(out, tc.c);
        EXPECT_EQ(out, "x" + tc.bytes) << std::hex << static_cast<uint32_t>(tc.c);
    }
}

TEST(Utf8Test, EveryEncodedCodePointDecodesBack) {
    for (wchar_t c = 0; c <= 0x10FFFF; c += (c < 0x1000 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string out;
        Utf8::encodeChar(out, c);
        wchar_t back = 0;
        ASSERT_EQ(Utf8::decodeChar(out.c_str(), back), static_cast<int>(out.size()));
        ASSERT_EQ(back, c);
    }
}

TEST(Utf8Test, ValidityAndRepair) {
    const struct {
        std::string input;
        bool valid;
        std::string sanitized;
        std::string lowered;
    } cases[] = {
        {"", true, "", ""},
        {"Hello", true, "Hello", "hello"},
        {"@AZ[`az{", true, "@AZ[`az{", "@az[`az{"},             // the letters' ASCII neighbours stay
        {"\xC3\x89t\xC3\xA9", true, "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // Été
        {"A\xFF" "B", false, "A_B", "a_b"},
        {"A\xE2\x82" "A", false, "A__A", "a_a"},      // one underscore per byte / per sequence
        {"\xC1\x81", false, "__", "_"},               // overlong A
        {"\xC0\xAE\xC0\xAE\xC0\xAF", false, "______", "___"}, // overlong "../" stays harmless
        {"a\xE0\x80\xAE" "b", false, "a___b", "a_b"},
        {"\xED\xBF\xBF" "\xF4\x90\x80\x80", false, "_______", "__"}, // surrogate, above U+10FFFF
        {"\xED\xA0\x80", false, "___", "_"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3), std::string("a\0b", 3)},
        {"x\xC3", false, "x_", "x_"},                 // truncated at the end of the text
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(Utf8::isValid(tc.input), tc.valid) << tc.input;
        EXPECT_EQ(Utf8::sanitize(tc.input), tc.sanitized) << tc.input;
        EXPECT_EQ(Utf8::toLower(tc.input), tc.lowered) << tc.input;
    }
}

TEST(Utf8Test, CaseMappingCoversNonAsciiLetters) {
    EXPECT_EQ(Utf8::toLowerChar(0xC4), 0xE4);   // Ä
    EXPECT_EQ(Utf8::toUpperChar(0xE4), 0xC4);
    EXPECT_EQ(Utf8::toLowerChar(0x416), 0x436); // Cyrillic Zhe
    EXPECT_EQ(Utf8::toUpperChar(L'a'), L'A');
    EXPECT_EQ(Utf8::toLowerChar(L'1'), L'1');
    EXPECT_TRUE(Utf8::isLowerChar(0xE4));
    EXPECT_FALSE(Utf8::isLowerChar(0xC4));
    EXPECT_TRUE(Utf8::isLower("\xC3\xA4" "bc"));
    EXPECT_FALSE(Utf8::isLower("\xC3\x84" "bc"));
}

TEST(Utf8Test, Predicates) {
    EXPECT_TRUE(Utf8::isAscii(""));
    EXPECT_TRUE(Utf8::isAscii("plain text\x7F"));
    EXPECT_FALSE(Utf8::isAscii("caf\xC3\xA9"));

    for (wchar_t c = 0; c < 0x300; ++c) {
        const bool expected = (c >= 32 && c <= 47) || (c >= 58 && c <= 64) ||
                              (c >= 91 && c <= 96) || (c >= 123 && c <= 127);
        EXPECT_EQ(Utf8::isPunctuation(c), expected) << static_cast<int>(c);
    }
}

TEST(Utf8Test, CharsetConversions) {
    const struct {
        std::string input, from, to, output;
    } cases[] = {
        {"\xE9", "ISO-8859-1", "utf-8", "\xC3\xA9"},
        {"A\xC3", "utf-8", "ISO-8859-1", "A_"},              // incomplete sequence at the end
        {"A\xFF" "B", "utf-8", "ISO-8859-1", "A_B"},          // undecodable byte skipped
        {"\xE2\x82\xAC" "1", "utf-8", "ISO-8859-1", "___1"},  // no Latin-1 euro: one "_" per byte
        {"\xC3\xA9t\xC3\xA9", "utf-8", "CP1252", "\xE9t\xE9"},
        {"x", "no-such-charset", "utf-8", ""},
        {"", "ISO-8859-1", "utf-8", ""},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(Utf8::convert(tc.input, tc.from, tc.to), tc.output) << tc.from << "->" << tc.to;
}

// Such targets hold the last bits of a character, or stay shifted out of ASCII, until the
// conversion is told that its input is over; a "_" in place of a character goes in shifted too.
TEST(Utf8Test, StatefulTargetsEndWholeAndUnshifted) {
    const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC"; // 日本
    const std::string jisNihon = "\x1B$BF|K\\\x1B(B";
    const struct {
        std::string input, charset, output, decoded;
    } cases[] = {
        {nihon, "UTF-7", "+ZeVnLA-", nihon},
        {nihon, "ISO-2022-JP", jisNihon, nihon},
        {nihon + "\xF0\x9F\x98\x80", "ISO-2022-JP", jisNihon + "____", nihon + "____"}, // no JIS emoji
        {nihon + "\xE6\x97", "ISO-2022-JP", jisNihon + "__", nihon + "__"},             // cut off at the end
    };
    for (const auto& tc : cases) {
        const std::string encoded = Utf8::toCharset(tc.input, tc.charset);
        EXPECT_EQ(encoded, tc.output) << tc.charset;
        EXPECT_EQ(Utf8::fromCharset(encoded, tc.charset), tc.decoded) << tc.charset;
    }
    // From a stateful source a bad byte leaves the shift as it was.
    EXPECT_EQ(Utf8::fromCharset("\x1B$BF|\x80K\\\x1B(B", "ISO-2022-JP"), "\xE6\x97\xA5_\xE6\x9C\xAC");
}

// A target named with "//IGNORE" drops what it cannot take, yet reports a failure where it
// stopped: at the end of the input, or after good input at the end of one of iconv's rounds.
TEST(Utf8Test, IgnoringTargetDropsOnlyWhatItCannotTake) {
    EXPECT_EQ(Utf8::toCharset("A\xE2\x82\xAC" "B", "ISO-8859-1//IGNORE"), "AB");

    std::string text = "\xE2\x82\xAC"; // no Latin-1 euro
    std::string latin1;
    for (int i = 0; i < 20000; ++i) {
        text += "\xC3\xA9";
        latin1 += '\xE9';
    }
    EXPECT_EQ(Utf8::toCharset(text, "ISO-8859-1//IGNORE"), latin1);
}

TEST(Utf8Test, ConversionGrowsItsBufferForLongOutput) {
    // Every Latin-1 byte above 0x7F takes two UTF-8 bytes, so a long text
    // forces the output buffer to be enlarged more than once.
    const std::string latin1(100000, '\xE9');
    std::string expected;
    for (size_t i = 0; i < latin1.size(); ++i)
        expected += "\xC3\xA9";
    EXPECT_EQ(Utf8::fromCharset(latin1, "ISO-8859-1"), expected);
    EXPECT_EQ(Utf8::toCharset(expected, "ISO-8859-1"), latin1);
}

TEST(Utf8Test, EmptyCharsetMeansUtf8Already) {
    EXPECT_EQ(Utf8::fromCharset("\xC3\xA9", ""), "\xC3\xA9");
    EXPECT_EQ(Utf8::toCharset("\xC3\xA9", ""), "\xC3\xA9");
    EXPECT_EQ(Utf8::fromCharset("abc", "no-such-charset"), "");
    EXPECT_EQ(Utf8::toCharset("abc", "no-such-charset"), "");
}

// iconv's UTF-8 aliases pass code points above U+10FFFF through; the core refuses them.
TEST(Utf8Test, ConvertedTextIsAlwaysValid) {
    for (const std::string alias : {"UTF8", "ISO-10646/UTF8/"})
        EXPECT_EQ(Utf8::fromCharset("a\xF4\x90\x80\x80" "b\xC3\xA9", alias), "a____b\xC3\xA9") << alias;
}

TEST(Utf8Test, SupportedCharsetsAreThoseIconvOpens) {
    EXPECT_TRUE(Utf8::isSupportedCharset("ISO-8859-1"));
    EXPECT_TRUE(Utf8::isSupportedCharset("cp1252"));
    EXPECT_FALSE(Utf8::isSupportedCharset("no-such-charset"));
    // iconv would read both as the locale's charset.
    EXPECT_FALSE(Utf8::isSupportedCharset(""));
    EXPECT_FALSE(Utf8::isSupportedCharset(std::string("\0latin1", 7)));
    EXPECT_TRUE(Utf8::isUtf8Name("UTF8"));
    EXPECT_TRUE(Utf8::isUtf8Name("utf-8"));
    EXPECT_FALSE(Utf8::isUtf8Name("utf-16"));
}

} // namespace
