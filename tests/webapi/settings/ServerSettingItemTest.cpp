/*
 * Checks how an item chooses between its default and a set value, and how the typed getters
 * convert the one in force. Setting null drops the set value, as does setting the default the item
 * was built with. The item holds this state itself, so no manager is needed, and the last test
 * reads it from several threads while another writes.
 */
#include "settings/ServerSettingItem.h"

#include "support/JsonLibraryError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace webserver {
namespace {

using json = nlohmann::json;
using R = vesk::ResourceManager;

// Gives each test an item of its own. setValue() doesn't apply the limits 0 to 65535: a getter
// test stores 4294967297 and negative numbers.
ServerSettingItem portItem() {
    return ServerSettingItem("web_plain_port", R::WebCfgPort, 5600, ServerSettingItem::TYPE_NUMBER, false,
                             ServerSettingItem::Limits{0, 65535});
}

TEST(ServerSettingItemTest, AValueEqualToTheDefaultIsNeverStored) {
    auto item = portItem();
    item.setValue(5600);
    EXPECT_TRUE(item.isDefault());
    EXPECT_EQ(item.getValue(), 5600);

    item.setValue(5601);
    EXPECT_FALSE(item.isDefault());
    EXPECT_EQ(item.getValue(), 5601);
    EXPECT_EQ(item.getDefaultValue(), 5600);

    item.unset();
    EXPECT_TRUE(item.isDefault());
    item.setValue(5601);
    item.setValue(nullptr);
    EXPECT_TRUE(item.isDefault());
    EXPECT_EQ(item.getValue(), 5600);
}

// A new default lives in memory only: a value equal to it is kept, or the next start would bring
// back the first default in its place.
TEST(ServerSettingItemTest, ANewDefaultIsNotAValueButAValueEqualToItIsKept) {
    auto item = portItem();
    item.setDefaultValue(6000);
    EXPECT_TRUE(item.isDefault());
    EXPECT_EQ(item.getNumber(), 6000);
    item.setValue(6000);
    EXPECT_FALSE(item.isDefault());
    EXPECT_EQ(item.getValue(), 6000);

    // Back at the original default, setting 5600 drops the 6000 stored above instead of keeping a
    // value.
    item.setDefaultValue(5600);
    item.setValue(5600);
    EXPECT_TRUE(item.isDefault());
}

TEST(ServerSettingItemTest, TypedGettersReadTheValueInForce) {
    auto item = portItem();
    EXPECT_EQ(item.getString(), "5600");
    // Fractions are cut toward zero, so 3.7 reads as 3 and -3.9 as -3.
    item.setValue(3.7);
    EXPECT_EQ(item.getNumber(), 3);
    EXPECT_EQ(item.getInt64(), 3u);
    item.setValue(true);
    EXPECT_EQ(item.getNumber(), 1);
    // The number is 2^32 + 1, which leaves 1 in the low 32 bits.
    item.setValue(4294967297u);
    EXPECT_EQ(item.getNumber(), 1) << "a value that bypassed validation keeps its low 32 bits";
    item.setValue(-3.9);
    EXPECT_EQ(item.getNumber(), -3);
    EXPECT_EQ(item.getString(), "-3");
    item.setValue("text");
    EXPECT_EQ(item.getString(), "text");

    item.setValue(7);
    // getBool() is stricter than getNumber(): true reads as 1, but 7 doesn't read as true. The
    // expected message comes from the library itself, for the same conversion.
    try {
        item.getBool();
        FAIL() << "a number is no boolean";
    } catch (const json::type_error& e) {
        EXPECT_EQ(std::string(e.what()), vesk::test::jsonTypeError<bool>(json(7)));
        EXPECT_NE(std::string(e.what()).find("type must be boolean, but is number"), std::string::npos);
    }
    item.setValue(json::array());
    EXPECT_THROW(item.getNumber(), json::type_error);
    EXPECT_THROW(item.getString(), json::type_error);
    item.setValue(false);
    // Unlike getNumber(), which took true as 1, getInt64() refuses a boolean.
    EXPECT_THROW(item.getInt64(), json::type_error);
}

TEST(ServerSettingItemTest, TitlesCarryTheirUnitAndHelpIsLocalised) {
    // The unit is part of the limits and follows the title in parentheses; portItem() names no
    // unit, so its title stays bare.
    const ServerSettingItem withUnit("ping_interval", R::WebCfgPingInterval, 30, ServerSettingItem::TYPE_NUMBER,
                                     false, ServerSettingItem::Limits{1, 10000, R::SecondsLower});
    EXPECT_EQ(withUnit.getTitle(), "Socket ping interval (seconds)");
    EXPECT_EQ(withUnit.getHelpText(), "");
    EXPECT_EQ(portItem().getTitle(), "Port");
    EXPECT_EQ(ApiSettingItem::formatTitle("Title", vesk::StringIdNone), "Title");
    EXPECT_EQ(ApiSettingItem::formatTitle("Title", R::MinutesLower), "Title (minutes)");

    const ServerSettingItem withHelp("arguments", R::SettingsArgument, json::array(), ServerSettingItem::TYPE_LIST,
                                     true, {}, R::WebCfgExtensionEnginesArgsHelp, ServerSettingItem::TYPE_STRING);
    EXPECT_EQ(withHelp.getHelpText(), "Startup arguments to be passed to the engine");
    EXPECT_TRUE(withHelp.getObjectFields().empty());
    EXPECT_TRUE(withHelp.getEnumOptions().empty());
}

TEST(ServerSettingItemTest, ReadersOnOtherThreadsSeeWholeValues) {
    auto item = ServerSettingItem("extension_engines", R::WebCfgExtensionEngines, json::array(),
                                  ServerSettingItem::TYPE_LIST, false);
    // Each value repeats one letter in both members, so a mixture of the two would equal neither.
    const json first = json::array({{{"name", "a"}, {"command", std::string(64, 'a')}}});
    const json second = json::array({{{"name", "b"}, {"command", std::string(64, 'b')}}});

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // A reader may see either value, or the empty default after unset(). Anything else
                // counts as torn.
                const auto value = item.getValue();
                if (value != first && value != second && value != json::array())
                    ++torn;
                (void)item.isDefault();
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        item.setValue(i % 2 ? first : second);
        if (i % 7 == 0)
            item.unset();
    }
    // The readers loop until they see this flag, so it must be set before join(). The counter is
    // checked once they have ended.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
} // namespace webserver
