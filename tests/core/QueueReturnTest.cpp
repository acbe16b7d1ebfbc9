#include <torvane/Bundle.h>
#include <torvane/ConnectionManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using Source = QueueItem::Source;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;

class QueueReturnTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = hub.join("alice");
        bob = hub.join("bob");
        env.settings().setBool(S::DLAutoDetect, false);
    }

    QueueManager& queue() { return env.queue(); }
    HintedUser onHub(const OnlineUserPtr& user) const { return downloads.onHub(user); }
    std::string target(const std::string& bundle, const std::string& name = "f.bin") {
        return downloads.target(bundle, name);
    }
    std::vector<QueueItemPtr> addBundle(const std::string& name, const std::vector<std::string>& fileNames,
                                        int64_t size, const std::vector<OnlineUserPtr>& sources) {
        return downloads.addBundle(name, fileNames, size, sources);
    }
    Download* takeDownload(const OnlineUserPtr& user, const std::string& token) { return downloads.take(user, token); }

    // Alice's download "1" of the whole two-block file, with data in its temporary file, while
    // another connection of hers still fetches the second block; null (and a failure) without one.
    Download* takeWholeFileBesideAnOverlap(QueueItemPtr& file) {
        auto* download = takeDownload(alice, "1");
        file = download ? queue().findFile(download->getPath()) : nullptr;
        if (!file) {
            ADD_FAILURE() << "no download of a queued file";
            return nullptr;
        }
        download->setSegment(Segment(0, 2 * BLOCK));
        overlapping = std::make_unique<test::TestDownload>(onHub(alice), "2", *file);
        (*overlapping)->setSegment(Segment(BLOCK, BLOCK));
        file->addDownload(overlapping->get());
        const std::string temp = download->getTempTarget();
        File::ensureDirectory(temp);
        File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("data", 4);
        return download;
    }

    bool logged(const std::string& text) {
        const auto texts = env.queueLog();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    OnlineUserPtr alice;
    OnlineUserPtr bob;
    // The queue holds it as a running download until the file finishes.
    std::unique_ptr<test::TestDownload> overlapping;
};

TEST_F(QueueReturnTest, AFailedDownloadKeepsItsWholeBlocksAndHandsTheFileToTheOtherSources) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice, bob}).front();
    auto* download = takeDownload(alice, "1");
    ASSERT_TRUE(download);
    const int64_t start = download->getSegment().getStart();
    download->addPos(3 * BLOCK + BLOCK / 2, 3 * BLOCK + BLOCK / 2);
    env.events.clear();
    const size_t requestsBefore = env.connectionRequests().size();

    queue().putDownload(download, false, false, false);
    ASSERT_EQ(1u, file->getDone().size());
    EXPECT_EQ(Segment(start, 3 * BLOCK), *file->getDone().begin());
    EXPECT_EQ(3 * BLOCK, file->getBundle()->getFinishedSegments());
    EXPECT_TRUE(file->getDownloads().empty());
    EXPECT_EQ(std::vector<std::string>{"itemStatus " + file->getTarget()}, env.events.events());
    // Bob takes over through the item the connection manager keeps for him since the bundle came;
    // alice, whose download failed, gets no new one.
    const auto requests = env.connectionRequests();
    const auto isFor = [](const OnlineUserPtr& user) {
        return [user](const auto& request) { return request.user.user == user->getUser(); };
    };
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), isFor(bob)));
    EXPECT_TRUE(std::none_of(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore), requests.end(),
                             isFor(alice)));
}

