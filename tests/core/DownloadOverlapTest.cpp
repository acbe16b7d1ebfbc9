#include <torvane/Bundle.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/ScopedInstances.h"
#include "support/ShareDiskEnvironment.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"
#include "support/TestUserConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;
constexpr int64_t FILE_SIZE = 64 * BLOCK;

// Reads on a thread of its own, as another thread of the daemon does, from before the work of the
// test's thread until after it; counts what it read that was not what it must be.
class ConcurrentReader {
public:
    explicit ConcurrentReader(std::function<bool()> readIsSound)
        : thread([this, read = std::move(readIsSound)] {
              while (!stop) {
                  if (!read())
                      ++unsound;
                  ++reads;
              }
          }) {
        waitForReadsBeyond(0);
    }
    ~ConcurrentReader() { finish(); }
    ConcurrentReader(const ConcurrentReader&) = delete;
    ConcurrentReader& operator=(const ConcurrentReader&) = delete;

    // Once the test's work is done: the reader read at least once more, then stops.
    int finish() {
        if (thread.joinable()) {
            waitForReadsBeyond(reads);
            stop = true;
            thread.join();
        }
        return unsound;
    }

private:
    void waitForReadsBeyond(int count) const {
        while (reads <= count)
            std::this_thread::yield();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> unsound{0};
    std::thread thread;
};

// A slow download of a whole file and a fast user who overlaps its rest, the file's tree stored.
class DownloadOverlapTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.settings().setBool(S::DLAutoDetect, false);
        env.settings().setBool(S::AutoSearch, false);
        // One range per file: a second download can only overlap the first.
        env.settings().setBool(S::MultiChunk, false);
        env.settings().setBool(S::OverlapSlowUser, true);
        queue().loadQueue(env.startupLoader());
        alice = hub.join("alice");
        bob = hub.join("bob");
    }

    QueueManager& queue() { return *QueueManager::getInstance(); }
    DownloadManager& transfersOf() { return *DownloadManager::getInstance(); }

    // Alice's download of the whole file, running for five seconds at a tenth of a block a second.
    Download* startSlowDownload() {
        auto* slow = downloads.take(alice, "1");
        if (!slow)
            return nullptr;
        transfersOf().addDownload(slow);
        // A start of 0 means "not started yet".
        slow->setStart(TimerManager::getTick() + 1);
        test::setProgress(*slow, clock, 2 * BLOCK, BLOCK / 10);
        clock.advance(5s);
        return slow;
    }

    Download* takeFastDownload(UserConnection& connection) {
        std::string error;
        std::string newUrl;
        return queue().getDownload(connection, {}, {hubUrl}, error, newUrl, SLOT_ANY);
    }

    void handBack(Download* download) {
        transfersOf().removeDownload(download);
        queue().putDownload(download, false, false, false);
    }

    test::TestTimerClock clock;
    test::ShareDiskEnvironment env;
    test::ScopedInstances<DownloadManager, UploadManager, DirectoryListingManager> transfers;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.path("Downloads/"), hubUrl, true};
    OnlineUserPtr alice;
    OnlineUserPtr bob;
};

// The queue marks the owner's segment while the owner's socket thread reads it, and the overlapping
// download takes the segment over on its socket thread while the queue reads it.
TEST_F(DownloadOverlapTest, MarkingAndTakingOverASegmentRaceNoReadOfIt) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, FILE_SIZE, {alice, bob}).front();
    ASSERT_TRUE(file);
    auto* slow = startSlowDownload();
    ASSERT_TRUE(slow);
    ASSERT_EQ(Segment(0, FILE_SIZE), slow->getSegment());
    ASSERT_EQ(620, slow->getSecondsLeft());

    auto fastConnection = test::makeUserConnection(downloads.onHub(bob), "2");
    fastConnection->setSpeed(100 * BLOCK);
    Download* fast = nullptr;
    {
        ConcurrentReader ownerSocket([slow] { return slow->getSegment() == Segment(0, FILE_SIZE); });
        fast = takeFastDownload(*fastConnection);
        EXPECT_EQ(0, ownerSocket.finish());
    }
    ASSERT_TRUE(fast);
    EXPECT_EQ(Segment(2 * BLOCK, 62 * BLOCK), fast->getSegment());
    EXPECT_TRUE(fast->getSegment().getOverlapped());
    EXPECT_TRUE(fast->isSet(Download::FLAG_OVERLAP));
    EXPECT_TRUE(slow->getSegment().getOverlapped());

    transfersOf().addDownload(fast);
    {
        const Segment expected[] = {Segment(0, FILE_SIZE), Segment(2 * BLOCK, 62 * BLOCK)};
        ConcurrentReader queueSide([&] {
            return queue().readLocked([&] {
                const auto& running = file->getDownloads();
                return running.size() == 2 && running[0]->getSegment() == expected[0] &&
                       running[1]->getSegment() == expected[1];
            });
        });
        EXPECT_NO_THROW(fast->open(62 * BLOCK, false, false));
        EXPECT_EQ(0, queueSide.finish());
    }
    EXPECT_TRUE(fast->getOutput());
    EXPECT_FALSE(fast->getSegment().getOverlapped());
    EXPECT_TRUE(slow->getSegment().getOverlapped());

    handBack(fast);
    handBack(slow);
    EXPECT_TRUE(queue().readLocked([&] { return file->getDownloads().empty(); }));
}

} // namespace
} // namespace vesk
