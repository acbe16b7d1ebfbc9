/*
 * Checks how a TrackableDownloadItem derives one state and one status text from the downloads
 * queued for it. The single-threaded tests call the queue and transfer callbacks by hand and read
 * the outcome through expectStatus, while CountingItem counts the change notices. The last test
 * uses a queue, DownloadManager and several threads instead, to check that the item keeps
 * listening when a new download arrives while the old one is being removed.
 */
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/TrackableDownloadItem.h>

#include "support/Eventually.h"
#include "support/HeldDownloadDelivery.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk {
namespace {

class CountingItem : public TrackableDownloadItem {
public:
    explicit CountingItem(bool downloaded) : TrackableDownloadItem(downloaded) {}
    int changes = 0;

protected:
    void onStateChanged() override { ++changes; }
};

// The state can be read in two ways, and both must agree.
void expectStatus(const TrackableDownloadItem& item, TrackableDownloadItem::DownloadState state,
                  const std::string& text) {
    const auto status = item.getStatusInfo();
    EXPECT_EQ(state, status.state);
    EXPECT_EQ(text, status.str);
    EXPECT_EQ(state, item.getDownloadState());
}

TEST(TrackableDownloadItemTest, StartsDownloadedOrPending) {
    CountingItem downloaded(true);
    expectStatus(downloaded, TrackableDownloadItem::STATE_DOWNLOADED, "Downloaded");
    EXPECT_TRUE(downloaded.hasCompletedDownloads());
    EXPECT_TRUE(downloaded.isDownloaded());

    CountingItem pending(false);
    expectStatus(pending, TrackableDownloadItem::STATE_DOWNLOAD_PENDING, "Download pending");
    EXPECT_FALSE(pending.hasCompletedDownloads());
    EXPECT_EQ(0, pending.getLastTimeFinished());
}

TEST(TrackableDownloadItemTest, SamePathTwiceKeepsTheFirstEntry) {
    CountingItem item(false);
    item.onAddedQueue("/t/a", 3);
    item.onAddedQueue("/t/a", 99);
    // The second add still counts as a change, though the entry and its size stay: with 99 the
    // text below would show 1.0%.
    EXPECT_EQ(2, item.changes);
    EXPECT_EQ(std::vector<std::string>{"/t/a"}, item.getDownloads());

    item.onDownloadStarting("/t/a");
    item.onProgress("/t/a", 1);
    // The first size stays: 1 of 3 bytes.
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADING, "Running (33.3%)");
}

TEST(TrackableDownloadItemTest, RunningTexts) {
    CountingItem item(false);
    // With a size of -1 there is nothing to work out a percentage from, so the text has none.
    item.onAddedQueue("/t/list", -1);
    item.onDownloadStarting("/t/list");
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADING, "Downloading");

    CountingItem sized(false);
    sized.onAddedQueue("/t/b", 0);
    sized.onDownloadStarting("/t/b");
    expectStatus(sized, TrackableDownloadItem::STATE_DOWNLOADING, "Download starting...");
    // Even a position of 0 ends the starting text, and 0 of 0 bytes shows 0.0% rather than
    // dividing by zero.
    sized.onProgress("/t/b", 0);
    expectStatus(sized, TrackableDownloadItem::STATE_DOWNLOADING, "Running (0.0%)");

    // With two running entries the one that sorts first speaks.
    sized.onAddedQueue("/t/a", 4);
    sized.onDownloadStarting("/t/a");
    // 1 of 4 bytes of /t/a; /t/b would still show 0.0%.
    sized.onProgress("/t/a", 1);
    expectStatus(sized, TrackableDownloadItem::STATE_DOWNLOADING, "Running (25.0%)");
}