// A download that was to take over the tail of a slow one may fail before it takes it (its peer
// answers no file, its connection drops): the slow one must stay open to a later take-over.
TEST_F(QueueReturnTest, AnOverlappingDownloadFailingBeforeItTookOverLeavesItsOwnerFreeToBeOverlappedAgain) {
    auto file = addBundle("Rel", {"f.bin"}, 16 * BLOCK, {alice, bob}).front();
    auto* owner = takeDownload(alice, "1");
    ASSERT_TRUE(owner);
    owner->setSegment(Segment(0, 8 * BLOCK));

    struct Case {
        const char* name;
        bool started;
        // Its own mark: cleared as it takes over, set again when another download overlaps it.
        bool overlapped;
        bool ownerOverlappedAfter;
    };
    const Case cases[] = {
        {"never started", false, true, false},
        {"took over", true, false, true},
        {"took over, then overlapped itself", true, true, true},
    };
    for (const auto& c : cases) {
        // As the queue marks both when it hands out the tail.
        owner->setSegmentOverlapped(true);
        auto overlapping = std::make_unique<test::TestDownload>(onHub(bob), "2", *file);
        (*overlapping)->setFlag(Download::FLAG_OVERLAP);
        (*overlapping)->setSegment(Segment(3 * BLOCK, 5 * BLOCK, c.overlapped));
        if (c.started)
            (*overlapping)->setStart(1000);
        file->addDownload(overlapping->get());

        queue().putDownload(overlapping->release(), false, false, false);
        EXPECT_EQ(c.ownerOverlappedAfter, owner->getSegment().getOverlapped()) << c.name;
        EXPECT_EQ(std::vector<Download*>{owner}, file->getDownloads());
    }
    queue().putDownload(owner, false, false, false);
}

TEST_F(QueueReturnTest, AFailedDownloadWithNothingDownloadedStartsOverUnderANewTemporaryName) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice}).front();
    auto* download = takeDownload(alice, "1");
    ASSERT_TRUE(download);
    const std::string temp = download->getTempTarget();
    ASSERT_FALSE(temp.empty());
    File::ensureDirectory(temp);
    File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);
    queue().putDownload(download, false, true, false);
    EXPECT_FALSE(Util::fileExists(temp));
    EXPECT_EQ("", file->getTempTarget());
    EXPECT_TRUE(file->getDone().empty());
    // The peer refused it through this hub.
    EXPECT_TRUE(file->isHubBlocked(alice->getUser(), hubUrl));
}

// A file whose temporary file is gone starts over from nothing: its bundle's file must forget the
// old segments too, or the next start trusts them over what a new temporary file holds.
TEST_F(QueueReturnTest, SegmentsOfAVanishedTemporaryFileLeaveTheBundleFile) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice}).front();
    queue().addDoneSegment(file, Segment(0, 2 * BLOCK));
    queue().saveQueue(false);
    const std::string bundleFile = "Bundles/Bundle" + file->getBundle()->getStringToken() + ".xml";
    ASSERT_NE(std::string::npos, env.config.read(bundleFile).find("<Segment"));

    auto* download = takeDownload(alice, "1");
    ASSERT_TRUE(download);
    EXPECT_TRUE(file->getDone().empty());
    queue().putDownload(download, false, false, false);
    queue().saveQueue(false);
    EXPECT_EQ(std::string::npos, env.config.read(bundleFile).find("<Segment")) << env.config.read(bundleFile);
}

// Every download sizes its temporary file to the whole file, so one cut short since (by hand, or by a
// crash) no longer holds all the recorded segments: it starts over rather than fail at every source.
TEST_F(QueueReturnTest, SegmentsOfATruncatedTemporaryFileAreDownloadedAgain) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice}).front();
    queue().addDoneSegment(file, Segment(0, 2 * BLOCK));
    const std::string temp = file->resolveTempTarget();
    File::ensureDirectory(temp);
    File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);

    auto* download = takeDownload(alice, "1");
    ASSERT_TRUE(download);
    EXPECT_TRUE(file->getDone().empty());
    EXPECT_EQ(0, download->getSegment().getStart());
    EXPECT_NO_THROW(
        download->open(download->getSegment().getSize(), false, queue().hasDownloadedBytes(file->getTarget())));
    queue().putDownload(download, false, false, false);
}

TEST_F(QueueReturnTest, AFailedDownloadWithNothingDownloadedKeepsTheTemporaryFileAnotherDownloadWrites) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice, bob}).front();
    auto* failing = takeDownload(alice, "1");
    ASSERT_TRUE(failing);
    // Bob's connection has just begun its segment of the same temporary file.
    test::TestDownload writing(onHub(bob), "2", *file);
    writing->setSegment(Segment(2 * MiB, 2 * MiB));
    file->addDownload(writing.get());
    const std::string temp = failing->getTempTarget();
    File::ensureDirectory(temp);
    File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);

    queue().putDownload(failing, false, false, false);
    EXPECT_TRUE(Util::fileExists(temp));
    EXPECT_EQ(temp, file->getTempTarget());
    file->removeDownload("2");
}

