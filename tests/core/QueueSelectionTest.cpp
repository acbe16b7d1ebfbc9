/*
 * Checks how the queue decides whether a download may start, which file it is for and which
 * segment it gets. The tests queue small bundles through the fixture, arrange slots, speed,
 * priorities, disk errors or finished segments, then compare the answers and error texts of calls
 * such as startDownload, allowStartItem and getDownload. The fixture's environment, hub and alice
 * are shared by its helpers, and alice is the user each bundle is queued from. Downloads made by
 * runDownloads stay registered with DownloadManager until TearDown, while a download that a test
 * attaches to a file or bundle itself must be taken off again before the test ends.
 */
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/Exception.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"
#include "support/TestUserConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;

const std::string hubUrl = "adc://hub.example:1511";

class QueueSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = hub.join("alice");
        env.settings().setBool(S::DLAutoDetect, false);
    }

    QueueManager& queue() { return env.queue(); }
    HintedUser aliceOnHub() const { return HintedUser(alice->getUser(), hubUrl); }

    // Queues a bundle holding the single file f.bin and looks the item up again by its full
    // target. A failed creation is only recorded, so the caller goes on with whatever findFile
    // returns.
    QueueItemPtr addFile(const std::string& name, Priority priority, int64_t size = 10,
                         Priority bundlePriority = Priority::DEFAULT) {
        std::string error;
        BundleAddData data(name, bundlePriority, 0);
        // The root's seed is the name's length plus its first character: "A" gives 1 + 65 = 66 and
        // "B" gives 67, so both can be queued as different files. "AB" would give 67 too and share
        // the root of "B".
        BundleFileAddDataList files = {{"f.bin", test::makeTTH(static_cast<uint8_t>(name.size() + name.front())), size,
                                        priority}};
        auto outcome = queue().createDirectoryBundleHooked(
            {env.config.path() + "dl/", aliceOnHub(), nullptr}, data, files, error);
        EXPECT_TRUE(outcome) << error;
        return queue().findFile(env.config.path() + "dl/" + name + "/f.bin");
    }

    // What startDownload answers for alice with the hub hint, and what it wrote back.
    struct StartAttempt {
        StartDownloadResult result;
        std::string hint;
        std::string error;
        uint32_t token = 0;
        bool allowUrlChange = false;
        bool hasDownload = false;
    };
    StartAttempt startForAlice(const std::string& hint) {
        StartAttempt attempt;
        attempt.hint = hint;
        // The hint is passed from the attempt itself, so after the call it holds the hub that
        // startDownload chose rather than the one asked for.
        attempt.result = queue().startDownload(aliceOnHub().user, attempt.hint, SLOT_ANY, attempt.token,
                                               attempt.allowUrlChange, attempt.hasDownload, attempt.error);
        return attempt;
    }

    // Regular downloads listed as running; the last one made is returned.
    test::TestDownload& runDownloads(int count) {
        for (int i = 0; i < count; ++i) {
            // Numbering goes on from the downloads already held, so tokens stay unique over
            // several calls: after eleven, the next is run11.
            const std::string token = "run" + std::to_string(running.size());
            // Each download has its own allocation, so the pointer given to DownloadManager and
            // the reference returned stay valid when the vector grows.
            running.push_back(std::make_unique<test::TestDownload>(aliceOnHub(), token));
            DownloadManager::getInstance()->addDownload(running.back()->get());
        }
        // At least one download must exist by now; back() on an empty vector is undefined.
        return *running.back();
    }
    // Runs before the fixture's members are destroyed, so DownloadManager lets go of the downloads
    // while they still exist.
    void TearDown() override {
        for (const auto& download : running)
            DownloadManager::getInstance()->removeDownload(download->get());
    }

    // Declared first, so it is built before the hub, the user and the downloads and destroyed
    // after them.
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    OnlineUserPtr alice;
    std::vector<std::unique_ptr<test::TestDownload>> running;
};

// A file is queued before alice leaves, so the refusal comes from her absence and not from an
// empty queue.
TEST_F(QueueSelectionTest, AnOfflineUserGetsNothing) {
    addFile("Rel", Priority::HIGH);
    hub.part(alice);
    const auto attempt = startForAlice(hubUrl);
    EXPECT_EQ(0, attempt.result.downloadType);
    EXPECT_FALSE(attempt.result.startDownload);
    EXPECT_EQ("User offline", attempt.error);
    EXPECT_EQ(0u, attempt.token);
}

