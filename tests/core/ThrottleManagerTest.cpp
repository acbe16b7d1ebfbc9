/*
 * Checks which speed limit applies at a given hour, and how that limit is shared out among running
 * transfers. The first fixture only reads and writes settings. The second sends real bytes over a
 * loopback connection: a test sets a limit, registers uploads or downloads, calls refill() to move
 * the test clock on by a second, and then counts what each read or write was granted. Limits are
 * in KiB per second, and the number of registered transfers divides them.
 */
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <gtest/gtest.h>

#include "support/RunningUploads.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

class ThrottleManagerTest : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ThrottleManager> instances;

    void SetUp() override {
        // Four different values, so that a result shows which setting it was read from.
        settings().setInt(SettingsManager::MaxDownloadSpeedPrimary, 100);
        settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 50);
        settings().setInt(SettingsManager::MaxDownloadSpeedRealTime, 10);
        settings().setInt(SettingsManager::MaxUploadSpeedTime, 5);
    }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static ThrottleManager& throttle() { return *ThrottleManager::getInstance(); }

    // The tests build their windows around the local hour, so the throttle has to see the same
    // hour when it is asked.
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
    // A window that starts and ends in the same hour is empty, not a whole day.
    setWindow(hour, hour);
    EXPECT_EQ(throttle().getDownloadLimit(), 100);
    // A setting that is no speed limit comes back unchanged.
    EXPECT_EQ(ThrottleManager::selectLimitSetting(SettingsManager::Slots), SettingsManager::Slots);
}

TEST_F(ThrottleManagerTest, AlternativeLimitsInsideTheTimeWindow) {
    const int hour = currentHour();
    // A window of the current hour alone, running over midnight when that hour is 23.
    setWindow(hour, (hour + 1) % 24);
    // The throttle reads the real clock, so a change of hour between setting the window and this
    // check would make the expected values wrong.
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
    // setSetting() turns a value one above the maximum into 0, which means no limit, instead of
    // cutting it down to the maximum; the maximum itself is kept.
    throttle().setSetting(SettingsManager::MaxUploadSpeedPrimary, 1048577);
    EXPECT_EQ(settings().getInt(SettingsManager::MaxUploadSpeedPrimary), 0);
    throttle().setSetting(SettingsManager::MaxUploadSpeedPrimary, 1048576);
    EXPECT_EQ(settings().getInt(SettingsManager::MaxUploadSpeedPrimary), 1048576);
}

// Transfers over a loopback connection, with the buckets refilled by a timer on the test clock.
class ThrottledTransferTest : public ::testing::Test {
protected:
    // Declared before the managers, so the clock is there when the timer is created and is
    // destroyed after it.
    test::TestTimerClock clock;
    test::ScopedInstances<SettingsManager, TimerManager, DownloadManager, UploadManager, ThrottleManager> instances;
    test::LoopbackListener server;
    Socket client;
    std::unique_ptr<Socket> peer;
    // Larger than any share the tests expect, so that the tokens and not the buffer bound a
    // transfer.
    std::vector<char> buffer = std::vector<char>(1024 * 1024, 'x');
    std::unique_ptr<test::RunningUploads> running;