// The failed download's file is let go before its temporary file is deleted: a download that opens
// the same name as soon as the file is free would otherwise share the deleted file and lose its data.
TEST_F(QueueReturnTest, ADownloadStartingAsAFailedOneWithNothingDownloadedIsReturnedWritesAFileOnDisk) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice, bob}).front();
    auto* failing = takeDownload(alice, "1");
    ASSERT_TRUE(failing);
    failing->open(failing->getSegment().getSize(), false, false);
    const std::string temp = failing->getTempTarget();
    ASSERT_TRUE(Util::fileExists(temp));

    // Bob's connection takes the file up while alice's failure is still being announced.
    struct NextDownload : QueueManagerListener {
        std::function<void()> start;
        void on(ItemStatus, const QueueItemPtr&) noexcept override {
            if (auto begin = std::exchange(start, nullptr))
                begin();
        }
    } next;
    Download* taking = nullptr;
    next.start = [&] {
        taking = takeDownload(bob, "2");
        if (taking)
            taking->open(taking->getSegment().getSize(), false, false);
    };
    queue().addListener(&next);
    queue().putDownload(failing, false, false, false);
    queue().removeListener(&next);

    ASSERT_TRUE(taking);
    EXPECT_EQ(temp, taking->getTempTarget());
    EXPECT_TRUE(Util::fileExists(temp));
    queue().putDownload(taking, false, false, false);
}

TEST_F(QueueReturnTest, TheLastSegmentFinishesTheFileOnceAndStopsTheOtherConnection) {
    addBundle("Rel", {"a.bin", "b.bin"}, 2 * BLOCK, {alice});
    QueueItemPtr file;
    auto* download = takeWholeFileBesideAnOverlap(file);
    ASSERT_TRUE(download);
    const std::string temp = download->getTempTarget();
    env.events.clear();

    queue().putDownload(download, true, false, false);
    EXPECT_TRUE(file->isDownloaded());
    EXPECT_TRUE(file->getDownloads().empty());
    EXPECT_TRUE(Util::fileExists(file->getTarget()));
    EXPECT_FALSE(Util::fileExists(temp));
    EXPECT_EQ("alice", file->getLastSource());
    EXPECT_TRUE(env.events.has("itemFinished " + file->getTarget()));
    EXPECT_FALSE(env.events.has("itemRemoved finished " + file->getTarget()));
    ASSERT_TRUE(test::eventually([&] { return file->getStatus() == QueueItem::STATUS_COMPLETED; }));
    // The bundle is not done while its other file waits.
    EXPECT_EQ(Bundle::STATUS_QUEUED, file->getBundle()->getStatus());

    // The same download handed back twice changes nothing.
    test::TestDownload late(onHub(bob), "2", *file);
    late->setSegment(Segment(BLOCK, BLOCK));
    queue().putDownload(late.release(), true, false, false);
    EXPECT_EQ(1u, file->getBundle()->getFinishedFiles().size());
}

// A slow download and the one that took over its tail may end at once on their two connections:
// the file finishes once, and the data the first moved to the target is not looked for again.
TEST_F(QueueReturnTest, AFileFinishedOnTwoConnectionsAtOnceFinishesOnce) {
    for (int round = 0; round < 200; ++round) {
        const auto tag = std::to_string(round);
        const auto file = addBundle("Rel" + tag, {"f.bin"}, 2 * BLOCK, {alice}).front();
        auto* whole = takeDownload(alice, "w" + tag);
        ASSERT_TRUE(whole);
        ASSERT_EQ(file, queue().findFile(whole->getPath()));
        whole->setSegment(Segment(0, 2 * BLOCK));
        test::TestDownload tail(onHub(bob), "t" + tag, *file);
        tail->setSegment(Segment(BLOCK, BLOCK));
        file->addDownload(tail.get());
        const std::string temp = whole->getTempTarget();
        File::ensureDirectory(temp);
        File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("data", 4);
        env.events.clear();

        std::atomic<int> ready{0};
        const auto handBack = [&](Download* download) {
            // Both threads are running before either hands its download back.
            ++ready;
            while (ready < 2) {
            }
            queue().putDownload(download, true, false, false);
        };
        std::thread first(handBack, whole);
        std::thread second(handBack, tail.release());
        first.join();
        second.join();

        const auto events = env.events.events();
        ASSERT_EQ(1, std::count(events.begin(), events.end(), "itemFinished " + file->getTarget())) << round;
        ASSERT_TRUE(Util::fileExists(file->getTarget())) << round;
        const auto texts = env.queueLog();
        ASSERT_TRUE(std::none_of(texts.begin(), texts.end(),
                                 [](const std::string& text) { return text.find("Unable to rename") == 0; }))
            << round;
        ASSERT_TRUE(test::eventually([&] { return file->getStatus() == QueueItem::STATUS_COMPLETED; })) << round;
    }
}