// The hint deliberately names another hub than the one the bundle was queued with; the answer
// replaces it with hubUrl.
TEST_F(QueueSelectionTest, StartDownloadNamesTheFileTheHubAndTheBundle) {
    auto file = addFile("Rel", Priority::HIGH);
    const auto attempt = startForAlice("adc://elsewhere.example:1511");
    EXPECT_EQ(SLOT_ANY, attempt.result.downloadType);
    EXPECT_TRUE(attempt.result.startDownload) << attempt.error;
    EXPECT_TRUE(attempt.hasDownload);
    EXPECT_TRUE(attempt.allowUrlChange);
    EXPECT_EQ(hubUrl, attempt.hint);
    EXPECT_EQ(file->getBundle()->getToken(), attempt.token);
}

TEST_F(QueueSelectionTest, FullSlotsAndSpeedLeaveRoomOnlyForHighestFilesWithinTheExtraSlots) {
    auto highest = addFile("A", Priority::HIGHEST);
    auto high = addFile("B", Priority::HIGH);
    env.settings().setInt(S::DownloadSlots, 10);
    env.settings().setInt(S::ExtraDownloadSlots, 3);
    const QueueManager::BundleTokens none;
    std::string error;

    // Eleven running downloads exceed the 10 slots but not 10 + 3 = 13 with the extra ones, which
    // only the highest file may use.
    runDownloads(11);
    EXPECT_TRUE(queue().allowStartItem(highest, none, error));
    EXPECT_FALSE(queue().allowStartItem(high, none, error));
    EXPECT_EQ("All download slots taken", error);
    // Now 13 run, the extra slots are used up as well, and the highest file is refused too.
    runDownloads(2);
    // Emptied so that the next check can't pass on the text left by the refusal above.
    error.clear();
    EXPECT_FALSE(queue().allowStartItem(highest, none, error));
    EXPECT_EQ("All download slots taken", error);

    // Zero lifts the slot limit: the last check lets the high file start with 14 downloads
    // running. From here on only speed decides.
    env.settings().setInt(S::DownloadSlots, 0);
    env.settings().setInt(S::MaxDownloadSpeed, 100);
    test::TestTimerClock clock;
    auto& fastest = runDownloads(1);
    // 100 * 1024 meets the limit of 100 exactly and already blocks the high file; one less,
    // 102399, lets it start again. The highest file is let through even at the limit.
    test::setProgress(*fastest, clock, 100 * 1024, 100 * 1024);
    EXPECT_TRUE(queue().allowStartItem(highest, none, error));
    EXPECT_FALSE(queue().allowStartItem(high, none, error));
    EXPECT_EQ("Wanted total download speed reached", error);
    test::setProgress(*fastest, clock, 100 * 1024 - 1, 100 * 1024 - 1);
    EXPECT_TRUE(queue().allowStartItem(high, none, error));
}

TEST_F(QueueSelectionTest, LowestPriorityWaitsForOtherBundlesAndFiles) {
    auto lowestBundle = addFile("A", Priority::DEFAULT, 10, Priority::LOWEST);
    auto lowestFile = addFile("B", Priority::LOWEST);
    const uint32_t own = lowestBundle->getBundle()->getToken();
    std::string error;

    EXPECT_TRUE(queue().allowStartItem(lowestBundle, {}, error));
    // The second argument holds the tokens of running bundles. Any token but its own, here own +
    // 1, makes a lowest bundle wait; its own does not.
    EXPECT_FALSE(queue().allowStartItem(lowestBundle, {own + 1}, error));
    EXPECT_EQ("Bundles with lowest priority will start when no other bundles are running", error);
    EXPECT_TRUE(queue().allowStartItem(lowestBundle, {own}, error));

    EXPECT_TRUE(queue().allowStartItem(lowestFile, {}, error));
    test::TestDownload other(aliceOnHub(), "other");
    // A lowest file is held back by a download in its own bundle, even though the set of running
    // bundles passed is empty.
    lowestFile->getBundle()->addDownload(other.get());
    EXPECT_FALSE(queue().allowStartItem(lowestFile, {}, error));
    EXPECT_EQ("Files with lowest priority will start when no other bundle downloads are running", error);
    // The bundle outlives this local download, so it must let go of it first.
    lowestFile->getBundle()->removeDownload(other.get());
}

