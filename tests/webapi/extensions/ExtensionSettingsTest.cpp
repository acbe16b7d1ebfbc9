/*
 * Exercises an extension's setting definitions and values in memory, with a null first argument
 * and a small metadata object. The fixture registers a listener in SetUp, and each test then calls
 * the extension directly and compares what it stores with what it announced. Tests that need
 * definitions call define() first, which itself counts as one state update, so the expected counts
 * start from there.
 */
#include "extensions/Extension.h"

#include "settings/SettingSchema.h"

#include <gtest/gtest.h>

namespace webserver {
namespace {

using nlohmann::json;

class StateCounter : public ExtensionListener {
public:
    void on(StateUpdated, const Extension*) noexcept override { ++states; }
    // Keeps the values exactly as announced, which may differ from those stored: an unknown key
    // appears here but not in getSettingValues().
    void on(SettingsUpdated, const Extension*, const Extension::SettingValueMap& values) noexcept override {
        posted.push_back(values);
    }
    int states = 0;
    std::vector<Extension::SettingValueMap> posted;
};

class ExtensionSettingsTest : public ::testing::Test {
protected:
    Extension extension{nullptr, json{{"name", "x"}, {"description", ""}, {"main", "i"}, {"version", "1"}, {"author", ""},
                                      {"torvane", {{"apiVersion", 1}}}}};
    StateCounter counter;

    void SetUp() override { extension.addListener(&counter); }
    // Left out of SetUp because one test needs an extension without definitions. The swap hands
    // back the extension's former definitions, which are none here, so the vector must come back
    // empty.
    void define() {
        auto definitions = SettingSchema::parseDefinitions(json::array(
            {{{"key", "count"}, {"title", "Count"}, {"type", "number"}, {"default_value", 3}},
             {{"key", "label"}, {"title", "Label"}, {"type", "string"}, {"default_value", "a"}}}));
        extension.swapSettingDefinitions(definitions);
        EXPECT_TRUE(definitions.empty());
    }
};

TEST_F(ExtensionSettingsTest, AFreshExtensionHasNone) {
    EXPECT_FALSE(extension.hasSettings());
    EXPECT_TRUE(extension.getSettings().empty());
    EXPECT_TRUE(extension.getSettingValues().empty());
    EXPECT_FALSE(extension.getSetting("count"));
}

TEST_F(ExtensionSettingsTest, ValuesDefaultsAndUnknownKeys) {
    define();
    EXPECT_EQ(counter.states, 1);
    EXPECT_TRUE(extension.hasSettings());
    EXPECT_EQ(extension.getSettingValues(), (Extension::SettingValueMap{{"count", 3}, {"label", "a"}}));

    // Only "count" has a definition, so "unknown" is dropped from the stored values, while "label"
    // keeps its default "a".
    extension.setSettingValues({{"count", 5}, {"unknown", true}}, {});
    EXPECT_EQ(extension.getSettingValues(), (Extension::SettingValueMap{{"count", 5}, {"label", "a"}}));
    ASSERT_EQ(counter.posted.size(), 1u);
    EXPECT_EQ(counter.posted[0], (Extension::SettingValueMap{{"count", 5}, {"unknown", true}}));

    // A value equal to the default leaves the item unset.
    extension.setSettingValues({{"count", 3}}, {});
    const auto count = extension.getSetting("count");
    ASSERT_TRUE(count);
    EXPECT_TRUE(count->getValue() == json(3));
    // Keys are matched with regard to case.
    EXPECT_FALSE(extension.getSetting("Count"));
}

TEST_F(ExtensionSettingsTest, AClearRemovesEverythingAndAnnouncesOnce) {
    define();
    const auto copy = extension.getSetting("label");
    extension.resetSettings();
    EXPECT_EQ(counter.states, 2);
    EXPECT_FALSE(extension.hasSettings());
    EXPECT_TRUE(extension.getSettingValues().empty());
    // The copy handed out earlier outlives the clear.
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "label");
    // Clearing settings that are already gone still announces: one update from define() and two
    // from the clears make 3.
    extension.resetSettings();
    EXPECT_EQ(counter.states, 3);
}

} // namespace
} // namespace webserver
