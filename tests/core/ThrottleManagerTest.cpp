#include <torvane/SettingsManager.h>
#include <torvane/ThrottleManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <ctime>

namespace vesk {
namespace {

class ThrottleManagerTest : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ThrottleManager> instances;

    void SetUp() override {
        settings().setInt(SettingsManager::MaxDownloadSpeedPrimary, 100);
        settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 50);
        settings().setInt(SettingsManager::MaxDownloadSpeedRealTime, 10);
        settings().setInt(SettingsManager::MaxUploadSpeedTime, 5);
    }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static ThrottleManager& throttle() { return *ThrottleManager::getInstance(); }

    static int currentHour() {
        const time_t now = std::time(nullptr);
        tm local {};
        localtime_r(&now, &local);
        return local.tm_hour;
    }

    static void setWindow(int start, int end) {
        settings().setBool(SettingsManager::TimeDependentThrottle, true);
        settings().setInt(SettingsManager::BandwidthLimitStart, start);
        settings().setInt(SettingsManager::BandwidthLimitEnd, end);
    }
};

TEST_F(ThrottleManagerTest, PrimaryLimitsOutsideTheTimeWindow) {
    EXPECT_EQ(throttle().getDownloadLimit(), 100);
    EXPECT_EQ(throttle().getUploadLimit(), 50);

    const int hour = currentHour();
    setWindow(hour, hour);
    EXPECT_EQ(throttle().getDownloadLimit(), 100);
    EXPECT_EQ(ThrottleManager::selectLimitSetting(SettingsManager::Slots), SettingsManager::Slots);
}

TEST_F(ThrottleManagerTest, AlternativeLimitsInsideTheTimeWindow) {
    const int hour = currentHour();
    // A window of the current hour alone, running over midnight when that hour is 23.
    setWindow(hour, (hour + 1) % 24);
    if (currentHour() != hour)
        GTEST_SKIP() << "the hour changed during the test";
    EXPECT_EQ(throttle().getDownloadLimit(), 10);
    EXPECT_EQ(throttle().getUploadLimit(), 5);

    // Every hour but the current one.
    setWindow((hour + 1) % 24, hour);
    if (currentHour() != hour)
        GTEST_SKIP() << "the hour changed during the test";
    EXPECT_EQ(throttle().getDownloadLimit(), 100);
}

TEST_F(ThrottleManagerTest, LimitsAboveTheMaximumMeanNoLimit) {
    throttle().setSetting(SettingsManager::MaxUploadSpeedPrimary, 1048577);
    EXPECT_EQ(settings().getInt(SettingsManager::MaxUploadSpeedPrimary), 0);
    throttle().setSetting(SettingsManager::MaxUploadSpeedPrimary, 1048576);
    EXPECT_EQ(settings().getInt(SettingsManager::MaxUploadSpeedPrimary), 1048576);
}

} // namespace
} // namespace vesk
