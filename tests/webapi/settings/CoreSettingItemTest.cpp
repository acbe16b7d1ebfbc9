/*
 * Checks that an item built on a core key takes its type, limits, options and values from the core
 * managers instead of holding a value itself. Each test builds short-lived items through item()
 * and compares their answers with what SettingsManager, CoreUtil or another manager says directly.
 * Items for the same key read the same stored value, so a test may change the store between two of
 * them. The automatic-value tests first set the switches and line speeds in the store, because the
 * results depend on them.
 */
#include "settings/CoreSettingItem.h"

#include "api/JsonException.h"

#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/UploadManager.h>

#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

namespace webserver {
namespace {

using json = nlohmann::json;
using S = vesk::SettingsManager;
using R = vesk::ResourceManager;

class CoreSettingItemTest : public testing::Test {
protected:
    static S& settings() { return *S::getInstance(); }

    // TYPE_LAST asks the item to work out its type from the key, while any other type is kept as
    // given. The name test_item is what errors report as their field.
    static CoreSettingItem item(int key, ApiSettingItem::Type type = ApiSettingItem::TYPE_LAST) {
        return CoreSettingItem("test_item", key, R::Nick, type);
    }

    static void setAutoDetection(bool v4, bool v6) {
        settings().setBool(S::AutoDetectIncomingConnection, v4);
        settings().setBool(S::AutoDetectIncomingConnection6, v6);
    }