// The connection manager's timer asks the queue for downloads while it holds its own lock; a file
// finishing then stops its other downloads through that manager, so it must not hold the queue's
// lock while it does.
TEST_F(QueueReturnTest, AFileFinishesWhileTheConnectionManagerHoldsItsLock) {
    addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice});
    const auto requests = env.connectionRequests();
    ASSERT_FALSE(requests.empty());
    QueueItemPtr file;
    auto* download = takeWholeFileBesideAnOverlap(file);
    ASSERT_TRUE(download);

    // The manager delivers a forced attempt under its lock: the file finishes during that delivery.
    struct LockedDelivery : ConnectionManagerListener {
        std::function<void()> duringDelivery;
        void on(Forced, const ConnectionQueueItem*) noexcept override { duringDelivery(); }
    } locked;
    std::thread finishing;
    bool finishedMeanwhile = false;
    locked.duringDelivery = [&] {
        finishing = std::thread([&] { queue().putDownload(download, true, false, false); });
        finishedMeanwhile = test::eventually([&] { return file->isDownloaded(); });
    };
    auto& connections = *ConnectionManager::getInstance();
    connections.addListener(&locked);
    connections.force(requests.front().token);
    connections.removeListener(&locked);
    ASSERT_TRUE(finishing.joinable());
    finishing.join();
    EXPECT_TRUE(finishedMeanwhile);
    EXPECT_TRUE(file->getDownloads().empty());
    EXPECT_TRUE(Util::fileExists(file->getTarget()));
}

TEST_F(QueueReturnTest, ADownloadOfARemovedFileOnlyCleansUpItsTemporaryFile) {
    const std::string temp = env.config.path() + "gone.bin.dctmp";
    File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);
    test::TestDownload gone(onHub(alice), "1", env.config.path() + "gone.bin");
    auto* download = gone.release();
    download->setTempTarget(temp);
    env.events.clear();
    queue().putDownload(download, true, false, false);
    EXPECT_FALSE(Util::fileExists(temp));
    EXPECT_TRUE(env.events.events().empty());
}