TEST(TrackableDownloadItemTest, FailureLastsUntilTheNextStart) {
    CountingItem item(false);
    item.onAddedQueue("/t/a", 10);
    item.onAddedQueue("/t/b", 10);
    item.onDownloadStarting("/t/a");
    item.onDownloadFailed("/t/a", "Connection timeout");
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOAD_FAILED, "Connection timeout");
    EXPECT_TRUE(item.hasDownloads());
    EXPECT_FALSE(item.isDownloaded());

    // Removal does not clear it either.
    item.onRemovedQueue("/t/a", false);
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOAD_FAILED, "Connection timeout");

    // Starting another entry clears the error too, not just a new start of the failed one. /t/b
    // has no progress yet and so shows the starting text.
    item.onDownloadStarting("/t/b");
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADING, "Download starting...");
}

TEST(TrackableDownloadItemTest, UnknownPathsChangeNothing) {
    CountingItem item(false);
    item.onAddedQueue("/t/a", 10);
    const int before = item.changes;
    item.onProgress("/t/other", 5);
    item.onDownloadStarting("/t/other");
    item.onDownloadFailed("/t/other", "failed");
    EXPECT_EQ(before, item.changes);
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOAD_PENDING, "Download pending");

    // A finished removal of an unknown path still counts as a finish.
    item.onRemovedQueue("/t/other", true);
    EXPECT_EQ(before + 1, item.changes);
    EXPECT_TRUE(item.hasCompletedDownloads());
    // Still queued: pending, not downloaded.
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOAD_PENDING, "Download pending");
    // This removal is unfinished, but the queue is now empty and a finish was counted before, so
    // the item ends as downloaded.
    item.onRemovedQueue("/t/a", false);
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADED, "Downloaded");
}

TEST(TrackableDownloadItemTest, ClearLastErrorReportsOnlyAChange) {
    CountingItem item(false);
    item.clearLastError();
    EXPECT_EQ(0, item.changes);
    item.onAddedQueue("/t/a", 10);
    // A failure is accepted for a queued entry that has not started.
    item.onDownloadFailed("/t/a", "gone");
    const int before = item.changes;
    item.clearLastError();
    EXPECT_EQ(before + 1, item.changes);
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOAD_PENDING, "Download pending");
}

// The last download leaving on one thread while another is queued on a second: the removal waits for
// a delivery under way, and the item must still hear of the new download once it is over.
TEST(TrackableDownloadItemTest, ADownloadQueuedWhileTheLastOneLeavesIsStillFollowed) {
    const std::string hubUrl = "adc://hub.example:1511";
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver driver{env.config.path() + "dl/", hubUrl};
    const auto alice = hub.join("alice");
    env.queue().addList({driver.onHub(alice), nullptr, "/"}, 0, nullptr);
    auto* download = driver.take(alice, "1");
    ASSERT_TRUE(download);

    // Does nothing on a change, because the calls come from several threads and a plain counter as
    // in CountingItem would be a data race.
    struct Item : TrackableDownloadItem {
        Item() : TrackableDownloadItem(false) {}
        void onStateChanged() override {}
    } item;
    // The test does not add the item to DownloadManager itself: having a queued download makes it
    // listen, and losing the last one makes it stop.
    item.onAddedQueue("/t/old", -1);
    auto* transfers = DownloadManager::getInstance();
    test::HeldDownloadDelivery held;
    transfers->addListener(&held);
    std::thread delivering([&] { transfers->fire(DownloadManagerListener::Starting(), download); });
    // The removal must start while the held listener keeps this delivery open, so wait until the
    // delivery has got there.
    held.entered.get_future().wait();
    std::thread leaving([&item] { item.onRemovedQueue("/t/old", true); });
    // The entry is gone but the removal is still waiting for the delivery; the new download is
    // added in exactly that gap.
    ASSERT_TRUE(test::eventually([&item] { return !item.hasDownloads(); }));
    item.onAddedQueue(download->getPath(), -1);
    held.release.set_value();
    delivering.join();
    leaving.join();
    transfers->removeListener(&held);

    // The held listener is off the list, so this delivery runs through. The item reaches the
    // downloading state only if it is still listening.
    transfers->fire(DownloadManagerListener::Starting(), download);
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADING, item.getDownloadState());
    env.queue().putDownload(download, false, false, false);
}

} // namespace
} // namespace vesk