    void SetUp() override {
        client.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort(), "");
        ASSERT_TRUE(client.waitForConnect(5000));
        peer = server.accept();
        ASSERT_TRUE(peer);
        TimerManager::getInstance()->start();
        // Lets the timer settle first, so that a later refill() starts from a known state.
        ASSERT_TRUE(clock.waitUntilIdle());
    }

    // Stops the timer while the managers that its ticks reach still exist; the members are
    // destroyed only after this.
    void TearDown() override { TimerManager::getInstance()->shutdown(); }

    static ThrottleManager& throttle() { return *ThrottleManager::getInstance(); }
    static SettingsManager& settings() { return *SettingsManager::getInstance(); }

    // A failed assertion leaves only this helper, and the calling test goes on.
    void refill() { ASSERT_TRUE(clock.advanceAndWait(std::chrono::seconds(1))); }

    void runUploads(int count) { running = std::make_unique<test::RunningUploads>(count); }

    // Bytes written; 0 when the bucket was empty.
    size_t write(size_t length) {
        size_t shortened = length;
        // The length goes in as the wish and comes back as the share granted, which has to equal
        // the number of bytes sent.
        const int result = throttle().throttledWrite(client, buffer.data(), shortened);
        if (result == 0)
            return 0;
        EXPECT_EQ(result, static_cast<int>(shortened));
        return shortened;
    }

    // Under each limit, with an upload and a download running, a write and a one-byte read go
    // through at once instead of waiting for tokens.
    void expectNoStallUnder(std::initializer_list<int> limits) {
        runUploads(1);
        test::TestDownload download(HintedUser(), "1");
        DownloadManager::getInstance()->addDownload(download.get());
        for (const int limit : limits) {
            // Both limits have to be in place before the refill, since tokens are granted at the
            // tick from the limit in force then.
            settings().setInt(SettingsManager::MaxUploadSpeedPrimary, limit);
            settings().setInt(SettingsManager::MaxDownloadSpeedPrimary, limit);
            refill();
            EXPECT_EQ(write(4096), 4096u) << limit;
            test::sendAll(*peer, "z");
            // The byte has to arrive first, or a read without data could be mistaken for a stall.
            ASSERT_TRUE(client.wait(5000, true, false).first);
            EXPECT_EQ(throttle().throttledRead(client, buffer.data(), buffer.size()), 1) << limit;
        }
        // Collects what the writes of all rounds sent, 3 * 4096 = 12288 bytes for three limits,
        // and so shows that none was lost.
        EXPECT_EQ(test::receive(*peer, limits.size() * 4096).size(), limits.size() * 4096u);
        DownloadManager::getInstance()->removeDownload(download.get());
    }
};

TEST_F(ThrottledTransferTest, EachUploadTakesItsShareOfTheLimitPerCall) {
    settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 100);
    runUploads(4);
    refill();
    // 100 KiB are 102400 bytes, and a quarter of that is 25600. The share is worked out from the
    // limit and not from what is left, so later calls get the same amount until the bucket runs
    // low.
    EXPECT_EQ(write(buffer.size()), 25600u);
    EXPECT_EQ(write(1000), 1000u) << "a short write is not lengthened";
    EXPECT_EQ(write(buffer.size()), 25600u);
    EXPECT_EQ(write(buffer.size()), 25600u);
    // 24600 bytes, less than a full share.
    EXPECT_EQ(write(buffer.size()), 102400u - 3 * 25600 - 1000) << "the last tokens of the second";

    EXPECT_EQ(write(buffer.size()), 0u) << "empty bucket: try again";

    // Tokens left over are dropped at the refill, not added.
    refill();
    EXPECT_EQ(write(buffer.size()), 25600u);
    refill();
    size_t total = 0;
    for (size_t written; (written = write(buffer.size())) > 0;)
        total += written;
    // The write before the refill left 76800 tokens. Had they been kept, this second would have
    // granted 179200.
    EXPECT_EQ(total, 102400u);
}

TEST_F(ThrottledTransferTest, BytesSentStraightFromAFileTakeTheSameShare) {
    test::TempDirectory directory;
    std::string content(256 * 1024, '\0');
    // A period of 251 does not divide the 25600-byte share, so a chunk sent twice or out of order
    // would show up in the comparison at the end.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    directory.write("source.bin", content);
    File file(directory.file("source.bin"), File::READ, 0);
    size_t probe = content.size();
    const int descriptor = file.directDescriptor(probe);
    settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 100);
    runUploads(4);
    refill();

    size_t length = content.size();
    // The length is both request and answer here too, so it has to be set again before each call.
    EXPECT_EQ(throttle().throttledWriteFromFile(client, descriptor, length), 25600);
    EXPECT_EQ(length, 25600u);
    size_t total = length;
    // No offset is passed: each call goes on where the last one stopped in the file. The file is
    // larger than one second's tokens, so the loop ends on an empty bucket and not at the end of
    // the file.
    for (;;) {
        length = content.size();
        const int result = throttle().throttledWriteFromFile(client, descriptor, length);
        if (result == 0)
            break;
        total += static_cast<size_t>(result);
    }
    EXPECT_EQ(length, 0u) << "empty bucket: nothing asked of the socket";
    EXPECT_EQ(total, 102400u);
    EXPECT_EQ(test::receive(*peer, total), content.substr(0, total));
}

