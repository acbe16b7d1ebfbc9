#include <torvane/FoldedString.h>
#include <torvane/Utf8.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using vesk::FoldedString;

namespace {

std::vector<size_t> markedPositions(const FoldedString& folded, size_t words) {
    std::vector<size_t> positions;
    for (size_t p = 0; p < words * 32; ++p) {
        if (folded.isMarked(p))
            positions.push_back(p);
    }
    return positions;
}

TEST(FoldedStringTest, LowerCaseNamesCarryNoMarks) {
    for (const std::string name : {"readme.txt", "", "\xC3\xA4" "bc", "123 _-.!"}) {
        const FoldedString folded(name);
        EXPECT_TRUE(folded.isLowerOnly()) << name;
        EXPECT_EQ(folded.lower, name);
        EXPECT_EQ(folded.getOriginal(), name);
    }
}

TEST(FoldedStringTest, MarksUpperCasePositionsAndRebuildsTheName) {
    std::vector<size_t> firstWord(32);
    for (size_t i = 0; i < 32; ++i)
        firstWord[i] = i;

    const struct {
        std::string name;
        std::string lower;
        size_t words;
        std::vector<size_t> marked;
    } cases[] = {
        {"ReadMe.TXT", "readme.txt", 1, {0, 4, 7, 8, 9}},
        {std::string(35, 'x') + "Yzzzz", std::string(35, 'x') + "yzzzz", 2, {35}},
        {"\xC3\x84" "BC", "\xC3\xA4" "bc", 1, {0, 2, 3}},                  // ÄBC
        {"\xD0\x96" "x\xCE\xA3", "\xD0\xB6" "x\xCF\x83", 1, {0, 3}},      // Жx Σ
        {std::string(32, 'A'), std::string(32, 'a'), 1, firstWord},
        {std::string(33, 'A'), std::string(33, 'a'), 2, [&] {
             auto all = firstWord;
             all.push_back(32);
             return all;
         }()},
    };
    for (const auto& tc : cases) {
        const FoldedString folded(tc.name);
        ASSERT_FALSE(folded.isLowerOnly()) << tc.name;
        EXPECT_EQ(folded.lower, tc.lower);
        EXPECT_EQ(folded.getOriginal(), tc.name);
        EXPECT_EQ(markedPositions(folded, tc.words), tc.marked) << tc.name;
    }
}

TEST(FoldedStringTest, MoveTransfersTheMarks) {
    FoldedString source("ReadMe.TXT");
    FoldedString moved(std::move(source));
    EXPECT_EQ(moved.getOriginal(), "ReadMe.TXT");
    EXPECT_TRUE(source.isLowerOnly()); // NOLINT(bugprone-use-after-move): the source is left without marks

    FoldedString assigned("Other");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.getOriginal(), "ReadMe.TXT");
    EXPECT_TRUE(moved.isLowerOnly()); // NOLINT(bugprone-use-after-move)
}

TEST(FoldedStringTest, InvalidAndLengthChangingNamesStayInBounds) {
    // Lower-casing shortens an invalid sequence to one "_" and lengthens
    // U+023A (two bytes) to U+2C65 (three bytes); neither may read or mark
    // outside the texts.
    for (const std::string name : {"A\xE2\x82" "B", "\xFF\xFF\xFF" "Z", "\xC8\xBA\xC8\xBA\xC8\xBA",
                                   "\x80", "X\xC3"}) {
        const FoldedString folded(name);
        EXPECT_FALSE(folded.isLowerOnly()) << name;
        const std::string original = folded.getOriginal();
        EXPECT_FALSE(original.empty());
    }
    EXPECT_EQ(FoldedString("A\xE2\x82" "B").lower, "a_b");
}

TEST(FoldedStringTest, NamesTheMarksCannotRebuildComeBackWhole) {
    // The share opens files by the rebuilt name, so it must be the name on disk.
    for (const std::string name : {
             "\xC4\xB0stanbul.TXT",        // U+0130 lower-cases to a one-byte i
             "5 \xE2\x84\xAA.mp3",         // KELVIN SIGN lower-cases to k
             "\xC8\xBA" "B",                // U+023A lower-cases to three bytes
             "\xC7\x85" "ungla",            // title-case U+01C5 upper-cases to U+01C4
             "\xE1\x9F" "A.txt",            // a cut sequence that reads as "_", the text it lower-cases to
             "\xE1\x9F" "a.txt",
         }) {
        FoldedString folded(name);
        EXPECT_FALSE(folded.isLowerOnly()) << name;
        EXPECT_EQ(folded.getOriginal(), name);
        EXPECT_EQ(folded.lower, vesk::Utf8::toLower(name));

        FoldedString moved(std::move(folded));
        EXPECT_EQ(moved.getOriginal(), name);
    }
}

} // namespace
