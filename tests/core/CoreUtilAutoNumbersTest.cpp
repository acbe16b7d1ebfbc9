#include <torvane/ConnectivityManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/SettingsManager.h>
#include <torvane/ThrottleManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <limits>

namespace vesk {
namespace {

constexpr bool upload = false;
constexpr bool download = true;
constexpr int normalProfile = 0;
constexpr int rarProfile = 1;
constexpr int lanProfile = 2;

class CoreUtilAutoNumbers : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ThrottleManager> instances;

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
};

TEST_F(CoreUtilAutoNumbers, SlotsByConnectionSpeed) {
    struct Case {
        double speed;
        int upload;
        int download;
        int rarUpload;
        int rarDownload;
    };
    const Case cases[] = {
        { 0.5, 2, 6, 1, 1 },
        { 1, 2, 6, 1, 1 },
        { 1.5, 3, 15, 2, 2 },
        { 2.5, 3, 15, 2, 2 },
        { 3, 4, 15, 2, 3 },
        { 4, 4, 15, 2, 3 },
        { 5, 5, 20, 3, 3 },
        { 6, 5, 20, 3, 3 },
        { 8, 6, 20, 3, 5 },
        { 9.99, 6, 20, 3, 5 },
        { 10, 8, 30, 4, 7 },
        { 20, 8, 30, 4, 7 },
        { 30, 8, 30, 5, 8 },
        { 50, 8, 30, 5, 8 },
        { 75, 12, 40, 7, 11 },
        { 99.9, 12, 40, 9, 13 },
        { 100, 19, 50, 8, 14 },
        { 1000, 55, 140, 26, 86 },
        { std::numeric_limits<double>::quiet_NaN(), 3, 3, 3, 3 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoreUtil::getAutoSlots(upload, c.speed, normalProfile), c.upload) << c.speed;
        EXPECT_EQ(CoreUtil::getAutoSlots(download, c.speed, normalProfile), c.download) << c.speed;
        EXPECT_EQ(CoreUtil::getAutoSlots(upload, c.speed, rarProfile), c.rarUpload) << c.speed;
        EXPECT_EQ(CoreUtil::getAutoSlots(download, c.speed, rarProfile), c.rarDownload) << c.speed;
        EXPECT_EQ(CoreUtil::getAutoSlots(upload, c.speed, lanProfile), c.upload) << c.speed;
    }
}

TEST_F(CoreUtilAutoNumbers, HugeSpeedsDoNotOverflow) {
    EXPECT_EQ(CoreUtil::getAutoSlots(download, 1e300, normalProfile), std::numeric_limits<int>::max());
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(upload, 1e300), std::numeric_limits<int>::max());
}

TEST_F(CoreUtilAutoNumbers, ManualSlotsUnlessASpeedIsGiven) {
    settings().setBool(SettingsManager::ULAutoDetect, false);
    settings().setBool(SettingsManager::DLAutoDetect, false);
    settings().setInt(SettingsManager::Slots, 7);
    settings().setInt(SettingsManager::DownloadSlots, 9);
    EXPECT_EQ(CoreUtil::getAutoSlots(upload, 0, normalProfile), 7);
    EXPECT_EQ(CoreUtil::getAutoSlots(download, 0, normalProfile), 9);
    EXPECT_EQ(CoreUtil::getAutoSlots(upload, 100, normalProfile), 19);
}

TEST_F(CoreUtilAutoNumbers, ConfiguredSpeedOrTheLimitInForce) {
    settings().setStr(SettingsManager::UploadSpeed, "10");
    settings().setStr(SettingsManager::DownloadSpeed, "100");
    EXPECT_EQ(CoreUtil::getAutoSlots(upload, 0, normalProfile), 8);
    EXPECT_EQ(CoreUtil::getAutoSlots(download, 0, normalProfile), 50);

    // 1024 KiB/s stands for 8 Mbit/s.
    settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 1024);
    EXPECT_EQ(CoreUtil::getAutoSlots(upload, 0, normalProfile), 6);
    settings().setBool(SettingsManager::AutoDetectionUseLimited, false);
    EXPECT_EQ(CoreUtil::getAutoSlots(upload, 0, normalProfile), 8);
}

TEST_F(CoreUtilAutoNumbers, ConnectionsPerUser) {
    struct Case {
        double speed;
        int connections;
    };
    const Case cases[] = {
        { 9.9, 1 }, { 10, 2 }, { 10.5, 3 }, { 25, 3 }, { 26, 4 }, { 50, 4 },
        { 75, 6 }, { 100, 9 }, { 101, 15 }, { 0.1, 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoreUtil::getAutoConnectionLimit(download, c.speed, 100, normalProfile), c.connections) << c.speed;

    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(upload, 75, 3, normalProfile), 3);
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(upload, 1000, 100, lanProfile), 1);

    // With no slots given, the slots come from the configured speed: 6 download slots at 0.1 Mbit/s.
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(download, 75, 0, normalProfile), 6);
    settings().setBool(SettingsManager::DLAutoDetect, false);
    settings().setInt(SettingsManager::DownloadSlots, 4);
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(download, 75, 0, normalProfile), 4);

    settings().setBool(SettingsManager::MCNAutoDetect, false);
    settings().setInt(SettingsManager::MaxMCNDownloads, 5);
    settings().setInt(SettingsManager::MaxMCNUploads, 2);
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(download, 0, 0, normalProfile), 5);
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(upload, 0, 0, lanProfile), 2);
}

// No download slot limit must not become no limit on the connections to each user as well.
TEST_F(CoreUtilAutoNumbers, UnlimitedDownloadSlotsLeaveConnectionsByTheSpeed) {
    settings().setBool(SettingsManager::DLAutoDetect, false);
    settings().setInt(SettingsManager::DownloadSlots, 0);
    settings().setStr(SettingsManager::DownloadSpeed, "75");
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(download, 0, 0, normalProfile), 6);
    EXPECT_EQ(CoreUtil::getAutoConnectionLimit(download, 0.1, 0, normalProfile), 1);
}

TEST_F(CoreUtilAutoNumbers, SpeedLimits) {
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(download, 10), 1050);
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(upload, 10), 600);
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(upload, 0.1), 6);

    settings().setStr(SettingsManager::DownloadSpeed, "2");
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(download, 0), 210);

    settings().setBool(SettingsManager::DLAutoDetect, false);
    settings().setInt(SettingsManager::MaxDownloadSpeed, 333);
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(download, 0), 333);
    settings().setBool(SettingsManager::ULAutoDetect, false);
    settings().setInt(SettingsManager::MinUploadSpeed, 44);
    EXPECT_EQ(CoreUtil::getAutoSpeedLimit(upload, 0), 44);
}

TEST_F(CoreUtilAutoNumbers, ExtraSlots) {
    struct Case {
        double speed;
        int slots;
    };
    const Case cases[] = {
        { 0.5, 1 }, { 1, 2 }, { 5, 2 }, { 5.5, 3 }, { 20, 3 }, { 20.5, 4 },
        { 99.9, 4 }, { 100, 6 }, { 100.1, 10 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoreUtil::getAutoExtraSlots(c.speed), c.slots) << c.speed;

    settings().setStr(SettingsManager::UploadSpeed, "8");
    EXPECT_EQ(CoreUtil::getAutoExtraSlots(0), 3);
    settings().setBool(SettingsManager::ULAutoDetect, false);
    settings().setInt(SettingsManager::AutoSlots, 11);
    EXPECT_EQ(CoreUtil::getAutoExtraSlots(0), 11);
}

} // namespace
} // namespace vesk
