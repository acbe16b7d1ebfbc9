#include <torvane/ConnectivityManager.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

namespace vesk {
namespace {

class ConnectivityManagerTest : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static ConnectivityManager& connectivity() { return *ConnectivityManager::getInstance(); }

    static void setAutoDetection(bool ipv4, bool ipv6) {
        settings().setBool(SettingsManager::AutoDetectIncomingConnection, ipv4);
        settings().setBool(SettingsManager::AutoDetectIncomingConnection6, ipv6);
    }
};

TEST_F(ConnectivityManagerTest, WithoutDetectionTextsGoToTheSettings) {
    setAutoDetection(false, false);
    connectivity().setText(SettingsManager::ExternalIp, "203.0.113.1");
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "203.0.113.1");
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "203.0.113.1");
}

TEST_F(ConnectivityManagerTest, DetectedValuesWinOnlyWhileDetectionIsOn) {
    setAutoDetection(false, true);
    settings().setStr(SettingsManager::ExternalIp, "198.51.100.1");
    connectivity().setText(SettingsManager::ExternalIp, "203.0.113.1");
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "198.51.100.1");
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "203.0.113.1");

    // Settings the detection never chose are read from the store.
    settings().setStr(SettingsManager::BindAddress, "192.0.2.5");
    EXPECT_EQ(connectivity().getStr(SettingsManager::BindAddress), "192.0.2.5");
    EXPECT_EQ(connectivity().getInt(SettingsManager::InPort), settings().getInt(SettingsManager::InPort));
    EXPECT_EQ(connectivity().getBool(SettingsManager::NoIpOverride), settings().getBool(SettingsManager::NoIpOverride));

    setAutoDetection(false, false);
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "198.51.100.1");
}

} // namespace
} // namespace vesk
