#include <torvane/Bundle.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/TestTimerClock.h"
#include "support/TransferRequester.h"
#include "support/UploadTestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;

class QueueRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = hub.join("alice");
        env.settings().setBool(S::DLAutoDetect, false);
        // A new bundle's first search would otherwise hold back its updates for 10 s.
        env.settings().setBool(S::AutoSearch, false);
    }

    QueueManager& queue() { return env.queue(); }
    bool logged(const std::string& text) {
        const auto texts = env.queueLog();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    static std::string writeTemp(const QueueItemPtr& file) {
        const std::string temp = file->resolveTempTarget();
        File::ensureDirectory(temp);
        File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("part", 4);
        return temp;
    }
    void tick(std::chrono::milliseconds by) {
        clock.advance(by);
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    }
    size_t updatesOf(const BundlePtr& bundle) {
        const auto events = env.events.events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), "bundleContent " + bundle->getName()));
    }

    test::TestTimerClock clock;
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    OnlineUserPtr alice;
};

TEST_F(QueueRemovalTest, RemovingAnUnfinishedBundleDeletesItsTemporaryFilesAndQueueFile) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto tempA = writeTemp(files[0]);
    const auto tempB = writeTemp(files[1]);
    // Something of the user's own in the bundle's directory.
    File(downloads.target("Rel", "notes.txt"), File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);
    queue().saveQueue(true);
    const std::string bundleFile = bundle->getBundleFile();
    // ".tmp": a save cut short by a kill or a full disk.
    for (const auto* leftover : {".bak", ".tmp"})
        File(bundleFile + leftover, File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);
    ASSERT_TRUE(Util::fileExists(bundleFile));

    EXPECT_TRUE(queue().removeBundle(bundle->getToken(), false));
    EXPECT_FALSE(queue().findBundle(bundle->getToken()));
    EXPECT_FALSE(queue().findFile(files[0]->getTarget()));
    EXPECT_FALSE(Util::fileExists(tempA));
    EXPECT_FALSE(Util::fileExists(tempB));
    EXPECT_FALSE(Util::fileExists(bundleFile));
    EXPECT_FALSE(Util::fileExists(bundleFile + ".bak"));
    EXPECT_FALSE(Util::fileExists(bundleFile + ".tmp"));
    EXPECT_TRUE(Util::fileExists(downloads.target("Rel", "notes.txt")));
    EXPECT_TRUE(env.events.has("bundleRemoved Rel"));
    EXPECT_TRUE(env.events.has("sourceFilesUpdated"));
    EXPECT_FALSE(env.events.has("itemRemoved " + files[0]->getTarget()));
    EXPECT_TRUE(logged("The bundle Rel has been removed from the queue"));
    EXPECT_TRUE(logged("The directory " + bundle->getTarget() + " isn't empty, not removed"));

    EXPECT_FALSE(queue().removeBundle(bundle->getToken(), false));
}

// A second removal that begins while the first announces the bundle leaves it to the first.
TEST_F(QueueRemovalTest, ABundleRemovedTwiceAtOnceIsAnnouncedAndLoggedOnce) {
    const auto bundle = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front()->getBundle();
    struct SecondRemoval : QueueManagerListener {
        std::atomic<bool> started{false};
        void on(BundleRemoved, const BundlePtr& removed) noexcept override {
            if (!started.exchange(true))
                QueueManager::getInstance()->removeBundle(removed, false);
        }
    } second;
    queue().addListener(&second);
    queue().removeBundle(bundle, false);
    queue().removeListener(&second);

    const auto events = env.events.events();
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "bundleRemoved Rel"));
    const auto texts = env.queueLog();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "The bundle Rel has been removed from the queue"));
    EXPECT_FALSE(queue().findBundle(bundle->getToken()));
}