TEST_F(QueueSelectionTest, GetDownloadHandsOutAFreeSegmentAndRecordsTheDownload) {
    auto file = addFile("Rel", Priority::HIGH, 5 * 1024 * 1024);
    // Drops the events of queueing, so the list compared below holds only what happens from here
    // on.
    env.events.clear();
    EXPECT_EQ(file, queue().getNextDownloadInfo(aliceOnHub()));
    const auto connection = test::makeUserConnection(aliceOnHub(), "77");
    std::string error;
    std::string newUrl;
    std::unique_ptr<Download> download(queue().getDownload(*connection, {}, {hubUrl}, error, newUrl, SLOT_ANY));
    ASSERT_TRUE(download) << error;
    EXPECT_EQ(hubUrl, newUrl);
    EXPECT_EQ(0, download->getSegment().getStart());
    EXPECT_GT(download->getSegment().getSize(), 0);
    EXPECT_EQ(Download::TYPE_FILE, download->getType());
    ASSERT_EQ(1u, file->getDownloads().size());
    EXPECT_EQ(std::vector<std::string>{"itemSources " + file->getTarget()}, env.events.events());
    // Its only segment runs.
    EXPECT_FALSE(queue().getNextDownloadInfo(aliceOnHub()));
    // Takes the download out of the file by its connection's token before the unique_ptr deletes
    // it.
    file->removeDownload("77");
}

TEST_F(QueueSelectionTest, AFastSourceOfASmallFileWithASlowDownloadIsGivenNoEmptySegment) {
    // Without a tree the file is fetched whole, and only a measured speed lets a source overlap.
    constexpr int64_t size = 40 * 1024;
    auto file = addFile("Rel", Priority::HIGH, size);
    const auto bob = hub.join("bob");
    const HintedUser bobOnHub(bob->getUser(), hubUrl);
    // Alice is already busy with the whole file, so a second source is needed to ask for an
    // overlapping part.
    ASSERT_EQ(1, queue().attachSourceToFiles(bobOnHub, {file}, 0));

    test::TestTimerClock clock;
    test::TestDownload slow(aliceOnHub(), "slow", *file);
    slow->setSegment(Segment(0, size));
    slow->setStart(TimerManager::getTick());
    clock.advance(std::chrono::seconds(10));
    // After 10 seconds 10 of 40 KiB are done, so at that pace the other 30 KiB need 30 seconds
    // more. Bob's measured speed of 1 MiB makes him a clear candidate for overlapping.
    test::setProgress(*slow, clock, 10 * 1024, 1024);
    file->addDownload(slow.get());

    const auto connection = test::makeUserConnection(bobOnHub, "79");
    connection->setSpeed(1024 * 1024);
    std::string error;
    std::string newUrl;
    std::unique_ptr<Download> download(queue().getDownload(*connection, {}, {hubUrl}, error, newUrl, SLOT_ANY));
    // The segment is read only when the expectation fails, which is when the pointer isn't null.
    EXPECT_FALSE(download) << download->getSegment().getStart() << "+" << download->getSegment().getSize();
    EXPECT_EQ("No files to download", error);
    EXPECT_EQ(QueueItem::DownloadList{slow.get()}, file->getDownloads());
    // The refusal must leave no trace: the connection carries no transfer and bob remains a
    // source.
    EXPECT_EQ(nullptr, connection->getTransfer());
    EXPECT_TRUE(file->isSource(bob->getUser()));
    file->removeDownload("slow");
}

TEST_F(QueueSelectionTest, AFileWhoseTemporaryFileVanishedStartsOver) {
    auto file = addFile("Rel", Priority::HIGH, 5 * 1024 * 1024);
    // Records the first MiB as finished without any temporary file on disk. getDownload must drop
    // that record, so the new segment starts at 0 and not at 1 MiB.
    file->addFinishedSegment(Segment(0, 1024 * 1024));
    const auto connection = test::makeUserConnection(aliceOnHub(), "78");
    std::string error;
    std::string newUrl;
    std::unique_ptr<Download> download(queue().getDownload(*connection, {}, {hubUrl}, error, newUrl, SLOT_ANY));
    ASSERT_TRUE(download) << error;
    EXPECT_EQ(0, file->getDownloadedSegments());
    EXPECT_EQ(0, download->getSegment().getStart());
    file->removeDownload("78");
}

