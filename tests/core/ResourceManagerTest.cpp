/*
 * Checks the string table of ResourceManager and the formatting done by formatText(), which
 * accepts both numbered placeholders such as %1% and printf directives. Identifiers, keys and
 * default texts belong together by index. Surplus arguments are ignored and absent ones come out
 * empty, but a text that does not parse is kept whole with the arguments appended. No case here
 * expects an exception.
 */
#include <torvane/ResourceManager.h>

#include <gtest/gtest.h>

#include <set>

using vesk::ResourceManager;
using vesk::formatText;

TEST(ResourceManager, TableHasEveryKeyOnceInIdentifierOrder) {
    // Adding or removing a string changes this count, and StringIdNone with it: that is one past
    // the last valid identifier, 1915.
    ASSERT_EQ(ResourceManager::StringCount, 1916);
    EXPECT_EQ(vesk::StringIdNone, 1916);
    EXPECT_EQ(ResourceManager::keys[ResourceManager::Action], "Action");
    EXPECT_EQ(ResourceManager::keys[ResourceManager::ApiShareRefreshing], "ApiShareRefreshing");
    // A fixed position near the end exposes a key inserted or lost anywhere before it.
    EXPECT_EQ(static_cast<int>(ResourceManager::ApiShareRefreshing), 1913);
    std::set<std::string> unique(ResourceManager::keys.begin(), ResourceManager::keys.end());
    EXPECT_EQ(unique.size(), ResourceManager::keys.size());
    for (const auto& text : ResourceManager::texts)
        EXPECT_FALSE(text.empty());
}

TEST(ResourceManager, DefaultTextsKeepControlCharactersAndQuotes) {
    EXPECT_EQ(ResourceManager::getString(ResourceManager::UnableToCreateThread), "Unable to create thread");
    EXPECT_EQ(ResourceManager::getString(ResourceManager::SaveFailedX), "Failed to save the file %1%: %2%");
    const std::string& dbFailed = ResourceManager::getString(ResourceManager::DbOpenFailed);
    EXPECT_NE(dbFailed.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(ResourceManager::getString(ResourceManager::LanguageUpdated).find("\"%1%\""), std::string::npos);
}

TEST(ResourceManager, FormatTextNeverFailsOnMismatchedArguments) {
    const std::string& online = ResourceManager::getString(ResourceManager::UsersOnline);
    EXPECT_EQ(formatText(online, 3, 7), "3/7 online");
    // The third argument has no placeholder and is dropped.
    EXPECT_EQ(formatText(online, 3, 7, 9), "3/7 online");
    EXPECT_EQ(formatText(ResourceManager::getString(ResourceManager::SaveFailedX), "a.xml"),
              "Failed to save the file a.xml: ");
    EXPECT_EQ(formatText("%1% and %3% then %2%", "a", "b", "c"), "a and c then b");
    EXPECT_EQ(formatText("Paused (%.01f%%)", 12.34), "Paused (12.3%)");
    EXPECT_NO_THROW(formatText("broken %", 1));
    EXPECT_NO_THROW(formatText("%s %d %1%", "x"));
    EXPECT_EQ(formatText("no placeholders"), "no placeholders");
    EXPECT_EQ(formatText("100%% done, %1%"), "100% done, ");
}

// Precision rounds as printf does: 2.5 with %.0f gives 2, the even neighbour. %99% names an
// argument that was not passed, so it yields nothing.
TEST(ResourceManager, FormatTextHonoursPrintfDirectives) {
    const struct {
        std::string text;
        std::string formatted;
    } cases[] = {
        {formatText("[%-5d]", 42), "[42   ]"},
        {formatText("[%5s]", "ab"), "[   ab]"},
        {formatText("[%05d]", 42), "[00042]"},
        {formatText("%.2f|%.0f", 3.14159, 2.5), "3.14|2"},
        {formatText("%x %X %o", 255, 255, 8), "ff FF 10"},
        {formatText("%ld %hd %s", 5L, 6, std::string("seven")), "5 6 seven"},
        {formatText("%d%%", 50), "50%"},
        {formatText("%99%", "unused"), ""},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(tc.text, tc.formatted);
    // 999 is the largest width accepted: 998 spaces and the x. The next test has 1000 rejected.
    EXPECT_EQ(formatText("%999s", "x"), std::string(998, ' ') + "x");
}

// Translations come from downloaded files: texts that do not parse come out as they stand, with
// the arguments after them.
TEST(ResourceManager, FormatTextKeepsMalformedTextsWithTheirArguments) {
    // The arguments "a" and 7 follow the unchanged text, each after a space. Among the limits
    // shown, positions run from 1 to 99, so %0% and %100% are both malformed.
    const struct {
        std::string text;
        std::string formatted;
    } cases[] = {
        {"%- %%", "%- %% a 7"},
        {"%27377777777s", "%27377777777s a 7"},
        {"%2000000000s", "%2000000000s a 7"},
        {"%1000s", "%1000s a 7"},
        {"%.1000f", "%.1000f a 7"},
        {"broken %", "broken % a 7"},
        {"%0% and %100%", "%0% and %100% a 7"},
        {"%s %d %1%", "%s %d %1% a 7"},
        {"%|1$s|", "%|1$s| a 7"},
        {"%*d", "%*d a 7"},
        {"%lllld", "%lllld a 7"},
        {"%1$s", "%1$s a 7"},
        {"%", "% a 7"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(formatText(tc.text, "a", 7), tc.formatted) << tc.text;

    // 100001 signs leave one without a partner, so the whole text stays as it is, with no
    // arguments to append. An even 100000 form 50000 escaped pairs, each giving one sign.
    EXPECT_EQ(formatText(std::string(100000, '%') + "%"), std::string(100000, '%') + "%");
    EXPECT_EQ(formatText(std::string(100000, '%')), std::string(50000, '%'));
}