// Listeners hear of the removal while the bundle is still queued; lists of the queue taken meanwhile
// (the API's views load from them) must already leave it and its files out.
TEST_F(QueueRemovalTest, TheQueuesListsLeaveOutABundleWhoseRemovalIsBeingAnnounced) {
    const auto kept = downloads.addBundle("Kept", {"k.bin"}, BLOCK, {alice}).front();
    const auto bundle = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice}).front()->getBundle();
    struct ListsDuringRemoval : QueueManagerListener {
        std::vector<std::string> bundles;
        std::vector<std::string> files;
        void on(BundleRemoved, const BundlePtr&) noexcept override {
            for (const auto& listed : QueueManager::getInstance()->getBundles())
                bundles.push_back(listed->getName());
            for (const auto& listed : QueueManager::getInstance()->getQueuedFiles())
                files.push_back(listed->getTarget());
        }
    } lists;
    queue().addListener(&lists);
    queue().removeBundle(bundle, false);
    queue().removeListener(&lists);

    EXPECT_EQ(lists.bundles, std::vector<std::string>{"Kept"});
    EXPECT_EQ(lists.files, std::vector<std::string>{kept->getTarget()});
}

TEST_F(QueueRemovalTest, AnEmptiedDirectoryOfAnUnfinishedBundleIsRemovedSilently) {
    auto files = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    File::ensureDirectory(bundle->getTarget());
    queue().removeBundle(bundle, false);
    EXPECT_FALSE(Util::fileExists(bundle->getTarget()));
    EXPECT_FALSE(logged("The directory " + bundle->getTarget() + " isn't empty, not removed"));
}

TEST_F(QueueRemovalTest, CompletedBundlesLeaveWithTheirFilesOrWithoutThem) {
    EXPECT_EQ(0, queue().removeCompletedBundles());
    EXPECT_TRUE(env.events.events().empty());

    for (const bool deleteFiles : {false, true}) {
        const std::string name = deleteFiles ? "Deleted" : "Kept";
        auto files = downloads.addBundle(name, {"a.bin"}, BLOCK, {alice});
        const auto bundle = files.front()->getBundle();
        downloads.finishNext(alice);
        ASSERT_TRUE(test::eventually([&] { return bundle->isCompleted(); }));
        ASSERT_TRUE(test::eventually([&] {
            return logged("The bundle " + bundle->getTarget() +
                          " isn't in a shared folder, please add it in share manually");
        }));
        env.log.clear();

        if (deleteFiles)
            queue().removeBundle(bundle, true);
        else
            EXPECT_EQ(1, queue().removeCompletedBundles());
        EXPECT_FALSE(queue().findBundle(bundle->getToken()));
        EXPECT_FALSE(queue().findFile(files[0]->getTarget()));
        EXPECT_EQ(!deleteFiles, Util::fileExists(files[0]->getTarget()));
        EXPECT_EQ(!deleteFiles, Util::fileExists(bundle->getTarget()));
        EXPECT_TRUE(env.queueLog().empty()) << ::testing::PrintToString(env.queueLog());
    }
}

// The completed bundles are collected first and removed one by one: a bundle that new files
// re-opened meanwhile is being downloaded again, and goes on.
TEST_F(QueueRemovalTest, ACompletedBundleReopenedBeforeItsTurnIsKeptByTheRemovalOfCompletedBundles) {
    std::vector<BundlePtr> bundles;
    for (const std::string name : {"One", "Two"}) {
        bundles.push_back(downloads.addBundle(name, {"a.bin"}, BLOCK, {alice}).front()->getBundle());
        ASSERT_TRUE(downloads.finishNext(alice));
        ASSERT_TRUE(test::eventually([&] { return bundles.back()->isCompleted(); }));
    }
    // The first removal re-opens the other bundle while it is announced.
    struct ReopenOther : QueueManagerListener {
        test::QueueDownloadDriver& downloads;
        OnlineUserPtr source;
        std::vector<BundlePtr> bundles;
        BundlePtr reopened;
        ReopenOther(test::QueueDownloadDriver& downloads, OnlineUserPtr source, std::vector<BundlePtr> bundles)
            : downloads(downloads), source(std::move(source)), bundles(std::move(bundles)) {}
        void on(BundleRemoved, const BundlePtr& removed) noexcept override {
            if (reopened)
                return;
            reopened = removed == bundles[0] ? bundles[1] : bundles[0];
            downloads.addBundle(reopened->getName(), {"new.bin"}, BLOCK, {source});
        }
    } reopen(downloads, alice, bundles);
    queue().addListener(&reopen);
    const int removed = queue().removeCompletedBundles();
    queue().removeListener(&reopen);

    ASSERT_TRUE(reopen.reopened);
    EXPECT_EQ(1, removed);
    EXPECT_EQ(queue().findBundle(reopen.reopened->getToken()), reopen.reopened);
    EXPECT_FALSE(reopen.reopened->isDownloaded());
    const auto added = queue().findFile(downloads.target(reopen.reopened->getName(), "new.bin"));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->getBundle(), reopen.reopened);
}