TEST_F(ThrottledTransferTest, NoLimitOrNoRunningTransferIsNotThrottled) {
    settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 100);
    // This test never refills, so a throttled write would find no tokens and return 0.
    EXPECT_EQ(write(4096), 4096u) << "no upload running";

    settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 0);
    runUploads(2);
    EXPECT_EQ(write(4096), 4096u) << "no limit";
}

// A settings file may hold a negative limit; no refill ever grants tokens for one.
TEST_F(ThrottledTransferTest, NegativeLimitsMeanNoLimit) {
    // The smallest int is included because it has no positive counterpart, so code that negates a
    // limit would overflow.
    expectNoStallUnder({-1, -100, std::numeric_limits<int>::min()});
}

// Limits the settings accept whose bytes per second pass what an int holds: still no stall.
TEST_F(ThrottledTransferTest, LimitsOfTwoGibibytesAndMoreStillGrantTokens) {
    // 2097152 KiB are 2^31 bytes, one more than an int holds, and 4194304 KiB are 2^32, which
    // would wrap to 0 in 32 bits. They are set directly, because setSetting() would turn them into
    // 0.
    expectNoStallUnder({2097152, 4194304, std::numeric_limits<int>::max()});
}

// More transfers than bytes in the limit: each still gets a byte per call, not a read or write of
// nothing (a read of nothing looks like a closed connection).
TEST_F(ThrottledTransferTest, ALowLimitSharedByMoreTransfersThanItsBytesStillGrantsEachAByte) {
    // One more than the 1024 bytes of a 1 KiB limit, so that the whole-number division 1024 / 1025
    // gives 0 and the minimum of one byte has to step in.
    constexpr int transfers = 1025;
    settings().setInt(SettingsManager::MaxUploadSpeedPrimary, 1);
    settings().setInt(SettingsManager::MaxDownloadSpeedPrimary, 1);
    runUploads(transfers);
    std::vector<std::unique_ptr<test::TestDownload>> downloads;
    for (int i = 0; i < transfers; ++i) {
        downloads.push_back(std::make_unique<test::TestDownload>(HintedUser(), std::to_string(i)));
        DownloadManager::getInstance()->addDownload(downloads.back()->get());
    }
    refill();

    EXPECT_EQ(write(4096), 1u);
    EXPECT_EQ(test::receive(*peer, 1), "x");
    test::sendAll(*peer, "yz");
    ASSERT_TRUE(client.wait(5000, true, false).first);
    // Two bytes are waiting and one is read, so the share is what bounds the read.
    EXPECT_EQ(throttle().throttledRead(client, buffer.data(), buffer.size()), 1);
    for (const auto& download : downloads)
        DownloadManager::getInstance()->removeDownload(download->get());
}

TEST_F(ThrottledTransferTest, ReadsWaitForTokensAndTakeTheirShare) {
    settings().setInt(SettingsManager::MaxDownloadSpeedPrimary, 10);
    test::TestDownload first(HintedUser(), "1");
    test::TestDownload second(HintedUser(), "2");
    DownloadManager::getInstance()->addDownload(first.get());
    DownloadManager::getInstance()->addDownload(second.get());
    // More than the tokens of one second, so that the reads below are never short for lack of
    // data.
    test::sendAll(*peer, std::string(64 * 1024, 'y'));
    ASSERT_TRUE(client.wait(5000, true, false).first);

    // An empty bucket gives -1 and not 0, which a caller would take for a closed connection.
    EXPECT_EQ(throttle().throttledRead(client, buffer.data(), buffer.size()), -1) << "nothing granted yet";
    refill();
    // 10 KiB shared by two downloads are 5120 bytes each. After this and the read of 100, 10240 -
    // 5120 - 100 = 5020 tokens are left for the third; the fourth finds none, though data is still
    // waiting.
    EXPECT_EQ(throttle().throttledRead(client, buffer.data(), buffer.size()), 5120);
    EXPECT_EQ(throttle().throttledRead(client, buffer.data(), 100), 100);
    EXPECT_EQ(throttle().throttledRead(client, buffer.data(), buffer.size()), 5020);
    EXPECT_EQ(throttle().throttledRead(client, buffer.data(), buffer.size()), -1);
    // Unregistered before the downloads go out of scope, so the manager is not left with dead
    // ones.
    DownloadManager::getInstance()->removeDownload(first.get());
    DownloadManager::getInstance()->removeDownload(second.get());
}

} // namespace
} // namespace vesk