// The file a download was started for is removed and the same target queued again while the
// download still runs: what it wrote went to the old file, so the new one gets none of it.
TEST_F(QueueReturnTest, ADownloadOfARemovedFileIsNotCreditedToTheFileQueuedAgainAtItsTarget) {
    for (const bool finished : {true, false}) {
        const std::string name = finished ? "Finished" : "Failed";
        auto old = addBundle(name, {"f.bin"}, 2 * BLOCK, {alice}).front();
        auto* download = takeDownload(alice, name);
        ASSERT_TRUE(download);
        download->setSegment(Segment(0, 2 * BLOCK));
        download->addPos(2 * BLOCK, 2 * BLOCK);
        queue().removeFile(old, false);
        auto queuedAgain = addBundle(name, {"f.bin"}, 2 * BLOCK, {bob}).front();
        ASSERT_TRUE(queuedAgain);
        ASSERT_NE(old, queuedAgain);
        File::ensureDirectory(queuedAgain->resolveTempTarget());
        File(queuedAgain->getTempTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write("new", 3);
        env.events.clear();

        queue().putDownload(download, finished, false, false);
        EXPECT_FALSE(queuedAgain->isDownloaded()) << name;
        EXPECT_TRUE(queuedAgain->getDone().empty()) << name;
        EXPECT_EQ(0, queuedAgain->getBundle()->getFinishedSegments()) << name;
        // The new file's temporary file is its own.
        EXPECT_TRUE(Util::fileExists(queuedAgain->getTempTarget())) << name;
        EXPECT_FALSE(Util::fileExists(queuedAgain->getTarget())) << name;
        EXPECT_TRUE(env.events.events().empty()) << name;
    }
}

TEST_F(QueueReturnTest, AViewedFileWithoutABundleIsFinishedAndRemoved) {
    OpenedItemData item{"notes.txt", test::makeTTH(99), 100, nullptr, onHub(alice), true};
    auto file = queue().addOpenedItem(item, true);
    auto* download = takeDownload(alice, "1");
    ASSERT_TRUE(download);
    download->setSegment(Segment(0, 100));
    env.events.clear();
    queue().putDownload(download, true, false, false);
    EXPECT_EQ((std::vector<std::string>{"itemFinished " + file->getTarget(),
                                        "itemRemoved finished " + file->getTarget()}),
              env.events.events());
    EXPECT_FALSE(queue().findFile(file->getTarget()));
}

TEST_F(QueueReturnTest, AMissingTreeDropsOnlySourcesOfLargeFiles) {
    struct Case {
        int64_t size;
        bool removed;
    };
    for (const auto& c : {Case{10 * MiB, false}, Case{20 * MiB - 1, false}, Case{30 * MiB, true}}) {
        auto file = addBundle("Rel" + std::to_string(c.size), {"f.bin"}, c.size, {alice}).front();
        queue().removeFileSource(file->getTarget(), alice->getUser(), Source::FLAG_NO_TREE, false);
        EXPECT_EQ(!c.removed, file->isSource(alice->getUser())) << c.size;
        EXPECT_EQ(c.removed, file->isBadSource(alice->getUser())) << c.size;
        if (!c.removed) {
            EXPECT_TRUE(file->findSource(alice->getUser())->isSet(Source::FLAG_NO_TREE));
        }
    }
}

TEST_F(QueueReturnTest, ARemovedSourceOfARunningFileHasItsDownloadStoppedWhenAsked) {
    auto file = addBundle("Rel", {"f.bin"}, 4 * MiB, {alice, bob}).front();
    std::unique_ptr<Download> download(takeDownload(alice, "1"));
    env.events.clear();
    queue().removeFileSource(file->getTarget(), alice->getUser(), Source::FLAG_FILE_NOT_AVAILABLE, true);
    EXPECT_TRUE(file->isBadSource(alice->getUser()));
    EXPECT_EQ("File not available", file->findBadSource(alice->getUser())->getBadReasonText());
    EXPECT_EQ((std::vector<std::string>{"itemSources " + file->getTarget(), "bundleSources Rel", "sourceFilesUpdated"}),
              env.events.events());
    // A target that is not queued is no error.
    queue().removeFileSource(target("None"), alice->getUser(), Source::FLAG_FILE_NOT_AVAILABLE, true);
    file->removeDownload("1");
}

TEST_F(QueueReturnTest, ASourceRemovedFromAFileThatLeftTheQueueStaysWithTheBundlesOtherFiles) {
    auto files = addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    // As removing a user from the whole queue does with the files it listed before.
    queue().removeFile(files[0], false);
    queue().removeItemSource(files[0], alice->getUser(), Source::FLAG_REMOVED, true);

    ASSERT_EQ(1u, bundle->getSources().size());
    EXPECT_EQ(1, bundle->getSources().front().files);
    EXPECT_TRUE(bundle->getBadSources().empty());
    EXPECT_EQ(files[1], queue().getNextDownloadInfo(onHub(alice)));
}

TEST_F(QueueReturnTest, ADownloadOfARemovedSourceEndingAfterTheFileFinishedLeavesTheFile) {
    auto file = addBundle("Rel", {"f.bin"}, 2 * BLOCK, {alice, bob}).front();
    auto* finishing = takeDownload(bob, "1");
    ASSERT_TRUE(finishing);
    finishing->setSegment(Segment(0, 2 * BLOCK));
    File::ensureDirectory(finishing->getTempTarget());
    File(finishing->getTempTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write("data", 4);
    test::TestDownload dropped(onHub(alice), "2", *file);
    dropped->setSegment(Segment(BLOCK, BLOCK));
    file->addDownload(dropped.get());
    queue().removeFileSource(file->getTarget(), alice->getUser(), Source::FLAG_SLOW_SOURCE, false);

    queue().putDownload(finishing, true, false, false);
    ASSERT_TRUE(file->isDownloaded());
    queue().putDownload(dropped.release(), false, false, false);
    EXPECT_TRUE(file->getDownloads().empty());
    EXPECT_EQ(2 * BLOCK, queue().getDownloadedBytes(file));
}

// The source was dropped while its download still ran, and the download then ended the file: the
// finished file must not keep listing the download that has gone.
TEST_F(QueueReturnTest, ALastSegmentFromASourceRemovedMeanwhileLeavesNoDownloadOnTheFinishedFile) {
    auto file = addBundle("Rel", {"a.bin", "b.bin"}, 2 * BLOCK, {alice, bob}).front();
    auto* finishing = takeDownload(bob, "1");
    ASSERT_TRUE(finishing);
    file = queue().findFile(finishing->getPath());
    finishing->setSegment(Segment(0, 2 * BLOCK));
    File::ensureDirectory(finishing->getTempTarget());
    File(finishing->getTempTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write("data", 4);
    queue().removeFileSource(file->getTarget(), bob->getUser(), Source::FLAG_SLOW_SOURCE, false);

    queue().putDownload(finishing, true, false, false);
    ASSERT_TRUE(file->isDownloaded());
    ASSERT_EQ(file, queue().findFile(file->getTarget()));
    EXPECT_TRUE(queue().readLocked([&file] { return file->getDownloads().empty(); }));
    EXPECT_EQ(2 * BLOCK, queue().getDownloadedBytes(file));
}

TEST_F(QueueReturnTest, SlowSourcesAreDroppedOnlyWhileTheBundleHasEnoughOthers) {
    auto files = addBundle("Rel", {"a.bin", "b.bin"}, 4 * MiB, {alice, bob});
    std::unique_ptr<Download> download(takeDownload(alice, "1"));
    ASSERT_TRUE(download);

    // The bundle runs below DisconnectFileSpeed: nobody is dropped.
    EXPECT_FALSE(queue().checkDropSlowSource(download.get()));
    EXPECT_FALSE(download->isSet(Download::FLAG_SLOW_USER));

    env.settings().setInt(S::DisconnectFileSpeed, 0);
    test::TestTimerClock clock;
    test::setProgress(*download, clock, 1024, 1024);
    EXPECT_TRUE(queue().checkDropSlowSource(download.get()));
    EXPECT_TRUE(download->isSet(Download::FLAG_SLOW_USER));
    // Fast enough to stay a source: only this connection goes.
    test::setProgress(*download, clock, 10 * 1024, 10 * 1024);
    EXPECT_FALSE(queue().checkDropSlowSource(download.get()));
    files.front()->removeDownload("1");
}

TEST_F(QueueReturnTest, SlowDisconnectModesDropTheFileTheBundleOrEveryFileWithOtherSources) {
    auto shared = addBundle("Shared", {"a.bin", "b.bin"}, MiB, {alice, bob});
    auto only = addBundle("Only", {"c.bin"}, MiB, {alice});
    const auto isSource = [this](const QueueItemPtr& file) { return file->isSource(alice->getUser()); };

    env.settings().setInt(S::DLAutoDisconnectMode, 0);
    queue().handleSlowDisconnect(alice->getUser(), shared[0]->getTarget(), shared[0]->getBundle());
    EXPECT_FALSE(isSource(shared[0]));
    EXPECT_TRUE(isSource(shared[1]));

    env.settings().setInt(S::DLAutoDisconnectMode, 2);
    queue().handleSlowDisconnect(alice->getUser(), shared[1]->getTarget(), shared[1]->getBundle());
    EXPECT_FALSE(isSource(shared[1]));
    // The only source of a file stays.
    EXPECT_TRUE(isSource(only[0]));

    env.settings().setInt(S::DLAutoDisconnectMode, 1);
    EXPECT_EQ(1, queue().removeBundleSource(only[0]->getBundle()->getToken(), alice->getUser(),
                                            Source::FLAG_SLOW_SOURCE));
    EXPECT_FALSE(isSource(only[0]));
    EXPECT_EQ(0, queue().removeBundleSource(12345u, alice->getUser(), Source::FLAG_SLOW_SOURCE));
}

TEST_F(QueueReturnTest, FinishedDownloadsAreLoggedWhenAsked) {
    env.settings().setBool(S::SystemShowDownloads, true);
    auto file = addBundle("Rel", {"f.bin"}, BLOCK, {alice}).front();
    auto* download = takeDownload(alice, "1");
    ASSERT_TRUE(download);
    download->setSegment(Segment(0, BLOCK));
    queue().putDownload(download, true, false, false);
    EXPECT_TRUE(logged("Download finished: " + file->getTarget()));
}

} // namespace
} // namespace vesk