// The removal of a bundle's last file takes the emptied bundle away after the queue's lock is
// released: a file that another addition merged into it meanwhile stays queued with it.
TEST_F(QueueRemovalTest, AFileMergedIntoABundleItsLastRemovalEmptiedKeepsTheBundle) {
    const auto last = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front();
    const auto bundle = last->getBundle();
    QueueItemPtr merged;
    queue().setBeforeEmptiedBundleRemoved([&](const BundlePtr& emptied) {
        if (emptied == bundle && !merged)
            merged = downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice}).front();
    });
    queue().removeFile(last, false);
    queue().setBeforeEmptiedBundleRemoved(nullptr);

    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->getBundle(), bundle);
    EXPECT_EQ(queue().findBundle(bundle->getToken()), bundle);
    EXPECT_EQ(queue().findFile(merged->getTarget()), merged);
    EXPECT_FALSE(queue().findFile(last->getTarget()));
    EXPECT_FALSE(env.events.has("bundleRemoved Rel"));
}

TEST_F(QueueRemovalTest, ARemovedFileLeavesItsTargetUnlessAskedAndItsBundleIsCheckedOnceTheRemovalsAreOver) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin", "c.bin", "d.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto temp = writeTemp(files[0]);
    File(files[0]->getTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write("old", 3);
    File(files[1]->getTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write("old", 3);
    env.events.clear();

    queue().removeFile(files[0], false);
    EXPECT_FALSE(Util::fileExists(temp));
    EXPECT_TRUE(Util::fileExists(files[0]->getTarget()));
    EXPECT_TRUE(env.events.has("sourceFilesUpdated"));
    EXPECT_TRUE(env.events.has("bundleSources Rel"));

    // Each removal within 3000 ms moves the bundle's check; the check then schedules the bundle's
    // update a second later.
    tick(std::chrono::milliseconds(2000));
    queue().removeFile(files[1], true);
    EXPECT_FALSE(Util::fileExists(files[1]->getTarget()));
    tick(std::chrono::milliseconds(2000));
    // A check run at this tick would have its update due by the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tick(std::chrono::milliseconds(1050));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, updatesOf(bundle));
    EXPECT_TRUE(test::eventually([&] {
        tick(std::chrono::milliseconds(500));
        return updatesOf(bundle) == 1;
    }));
    EXPECT_TRUE(queue().findBundle(bundle->getToken()));
}

TEST_F(QueueRemovalTest, RemovingAFileThatLeftTheQueueAlreadyLeavesItsBundleAndSourcesAlone) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const HintedUser aliceOnHub(alice->getUser(), hubUrl);

    // As a caller that found the file before another removal took it.
    queue().removeFile(files[0], false);
    queue().removeFile(files[0], false);

    EXPECT_EQ(BLOCK, bundle->getSize());
    ASSERT_EQ(1u, bundle->getSources().size());
    EXPECT_EQ(1, bundle->getSources().front().files);
    EXPECT_EQ(files[1], queue().getNextDownloadInfo(aliceOnHub));
    EXPECT_EQ(DUPE_QUEUE_FULL, queue().getAdcDirectoryDupe("/Rel/", BLOCK));

    // The same target queued again keeps what it has downloaded.
    queue().removeFile(files[1], false);
    const auto again = downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice});
    const auto temp = writeTemp(again.front());
    queue().removeFile(files[1], true);
    EXPECT_TRUE(Util::fileExists(temp));
    EXPECT_EQ(again.front(), queue().findFile(again.front()->getTarget()));
}