    // gtest builds a new fixture for each test, so this member is constructed before a test body
    // and destroyed after it. The bodies reach the managers through getInstance().
    vesk::test::ScopedInstances<S, vesk::ConnectivityManager, vesk::ThrottleManager, vesk::ConnectionManager,
                                vesk::SearchManager, vesk::UploadManager>
        instances;
};

TEST_F(CoreSettingItemTest, TheTypeFollowsTheKindOfTheCoreSetting) {
    EXPECT_EQ(item(1).type, ApiSettingItem::TYPE_STRING);
    EXPECT_EQ(item(50).type, ApiSettingItem::TYPE_NUMBER);
    EXPECT_EQ(item(140).type, ApiSettingItem::TYPE_BOOLEAN);
    EXPECT_EQ(item(S::DownloadDirectory, ApiSettingItem::TYPE_DIRECTORY_PATH).type,
              ApiSettingItem::TYPE_DIRECTORY_PATH);

    // Key 238 gives no type. Its value is null, but its default is the number 0.
    const auto untyped = item(238);
    EXPECT_EQ(untyped.type, ApiSettingItem::TYPE_LAST);
    EXPECT_TRUE(untyped.getValue().is_null());
    EXPECT_EQ(untyped.getDefaultValue(), 0);
    EXPECT_EQ(item(S::STR_LAST).type, ApiSettingItem::TYPE_LAST) << "a separator has no kind";
}

TEST_F(CoreSettingItemTest, ValuesAreReadAndWrittenThroughTheStore) {
    auto nick = item(S::Nick);
    nick.setValue("someone");
    EXPECT_EQ(settings().getStr(S::Nick), "someone");
    EXPECT_EQ(nick.getValue(), "someone");
    // Clearing removes the stored value instead of storing the default, so isSet() turns false and
    // reads fall back to the default.
    nick.unset();
    EXPECT_FALSE(settings().isSet(S::Nick));
    EXPECT_EQ(nick.getValue(), settings().getDefault(S::Nick));

    auto slots = item(S::Slots);
    slots.setValue(7);
    EXPECT_EQ(settings().getInt(S::Slots), 7);
    slots.setDefaultValue(9);
    EXPECT_EQ(slots.getDefaultValue(), 9);
    EXPECT_EQ(slots.getValue(), 7) << "a new default leaves a set value alone";

    auto flag = item(S::ShareHidden);
    flag.setValue(true);
    EXPECT_TRUE(settings().getBool(S::ShareHidden));
    EXPECT_EQ(flag.getValue(), true);

    try {
        slots.setValue("7");
        FAIL() << "a text is no number";
    } catch (const JsonException& e) {
        EXPECT_EQ(e.getErrorJson().at("field"), "test_item");
        EXPECT_EQ(e.getErrorJson().at("code"), "invalid");
    }
    EXPECT_EQ(settings().getInt(S::Slots), 7);

    auto untyped = item(238);
    untyped.setValue(5);
    untyped.setDefaultValue(5);
    EXPECT_TRUE(untyped.getValue().is_null());
}

TEST_F(CoreSettingItemTest, LimitsAndOptionalTextsComeFromTheCoreTables) {
    // A text key answers too, with the whole non-negative int range, so a caller need not check
    // the type before asking for limits.
    EXPECT_EQ(item(S::Nick).getMinMax().min, 0);
    EXPECT_EQ(item(S::Nick).getMinMax().max, 2147483647);
    EXPECT_EQ(item(S::IncomingConnections).getMinMax().min, -1);
    EXPECT_EQ(item(S::IncomingConnections).getMinMax().max, 4);
    EXPECT_EQ(item(S::InPort).getMinMax().min, 1);
    EXPECT_TRUE(item(S::Description).isOptional());
    EXPECT_TRUE(item(S::SocksPassword).isOptional());
    EXPECT_FALSE(item(S::Nick).isOptional());
    EXPECT_EQ(item(S::Nick).getHelpText(), "");
    EXPECT_TRUE(item(S::Nick).getObjectFields().empty());
}

TEST_F(CoreSettingItemTest, OptionsComeFromTheStoreTheAdaptersTheMappersAndTheLanguages) {
    // The limits -1 to 4 span six numbers but four modes are offered, so the options can't be
    // derived from the range.
    const auto modes = item(S::IncomingConnections).getEnumOptions();
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(modes[0].id, -1);
    EXPECT_EQ(modes[0].name, R::getString(R::Disabled));

    // The adapters depend on the machine, so the expected list comes from the core at run time.
    // The sizes must match before the loop indexes both lists in step.
    const auto adapters = vesk::CoreUtil::getBindAdapters(false);
    const auto bind = item(S::BindAddress).getEnumOptions();
    ASSERT_EQ(bind.size(), adapters.size());
    EXPECT_EQ(bind[0].id, adapters[0].address);
    for (size_t i = 0; i < bind.size(); ++i) {
        const auto& adapter = adapters[i];
        EXPECT_EQ(bind[i].name, adapter.name.empty() ? adapter.address : adapter.address + " (" + adapter.name + ")");
    }

    const auto mappers = item(S::Mapper).getEnumOptions();
    ASSERT_EQ(mappers.size(), 1u);
    EXPECT_EQ(mappers[0].id, "MiniUPnP");
    EXPECT_EQ(mappers[0].name, "MiniUPnP");

    EXPECT_FALSE(item(S::LanguageFile).getEnumOptions().empty());
    EXPECT_TRUE(item(S::Nick).getEnumOptions().empty());
}

TEST_F(CoreSettingItemTest, AutomaticValuesFollowTheirGroupSwitch) {
    setAutoDetection(false, true);
    // The port counts as automatic with just the IPv6 switch on, whereas each bind address follows
    // the switch of its own protocol.
    EXPECT_TRUE(item(S::InPort).usesAutoValue(false));
    EXPECT_FALSE(item(S::BindAddress).usesAutoValue(false));
    EXPECT_TRUE(item(S::BindAddress6).usesAutoValue(false));
    // Passing true overrides the switches, but only for keys that have an automatic value:
    // BindAddress turns true although its switch is off, and Nick stays false.
    EXPECT_TRUE(item(S::InPort).usesAutoValue(true));
    EXPECT_TRUE(item(S::BindAddress).usesAutoValue(true));
    EXPECT_FALSE(item(S::Nick).usesAutoValue(true));

    settings().setBool(S::ULAutoDetect, false);
    EXPECT_FALSE(item(S::Slots).usesAutoValue(false));
    settings().setBool(S::ULAutoDetect, true);
    EXPECT_TRUE(item(S::Slots).usesAutoValue(false));
}

TEST_F(CoreSettingItemTest, AutomaticValuesAreDetectedOrComputed) {
    // The two speeds differ so that a mixed-up direction can show: download results are computed
    // from 50, upload results from 100.
    settings().setStr(S::UploadSpeed, "100");
    settings().setStr(S::DownloadSpeed, "50");
    const int profile = settings().getInt(S::SettingsProfile);
    EXPECT_EQ(item(S::Slots).getAutoValue(), vesk::CoreUtil::getAutoSlots(false, 100, profile));
    EXPECT_EQ(item(S::DownloadSlots).getAutoValue(), vesk::CoreUtil::getAutoSlots(true, 50, profile));
    EXPECT_EQ(item(S::MaxDownloadSpeed).getAutoValue(), vesk::CoreUtil::getAutoSpeedLimit(true, 50));
    EXPECT_EQ(item(S::MinUploadSpeed).getAutoValue(), vesk::CoreUtil::getAutoSpeedLimit(false, 100));
    EXPECT_EQ(item(S::AutoSlots).getAutoValue(), vesk::CoreUtil::getAutoExtraSlots(100));
    EXPECT_EQ(item(S::MaxMCNUploads).getAutoValue(), vesk::CoreUtil::getAutoConnectionLimit(false, 100, 0, profile));

    setAutoDetection(true, false);
    // The detected address is put into ConnectivityManager, not the store, and the item must
    // return it from there.
    vesk::ConnectivityManager::getInstance()->setText(S::ExternalIp, "203.0.113.7");
    EXPECT_EQ(item(S::ExternalIp).getAutoValue(), "203.0.113.7");
    EXPECT_EQ(item(S::IncomingConnections).getAutoValue(), settings().getInt(S::IncomingConnections));
    EXPECT_EQ(item(S::IPUpdate).getAutoValue(), settings().getBool(S::IPUpdate));

    // Nothing listens yet, so the ports are empty texts.
    EXPECT_EQ(item(S::InPort).getAutoValue(), "");
    EXPECT_EQ(item(S::TLSPort).getAutoValue(), "");
    EXPECT_EQ(item(S::UDPPort).getAutoValue(), "");
    // A key without an automatic value answers with its stored one.
    settings().setStr(S::Nick, "n");
    EXPECT_EQ(item(S::Nick).getAutoValue(), "n");
}

TEST_F(CoreSettingItemTest, TheUploadSlotsShownAreTheOnesTheHubsAreTold) {
    settings().setStr(S::UploadSpeed, "100");
    settings().setInt(S::Slots, 7);
    // Picks the automatic value when the group switch is on and the stored one otherwise. The
    // result is compared with UploadManager, which reaches its number by another path.
    const auto inForce = [] {
        const auto slots = item(S::Slots);
        return slots.usesAutoValue(false) ? slots.getAutoValue() : slots.getValue();
    };

    settings().setBool(S::ULAutoDetect, true);
    EXPECT_EQ(inForce(), 19);
    EXPECT_EQ(vesk::UploadManager::getInstance()->getSlots(), 19);
    // 1024 KiB/s stands for 8 Mbit/s.
    settings().setBool(S::AutoDetectionUseLimited, true);
    // The limit now replaces the configured speed of 100 in the computation: 1024 KiB/s times 8 is
    // 8192 Kibit/s, and the slots fall from 19 to 6.
    settings().setInt(S::MaxUploadSpeedPrimary, 1024);
    EXPECT_EQ(inForce(), 6);
    EXPECT_EQ(vesk::UploadManager::getInstance()->getSlots(), 6);

    settings().setBool(S::ULAutoDetect, false);
    EXPECT_EQ(inForce(), 7);
    EXPECT_EQ(vesk::UploadManager::getInstance()->getSlots(), 7);
    // The limit is still set, but with ULAutoDetect off it plays no part, so the result is 19 and
    // not 6.
    EXPECT_EQ(item(S::Slots).getAutoValue(), 19) << "a forced read computes from the configured speed";
}

} // namespace
} // namespace webserver
