/*
 * Checks how ErrorSummary folds failures into one message line. Entries with the same error text
 * share one part, which names up to three files and from the fourth on gives a count out of the
 * total passed to the constructor. The third argument of add() marks an entry as minor, and
 * removeMarked() drops those entries. Names and parts may come in any order, so the tests sort the
 * names or accept both orders.
 */
#include <torvane/ErrorSummary.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using vesk::ErrorSummary;

namespace {

// The file names of an "affected file(s)" part, in whatever order they came.
std::vector<std::string> namesOf(const std::string& message, const std::string& error) {
    const std::string prefix = error + " (affected file(s): ";
    // rfind() from position 0 can match only at the very start. EXPECT is used because ASSERT
    // needs a function returning void.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_EQ(message.back(), ')');
    std::vector<std::string> names;
    std::string list = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    size_t start = 0;
    while (true) {
        auto comma = list.find(", ", start);
        // For "one, two" the first pass takes 3 characters from 0, the next starts at 5. There
        // comma is npos, and substr() cuts the huge count down to the rest of the list.
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ErrorSummary, EmptyWithoutEntriesOrWhenAllWereMinor) {
    ErrorSummary summary(5);
    EXPECT_EQ(summary.getMessage(), "");

    summary.add("Disk full", "a.bin", true);
    summary.add("Access denied", "b.bin", true);
    EXPECT_NE(summary.getMessage(), "");
    summary.removeMarked();
    EXPECT_EQ(summary.getMessage(), "");
}

TEST(ErrorSummary, NamesUpToThreeFilesAndCountsMore) {
    ErrorSummary summary(10);
    summary.add("Disk full", "one", false);
    summary.add("Disk full", "two", false);
    summary.add("Disk full", "three", false);
    EXPECT_EQ(namesOf(summary.getMessage(), "Disk full"), (std::vector<std::string> { "one", "three", "two" }));

    summary.add("Disk full", "four", false);
    EXPECT_EQ(summary.getMessage(), "Disk full (4 out of 10 files were affected)");
    // Asking twice changes nothing.
    EXPECT_EQ(summary.getMessage(), "Disk full (4 out of 10 files were affected)");
}

TEST(ErrorSummary, OnePartPerErrorTextOnOneLine) {
    ErrorSummary summary(2);
    summary.add("Disk full", "a", false);
    summary.add("Access denied", "a", false);

    const std::string message = summary.getMessage();
    const std::string first = "Disk full (affected file(s): a)";
    const std::string second = "Access denied (affected file(s): a)";
    EXPECT_TRUE(message == first + ", " + second || message == second + ", " + first) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
}

TEST(ErrorSummary, ControlCharactersInTextsDoNotBreakTheLine) {
    ErrorSummary summary(3);
    summary.add("Invalid path: a\nb", "one\r\nforged", false);
    // The length of 10 is given because the text holds a NUL; without it the string would end
    // after 8 characters.
    summary.add("Disk full", std::string("t\tab\x1b[2J\0z", 10), false);

    const std::string message = summary.getMessage();
    // The cast keeps bytes above 127 from counting as negative, and so as below 32, where char is
    // signed.
    EXPECT_TRUE(std::none_of(message.begin(), message.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 32; }))
        << message;
    EXPECT_NE(message.find("Invalid path: a_b (affected file(s): one__forged)"), std::string::npos) << message;
    EXPECT_NE(message.find("Disk full (affected file(s): t_ab_[2J_z)"), std::string::npos) << message;
}

TEST(ErrorSummary, RemoveMarkedKeepsTheOthersUnderTheirOwnError) {
    ErrorSummary summary(1000);
    summary.add("Disk full", "kept1", false);
    summary.add("Disk full", "minor1", true);
    summary.add("Disk full", "minor2", true);
    summary.add("Disk full", "kept2", false);
    summary.add("Exists", "minor3", true);
    // Minor entries still count here: two kept and two minor make 4.
    EXPECT_NE(summary.getMessage().find("Disk full (4 out of 1000 files were affected)"), std::string::npos);

    summary.removeMarked();
    // Two entries remain, so names replace the count; a leftover "Exists" part would break this
    // comparison.
    EXPECT_EQ(namesOf(summary.getMessage(), "Disk full"), (std::vector<std::string> { "kept1", "kept2" }));
}
