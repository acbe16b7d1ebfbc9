/*
 * Checks the static table of core settings that SettingApi publishes: its overall shape, the
 * details of chosen entries, and that an entry's JSON definition accepts the value the entry
 * currently holds. The first two tests read only the table, so they need no setup. The last one
 * reads live values and therefore builds a temporary configuration directory and the manager
 * instances first. Lookups by published name go through find, a linear search.
 */
#include "modules/SettingApi.h"

#include "settings/SettingSchema.h"

#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/LanguageList.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <set>

namespace webserver {
namespace {

using json = nlohmann::json;
using S = vesk::SettingsManager;

// The pointer leads into the static table, so nothing has to be freed. It is null when no name
// matches, so a caller that dereferences it at once relies on the key being in the table.
const CoreSettingItem* find(const std::string& key) {
    for (const auto& item : SettingApi::coreSettingItems) {
        if (item.name == key)
            return &item;
    }
    return nullptr;
}

TEST(SettingApiTest, CoreItemsHaveUniqueKeysAndAType) {
    const auto& items = SettingApi::coreSettingItems;
    // A setting added to or removed from the table has to change this number too. The assertion
    // also stops the test before front() and back() could be called on an empty table.
    ASSERT_EQ(items.size(), 158u);
    std::set<std::string> keys;
    for (const auto& item : items) {
        // insert() reports false for a key already in the set, so the later of two equal names is
        // the one that fails.
        EXPECT_TRUE(keys.insert(item.name).second) << item.name;
        EXPECT_NE(item.type, ApiSettingItem::TYPE_LAST) << item.name;
    }
    EXPECT_EQ(items.front().name, "setting_profile");
    EXPECT_EQ(items.back().name, "tls_mode");
    EXPECT_EQ(items.back().key, S::TLSMode);
}

TEST(SettingApiTest, CoreItemsCarryTheirKeysTitlesTypesAndUnits) {
    const auto nick = find("nick");
    ASSERT_TRUE(nick);
    EXPECT_EQ(nick->key, S::Nick);
    EXPECT_EQ(nick->getTitle(), "Nick");
    EXPECT_EQ(nick->type, ApiSettingItem::TYPE_STRING);
    EXPECT_FALSE(find("Nick")) << "keys are case-sensitive";

    EXPECT_EQ(find("away_idle_time")->type, ApiSettingItem::TYPE_NUMBER);
    EXPECT_EQ(find("away_idle_time")->getTitle(), "Automatically set away mode after (minutes)");
    EXPECT_EQ(find("download_directory")->type, ApiSettingItem::TYPE_DIRECTORY_PATH);
    EXPECT_EQ(find("log_directory")->type, ApiSettingItem::TYPE_DIRECTORY_PATH);
    EXPECT_EQ(find("tls_certificate_file")->type, ApiSettingItem::TYPE_EXISTING_FILE_PATH);
    EXPECT_EQ(find("tls_private_key_file")->type, ApiSettingItem::TYPE_EXISTING_FILE_PATH);
    EXPECT_EQ(find("away_message")->type, ApiSettingItem::TYPE_TEXT);
    // A string although its title names a unit: the type cannot be inferred from the unit.
    EXPECT_EQ(find("upload_speed")->type, ApiSettingItem::TYPE_STRING);
    EXPECT_EQ(find("upload_speed")->getTitle(), "Upload speed (Mbit/s)");
    EXPECT_EQ(find("download_speed")->getTitle(), "Download speed (Mbit/s)");
    EXPECT_EQ(find("min_search_interval")->getTitle(), "Minimum search interval (seconds)");
    // The unit comes last in its own parentheses, even after a title that already ends in some.
    EXPECT_EQ(find("socket_read_buffer")->getTitle(), "Socket read buffer (0 = system default) (B)");
    EXPECT_EQ(find("share_skiplist")->getTitle(),
              "Don't share the following files (separate files with '|', wildcards allowed):");
    EXPECT_EQ(find("limit_use_with_auto_values")->getTitle(), "Download limit");
    // The title does not tell which protocol version is meant, so the key is compared as well.
    EXPECT_EQ(find("connection_bind_v6")->key, S::BindAddress6);
    EXPECT_EQ(find("connection_bind_v6")->getTitle(), "Bind address");
}

TEST(SettingApiTest, EveryCoreItemPublishesADefinitionThatTakesItsOwnValue) {
    // Declared before the instances and so destroyed after them: the directory outlives the
    // managers.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<S, vesk::ConnectivityManager, vesk::ConnectionManager, vesk::SearchManager> instances;
    // The list is static and may already have been filled earlier in the same process.
    if (vesk::LanguageList::languages.empty())
        vesk::LanguageList::init();
    for (const auto& item : SettingApi::coreSettingItems) {
        const auto definition = SettingSchema::definitionToJson(item);
        EXPECT_EQ(definition.at("key"), item.name);
        EXPECT_EQ(definition.at("type"), SettingSchema::typeToString(item.type));
        EXPECT_NO_THROW(SettingSchema::validateValue(item.getValue(), item)) << item.name;
    }
    // A setting can carry a lower bound and a list of options together; here the bound is
    // negative.
    EXPECT_EQ(SettingSchema::definitionToJson(*find("connection_mode_v4")).at("min"), -1);
    EXPECT_EQ(SettingSchema::definitionToJson(*find("connection_mode_v4")).at("options").size(), 4u);
    EXPECT_EQ(SettingSchema::definitionToJson(*find("description")).at("optional"), true);
}

} // namespace
} // namespace webserver
