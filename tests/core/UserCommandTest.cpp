/*
 * Checks how a user command turns its name into menu levels and its text into a line to send. The
 * display name is derived from the name and has to follow it through copying, assignment and
 * renaming. Formatting puts escaped or plain values into the text, depending on the command's type
 * and the escaper passed in.
 */
#include <torvane/AdcCommand.h>
#include <torvane/NmdcHub.h>
#include <torvane/UserCommand.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

using Parts = std::vector<std::string>;

// A single slash splits, a pair stands for one literal slash, and empty parts are dropped. Pairs
// are taken from the left, so a///b is a pair and then a split, giving a/ and b. A tab becomes a
// slash that does not split.
TEST(UserCommandTest, DisplayNameSplitsTheMenuPath) {
    const struct {
        std::string name;
        Parts parts;
    } cases[] = {
        {"Kick/Reason/Spam", {"Kick", "Reason", "Spam"}},
        {"Files//Folders/Info", {"Files/Folders", "Info"}},
        {"/Leading/Trailing/", {"Leading", "Trailing"}},
        {"a///b", {"a/", "b"}},
        {"", {}},
        {"//", {"/"}},
        {"a\tb/c", {"a/b", "c"}},
    };
    for (const auto& tc : cases) {
        UserCommand command(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, tc.name, "", "", "");
        EXPECT_EQ(command.getDisplayName(), tc.parts) << tc.name;
    }
}

// A hub names its commands; every copy of a command splits the name again, on the hub's thread.
TEST(UserCommandTest, AMenuPathFullOfDoubledSlashesIsSplitWhole) {
    std::string name, literal;
    // Makes about 700000 pairs; the /end added below turns the last run into three slashes, a
    // literal one and then the split.
    while (name.size() < 2 * 1024 * 1024) {
        name += "x//";
        literal += "x/";
    }
    UserCommand command(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, UserCommand::FLAG_NOSAVE,
                        name + "/end", "", "", "adc://hub");
    EXPECT_EQ(command.getDisplayName(), (Parts{literal, "end"}));
}

TEST(UserCommandTest, CopiesAndRenamesRecomputeTheDisplayName) {
    UserCommand command(1, UserCommand::TYPE_CHAT, UserCommand::CONTEXT_HUB, UserCommand::FLAG_NOSAVE, "a/b",
                        "text", "bot", "adc://hub");
    UserCommand copy;
    copy = command;
    EXPECT_EQ(copy.getDisplayName(), (Parts{"a", "b"}));
    EXPECT_TRUE(copy.isSet(UserCommand::FLAG_NOSAVE));
    EXPECT_EQ(copy.getTo(), "bot");
    copy.setName("c");
    EXPECT_EQ(copy.getDisplayName(), (Parts{"c"}));
    EXPECT_EQ(UserCommand(command).getDisplayName(), (Parts{"a", "b"}));
}

TEST(UserCommandTest, AdcHubTestIsCaseSensitive) {
    EXPECT_TRUE(UserCommand::isAdcHub("adc://hub:1511"));
    EXPECT_TRUE(UserCommand::isAdcHub("adcs://hub:1511"));
    EXPECT_FALSE(UserCommand::isAdcHub("ADC://hub:1511"));
    EXPECT_FALSE(UserCommand::isAdcHub("dchub://hub:411"));
    EXPECT_FALSE(UserCommand::isAdcHub("adc:"));
}

TEST(UserCommandTest, AdcValuesAreEscapedOnceWhateverTheKind) {
    const ParameterMap params{{"userNI", std::string("some nick")}, {"line", std::string("a\\b")}};
    const auto adcEscape = [](const std::string& value) { return AdcCommand::escape(value, false); };

    // The command's own text is already in escaped form, so its \s stays as it is and only the
    // values change: the space in the nick becomes \s and a\b gets a second backslash.
    const UserCommand raw(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, "Kick",
                          "HMSG !kick\\s%[userNI] %[line]\n", "", "adc://hub");
    EXPECT_EQ(raw.formatCommand(params, adcEscape, 0), "HMSG !kick\\ssome\\snick a\\\\b\n");

    // The chat text becomes a message parameter, which the writer escapes: the user reads it plain.
    const UserCommand chat(2, UserCommand::TYPE_CHAT, UserCommand::CONTEXT_USER, 0, "Greet",
                           "hello %[userNI]", "", "adc://hub");
    const std::string text = chat.formatCommand(params, adcEscape, 0);
    EXPECT_EQ(text, "hello some nick");
    AdcCommand message(AdcCommand::CMD_MSG, AdcCommand::TYPE_BROADCAST);
    message.addParam(text);
    std::string line = message.toString(AdcCommand::toSID("AAAB"));
    // toString ends the line with a newline, which the parser is not given.
    line.pop_back();
    EXPECT_EQ(AdcCommand(line, false).getParam(0), "hello some nick");

    EXPECT_EQ(raw.formatCommand(params, &NmdcHub::escape, 0), "HMSG !kick\\ssome nick a\\b\n");
}

} // namespace
} // namespace vesk
