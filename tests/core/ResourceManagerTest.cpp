#include <torvane/ResourceManager.h>

#include <gtest/gtest.h>

#include <set>

using vesk::ResourceManager;
using vesk::formatText;

TEST(ResourceManager, TableHasEveryKeyOnceInIdentifierOrder) {
    ASSERT_EQ(ResourceManager::StringCount, 1912);
    EXPECT_EQ(vesk::StringIdNone, 1912);
    EXPECT_EQ(ResourceManager::keys[ResourceManager::Action], "Action");
    EXPECT_EQ(ResourceManager::keys[ResourceManager::ApiShareRefreshing], "ApiShareRefreshing");
    EXPECT_EQ(static_cast<int>(ResourceManager::ApiShareRefreshing), 1911);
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
    EXPECT_EQ(formatText(online, 3, 7, 9), "3/7 online");
    EXPECT_EQ(formatText(ResourceManager::getString(ResourceManager::SaveFailedX), "a.xml"),
              "Failed to save the file a.xml: ");
    EXPECT_EQ(formatText("%1% and %3% then %2%", "a", "b", "c"), "a and c then b");
    EXPECT_EQ(formatText("Paused (%.01f%%)", 12.34), "Paused (12.3%)");
    EXPECT_NO_THROW(formatText("broken %", 1));
    EXPECT_NO_THROW(formatText("%s %d %1%", "x"));
    EXPECT_EQ(formatText("no placeholders").str(), "no placeholders");
}
