#include <torvane/CoreUtil.h>

#include <gtest/gtest.h>

#include <string>

using vesk::CoreUtil;

TEST(CoreUtilHubAddressTest, SchemesAreMatchedAtTheStartWithoutCase) {
    const struct {
        std::string address;
        bool adc;
        bool secure;
    } cases[] = {
        {"adc://hub.example:1511", true, false},
        {"ADCS://hub.example:1511", true, true},
        {"adcs://", true, true},
        {"NMDCS://hub.example:411", false, true},
        {"dchub://hub.example:411", false, false},
        {"hub.example:411", false, false},
        {"adc:/hub.example", false, false},
        {"", false, false},
        {" adc://hub.example", false, false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(CoreUtil::isAdcHub(tc.address), tc.adc) << tc.address;
        EXPECT_EQ(CoreUtil::isSecureHub(tc.address), tc.secure) << tc.address;
    }
}

TEST(CoreUtilPriorityTest, TextsFallBackToPaused) {
    const struct {
        int priority;
        std::string text;
    } cases[] = {
        {0, "Paused (forced)"}, {1, "Paused"}, {2, "Lowest"}, {3, "Low"}, {4, "Normal"},
        {5, "High"},            {6, "Highest"}, {7, "Paused"}, {-1, "Paused"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(CoreUtil::getPriorityText(tc.priority), tc.text) << tc.priority;
}
