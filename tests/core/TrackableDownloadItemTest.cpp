#include <torvane/TrackableDownloadItem.h>

#include <gtest/gtest.h>

namespace vesk {
namespace {

class CountingItem : public TrackableDownloadItem {
public:
    explicit CountingItem(bool downloaded) : TrackableDownloadItem(downloaded) {}
    int changes = 0;

protected:
    void onStateChanged() override { ++changes; }
};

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
    EXPECT_EQ(2, item.changes);
    EXPECT_EQ(std::vector<std::string>{"/t/a"}, item.getDownloads());

    item.onDownloadStarting("/t/a");
    item.onProgress("/t/a", 1);
    // The first size stays: 1 of 3 bytes.
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADING, "Running (33.3%)");
}

TEST(TrackableDownloadItemTest, RunningTexts) {
    CountingItem item(false);
    item.onAddedQueue("/t/list", -1);
    item.onDownloadStarting("/t/list");
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADING, "Downloading");

    CountingItem sized(false);
    sized.onAddedQueue("/t/b", 0);
    sized.onDownloadStarting("/t/b");
    expectStatus(sized, TrackableDownloadItem::STATE_DOWNLOADING, "Download starting...");
    sized.onProgress("/t/b", 0);
    expectStatus(sized, TrackableDownloadItem::STATE_DOWNLOADING, "Running (0.0%)");

    // With two running entries the one that sorts first speaks.
    sized.onAddedQueue("/t/a", 4);
    sized.onDownloadStarting("/t/a");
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
    item.onRemovedQueue("/t/a", false);
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOADED, "Downloaded");
}

TEST(TrackableDownloadItemTest, ClearLastErrorReportsOnlyAChange) {
    CountingItem item(false);
    item.clearLastError();
    EXPECT_EQ(0, item.changes);
    item.onAddedQueue("/t/a", 10);
    item.onDownloadFailed("/t/a", "gone");
    const int before = item.changes;
    item.clearLastError();
    EXPECT_EQ(before + 1, item.changes);
    expectStatus(item, TrackableDownloadItem::STATE_DOWNLOAD_PENDING, "Download pending");
}

} // namespace
} // namespace vesk