// The bundle leaves while one of its files is being removed, as when a listener of the file's
// removal or another thread removes it: the file must not leave a second time the bundle and the
// directory counts it has left with the bundle.
TEST_F(QueueRemovalTest, ABundleRemovedDuringTheRemovalOfOneOfItsFilesLeavesNothingBehind) {
    auto files = downloads.addBundle("Rel", {"a.bin", "Sub/b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    struct RemoveBundleOnFileRemoval : QueueManagerListener {
        explicit RemoveBundleOnFileRemoval(QueueItemPtr file) : file(std::move(file)) {}
        void on(ItemRemoved, const QueueItemPtr& removed, bool) noexcept override {
            if (removed == file)
                QueueManager::getInstance()->removeBundle(removed->getBundle(), false);
        }
        QueueItemPtr file;
    } remover(files[0]);
    queue().addListener(&remover);
    queue().removeFile(files[0], false);
    queue().removeListener(&remover);

    EXPECT_FALSE(queue().findBundle(bundle->getToken()));
    EXPECT_EQ(0, queue().getTotalQueueSize());
    EXPECT_EQ(0, bundle->getSize());
    EXPECT_EQ(DUPE_NONE, queue().getAdcDirectoryDupe("/Rel/", BLOCK));
    EXPECT_EQ(DUPE_NONE, queue().getAdcDirectoryDupe("/Rel/", 0));
    EXPECT_TRUE(queue().findQueuedDirectoryPaths("/Rel/").empty());
    EXPECT_TRUE(queue().findQueuedDirectoryPaths("/Rel/Sub/").empty());
}

// A download's return marks its file downloaded, then takes it out of its bundle in a later step: a
// bundle removed between the two takes the file's bytes out of the queue's total with it.
TEST_F(QueueRemovalTest, ABundleRemovedAsOneOfItsFilesFinishesLeavesNoQueuedBytes) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    queue().setFileStatus(files[0], QueueItem::STATUS_DOWNLOADED);
    queue().removeBundle(bundle, false);
    queue().removeBundleItem(files[0], true);

    EXPECT_EQ(0, queue().getTotalQueueSize());
    EXPECT_EQ(0, bundle->getSize());
    EXPECT_TRUE(queue().findQueuedDirectoryPaths("/Rel/").empty());
}

// In the same window the finished file's data is still in its temporary file: a removal that keeps
// finished files must keep it there, for the move that follows; one that removes them takes it.
TEST_F(QueueRemovalTest, ABundleRemovedAsOneOfItsFilesFinishesKeepsThatFilesDataUnlessAskedToRemoveIt) {
    for (const bool removeFinished : {false, true}) {
        SCOPED_TRACE(removeFinished ? "finished files removed" : "finished files kept");
        auto files = downloads.addBundle(removeFinished ? "Gone" : "Kept", {"a.bin", "b.bin"}, BLOCK, {alice});
        const std::string temp = writeTemp(files[0]);
        queue().setFileStatus(files[0], QueueItem::STATUS_DOWNLOADED);
        queue().removeBundle(files[0]->getBundle(), removeFinished);

        EXPECT_NE(removeFinished, Util::fileExists(temp));
        EXPECT_FALSE(Util::fileExists(files[1]->getTempTarget()));
    }
}

// A file removed alone in the same window (downloaded, still among the bundle's queued files) must
// leave its bundle for good: the finish's next step must not put it among the finished files.
TEST_F(QueueRemovalTest, AFileRemovedAsItFinishesLeavesItsBundleWhichThenFinishes) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto done = downloads.finishNext(alice);
    ASSERT_TRUE(done);
    const auto finishing = done == files[0] ? files[1] : files[0];
    // The finish takes the file off its sources' queues before it marks it downloaded.
    queue().removeItemSource(finishing, alice->getUser(), 0, false);
    queue().setFileStatus(finishing, QueueItem::STATUS_DOWNLOADED);
    queue().removeFile(finishing, false);
    queue().removeBundleItem(finishing, true);

    EXPECT_EQ(QueueItemList{done}, bundle->getFinishedFiles());
    EXPECT_TRUE(bundle->getQueuedFiles().empty());
    EXPECT_EQ(0, queue().getTotalQueueSize());
    EXPECT_TRUE(test::eventually([&] {
        tick(std::chrono::milliseconds(1000));
        return bundle->isCompleted();
    }));
}