TEST_F(QueueSelectionTest, ABundleOutOfDiskSpaceStaysInErrorAndIsPaused) {
    // The user resumes a bundle that an error paused; the start rules look at the disk again.
    const auto failAndResume = [this](const QueueItemPtr& file) {
        const auto bundle = file->getBundle();
        queue().onDownloadError(bundle, "Disk full");
        EXPECT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, bundle->getStatus());
        // The pause is a task; its event tells that it ran.
        const auto paused = "bundlePriority " + bundle->getName();
        // Resuming before the pause has run would let the late pause overwrite the new priority.
        EXPECT_TRUE(test::eventually([&] {
            const auto events = env.events.events();
            return std::find(events.begin(), events.end(), paused) != events.end();
        }));
        EXPECT_EQ(Priority::PAUSED_FORCE, bundle->getPriority());
        queue().setBundlePriority(bundle, Priority::HIGH, false, 0);
    };

    // 2^62 bytes are 4 EiB, more than the disk has free, so the error still holds after the
    // resume.
    auto huge = addFile("Rel", Priority::HIGH, INT64_C(1) << 62);
    failAndResume(huge);
    std::string error;
    EXPECT_FALSE(queue().allowStartItem(huge, {}, error));
    EXPECT_EQ("Disk full", error);
    EXPECT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, huge->getBundle()->getStatus());

    // Its directory is not made yet: the disk above it counts.
    auto small = addFile("Small", Priority::HIGH);
    failAndResume(small);
    // Ten bytes fit, so the start test itself lifts the error and puts the bundle back to queued.
    EXPECT_TRUE(queue().allowStartItem(small, {}, error)) << error;
    EXPECT_EQ(Bundle::STATUS_QUEUED, small->getBundle()->getStatus());
}

// The start test copies the bundle's error while a download thread may be reporting a new one.
TEST_F(QueueSelectionTest, ABundlesErrorIsReadWhileAnotherDownloadReportsOne) {
    auto huge = addFile("Rel", Priority::HIGH, INT64_C(1) << 62);
    const auto bundle = huge->getBundle();
    // Reported before the thread starts, so even the first start test meets a failed bundle.
    queue().onDownloadError(bundle, "Disk full");
    // Each error pauses the bundle and the user resumes it, so the start test meets both states.
    std::thread reporter([&] {
        for (int i = 0; i < 10000; ++i) {
            queue().onDownloadError(bundle, i % 2 ? "Disk full" : "No space left on device");
            queue().setBundlePriority(bundle, Priority::HIGH, false, 0);
        }
    });
    for (int i = 0; i < 10000; ++i) {
        std::string error;
        EXPECT_FALSE(queue().allowStartItem(huge, {}, error));
        // An empty text is accepted besides the two reported; anything else would be a mix of
        // both, read in the middle of a write.
        EXPECT_TRUE(error.empty() || error == "Disk full" || error == "No space left on device") << error;
    }
    // The thread uses the test's locals by reference and must end before they do.
    reporter.join();
}

TEST_F(QueueSelectionTest, FinishedChunksOfAFileStillDownloadingAreFoundByTTH) {
    auto file = addFile("Rel", Priority::HIGH, 4 * 1024 * 1024);
    const std::string temp = file->resolveTempTarget();
    int64_t length = 100;
    int64_t size = 0;
    std::string path;
    EXPECT_FALSE(queue().isChunkDownloaded(file->getTTH(), 0, length, size, path));

    env.config.write("dl/Rel/f.bin.dctmp", "partial");
    queue().addDoneSegment(file, Segment(0, 1024 * 1024));
    EXPECT_TRUE(queue().hasDownloadedBytes(file->getTarget()));
    length = 2 * 1024 * 1024;
    // The length is both request and answer: 2 MiB asked from offset 1000 are cut at the end of
    // the finished MiB, leaving 1048576 - 1000 = 1047576.
    ASSERT_TRUE(queue().isChunkDownloaded(file->getTTH(), 1000, length, size, path));
    EXPECT_EQ(1024 * 1024 - 1000, length);
    EXPECT_EQ(4 * 1024 * 1024, size);
    EXPECT_EQ(temp, path);
    length = 10;
    // The finished segment ends before offset 1 MiB, so not even 10 bytes are available there.
    EXPECT_FALSE(queue().isChunkDownloaded(file->getTTH(), 1024 * 1024, length, size, path));

    queue().resetFileDownloaded(file);
    EXPECT_FALSE(queue().hasDownloadedBytes(file->getTarget()));
    EXPECT_EQ(0, file->getBundle()->getFinishedSegments());
    // A target that isn't queued throws instead of answering false.
    EXPECT_THROW(queue().hasDownloadedBytes(env.config.path() + "dl/nothing.bin"), QueueException);
}

} // namespace
} // namespace vesk