// A finished file is taken out of its bundle's queued files before its data is moved to its target:
// the bundle removed with its finished files in between must not find the data there afterwards.
TEST_F(QueueRemovalTest, ABundleRemovedWithItsFilesAsOneFinishesLeavesNoDataAtItsTarget) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    struct RemoveBundleOnFinish : QueueManagerListener {
        void on(BundleSources, const BundlePtr& finishing) noexcept override {
            QueueManager::getInstance()->removeBundle(finishing, true);
        }
    } remover;
    queue().addListener(&remover);
    const auto finished = downloads.finishNext(alice);
    queue().removeListener(&remover);
    ASSERT_TRUE(finished);

    EXPECT_FALSE(queue().findBundle(bundle->getToken()));
    EXPECT_FALSE(Util::fileExists(finished->getTarget()));
    EXPECT_FALSE(Util::fileExists(finished->getTempTarget()));
    EXPECT_FALSE(Util::fileExists(bundle->getTarget()));
}

// A new bundle's first search waits 10 s under the bundle's token; the check that removing its last
// queued file asks for meanwhile must not wait behind it, nor be dropped.
TEST_F(QueueRemovalTest, RemovingTheLastQueuedFileBeforeTheFirstSearchStillFinishesTheBundle) {
    env.settings().setBool(S::AutoSearch, true);
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(finished);
    queue().removeFile(finished == files[0] ? files[1] : files[0], false);

    EXPECT_TRUE(test::eventually([&] {
        tick(std::chrono::milliseconds(1000));
        return bundle->isCompleted();
    }));
}

TEST_F(QueueRemovalTest, RemovingARunningFileKeepsItsTemporaryFileForTheDownload) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    auto* download = downloads.take(alice, "7");
    ASSERT_TRUE(download);
    const auto file = queue().findFile(download->getPath());
    const auto temp = writeTemp(file);
    queue().removeFile(file, false);
    EXPECT_TRUE(Util::fileExists(temp));
    EXPECT_TRUE(env.events.has("itemRemoved " + file->getTarget()));
    // The download comes back to a file that is gone and cleans up.
    queue().putDownload(download, false, false, false);
    EXPECT_FALSE(Util::fileExists(temp));
}

// A peer fetches a chunk of a file we are still downloading over a real connection, and reads
// slowly: removing the bundle closes that upload before the temporary file goes.
TEST(QueueRemovalUploadTest, RemovingABundleAbortsTheUploadOfItsTemporaryFile) {
    test::UploadTestEnvironment env;
    const TTHValue tth(std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"));
    // Far more than the socket buffers hold, so the upload is still running when the bundle goes.
    constexpr int64_t downloaded = 32 * 1024 * 1024;
    const std::string temp = env.queuePartlyDownloaded(tth, 2 * downloaded, downloaded);
    ASSERT_FALSE(temp.empty());
    auto& queue = *QueueManager::getInstance();
    const auto file = queue.findFile(env.disk.path("Downloads/Partial/part.bin"));
    ASSERT_TRUE(file);

    auto requester = env.connectAdc("tok1");
    const std::string chunk = "TTH/" + tth.toBase32() + " 0 " + std::to_string(downloaded);
    requester->send("CGET file " + chunk);
    ASSERT_EQ(requester->readLine(), "CSND file " + chunk);
    ASSERT_TRUE(requester->readBytes(64 * 1024));
    EXPECT_EQ(1u, UploadManager::getInstance()->getUploadCount());

    queue.removeBundle(file->getBundle(), false);
    EXPECT_EQ(0u, UploadManager::getInstance()->getUploadCount());
    EXPECT_FALSE(Util::fileExists(temp));
    size_t received = 64 * 1024;
    while (const auto bytes = requester->readBytes(64 * 1024))
        received += bytes->size();
    EXPECT_LT(received, static_cast<size_t>(downloaded));
}

} // namespace
} // namespace vesk
