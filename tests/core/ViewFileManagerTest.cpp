/*
 * Follows a viewed file from its opening, out of the share or through the download queue, over its
 * state changes to its removal. The fixture sets up the queue environment and listens to the view
 * manager with a recorder, so that tests can compare the order of events. Some tests fire queue
 * events by hand and need no peer; others let a user join a hub and take real downloads from the
 * queue. The tests about overlapping events force the order they need, by acting inside a callback
 * or by holding a delivery on a second thread.
 */
#include <torvane/ClientManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/Exception.h>
#include <torvane/SettingsManager.h>
#include <torvane/File.h>
#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Util.h>
#include <torvane/ViewFileManager.h>

#include "support/Eventually.h"
#include "support/HeldDownloadDelivery.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/RunTogether.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

const std::string hubUrl = "adc://hub.example:1511";

// Writes each event as its kind and the file's name into one list, such as "added notes.txt", so
// that one comparison checks both what was announced and in which order. Tests clear the list to
// look at a single step.
class ViewEventRecorder : public ViewFileManagerListener {
public:
    std::vector<std::string> events;

    void on(FileAdded, const ViewFile::Ptr& file) noexcept override { record("added", file); }
    void on(FileStateUpdated, const ViewFile::Ptr& file) noexcept override { record("state", file); }
    void on(FileRemoved, const ViewFile::Ptr& file) noexcept override { record("removed", file); }
    void on(FileFinished, const ViewFile::Ptr& file) noexcept override { record("finished", file); }
    void on(FileRead, const ViewFile::Ptr& file) noexcept override { record("read", file); }

private:
    void record(const std::string& event, const ViewFile::Ptr& file) { events.push_back(event + " " + file->getFileName()); }
};

class ViewFileManagerTest : public ::testing::Test {
protected:
    ViewFileManagerTest() { views().addListener(&recorder); }
    // The destructor body runs before the members are destroyed, so the recorder is taken off
    // while it and the manager both still exist.
    ~ViewFileManagerTest() override { views().removeListener(&recorder); }

    // Members are destroyed from the last to the first, so the queue environment has to be
    // declared first: it must outlast the view manager, which uses the queue.
    test::QueueTestEnvironment env;
    test::ScopedInstances<ViewFileManager> instances;
    test::TempDirectory dir;
    ViewEventRecorder recorder;

    ViewFileManager& views() { return *ViewFileManager::getInstance(); }

    HintedUser remoteUser() {
        CID cid(test::makeTTH(200).data);
        return HintedUser(ClientManager::getInstance()->getUser(cid), hubUrl);
    }

    // The seed decides the TTH, and the manager tells views apart by TTH. Two requests with one
    // seed therefore mean the same file, whatever their names are.
    ViewedFileAddData request(uint8_t seed, const std::string& name = "notes.txt") {
        ViewedFileAddData data;
        data.fileName = name;
        data.tth = test::makeTTH(seed);
        data.size = 100;
        data.user = remoteUser();
        data.isText = true;
        return data;
    }
};

TEST_F(ViewFileManagerTest, ATemporarilySharedFileOpensAsLocalAndStaysOnDisk) {
    dir.write("local.txt", "content");
    const auto tth = test::makeTTH(1);
    ASSERT_TRUE(ShareManager::getInstance()->addTempShare(tth, "shown.txt", dir.file("local.txt"), 7, 0, nullptr));

    // The share is asked before the queue. The request names notes.txt with 100 bytes, but the
    // view takes the name and path of the shared file with this TTH.
    auto file = views().addUserFile(request(1));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isLocalFile());
    EXPECT_EQ("shown.txt", file->getFileName());
    EXPECT_EQ(dir.file("local.txt"), file->getPath());
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADED, file->getDownloadState());
    // A local file is complete from the start, so "finished" follows "added" with no state change
    // between them.
    EXPECT_EQ((std::vector<std::string>{"added shown.txt", "finished shown.txt"}), recorder.events);

    // The same TTH again gives nothing and changes nothing.
    EXPECT_FALSE(views().addLocalFile(tth, false));
    EXPECT_EQ(2u, recorder.events.size());

    // The content of a view goes when its last reference does. The test lets go of its own first,
    // so that the removal really ends the view and the check for the file on disk means something.
    file.reset();
    EXPECT_TRUE(views().removeFile(tth));
    EXPECT_FALSE(views().getFile(tth));
    EXPECT_TRUE(Util::fileExists(dir.file("local.txt")));
}

TEST_F(ViewFileManagerTest, RacingOpensOfOneFileGiveOneViewedFile) {
    dir.write("local.txt", "content");
    const auto tth = test::makeTTH(3);
    ASSERT_TRUE(ShareManager::getInstance()->addTempShare(tth, "shown.txt", dir.file("local.txt"), 7, 0, nullptr));
    // One of the eight calls gets the view; the others get null, as for any TTH that is viewed
    // already. The single pair of events below shows that the losers announced nothing.
    EXPECT_EQ(1, test::runTogether(8, [&] { return views().addLocalFile(tth, false) != nullptr; }));
    EXPECT_EQ(1u, views().getFiles().size());
    EXPECT_EQ((std::vector<std::string>{"added shown.txt", "finished shown.txt"}), recorder.events);
}

TEST_F(ViewFileManagerTest, ADownloadedFileIsQueuedAndItsContentGoesWithIt) {
    auto file = views().addUserFile(request(2));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isLocalFile());
    // The view knows its target path at once, and the queue item is found under that same path.
    const auto queued = env.queue().findFile(file->getPath());
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->isSet(QueueItem::FLAG_CLIENT_VIEW));
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOAD_PENDING, file->getDownloadState());
    // The view is announced before its file is queued; the state event then tells of the pending
    // download.
    EXPECT_EQ((std::vector<std::string>{"added notes.txt", "state notes.txt"}), recorder.events);
    EXPECT_FALSE(views().addUserFile(request(2)));

    // Stands for the finished content.
    const auto path = file->getPath();
    File::writeFile(path, "downloaded");
    // The path is copied before this, since the view can't be asked once it is gone. Holding the
    // reference any longer would keep the content on disk past removeFile.
    file.reset();
    recorder.events.clear();
    EXPECT_TRUE(views().removeFile(test::makeTTH(2)));
    EXPECT_FALSE(env.queue().findFile(path));
    EXPECT_EQ(std::vector<std::string>{"removed notes.txt"}, recorder.events);
    EXPECT_FALSE(Util::fileExists(path));
    // The first removal took the view out of the manager, so a second one finds nothing and says
    // so.
    EXPECT_FALSE(views().removeFile(test::makeTTH(2)));
}

TEST_F(ViewFileManagerTest, QueueEventsDriveTheState) {
    auto file = views().addUserFile(request(3));
    ASSERT_TRUE(file);
    const auto queued = env.queue().findFile(file->getPath());
    ASSERT_TRUE(queued);

    // The start arrives as a direct call and the tick as a queue event. The tick refreshes the
    // status text, which stands at 0.0% because no byte has been downloaded.
    file->onDownloadStarting(file->getPath());
    env.queue().fire(QueueManagerListener::ItemTick(), queued);
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADING, file->getDownloadState());
    EXPECT_EQ("Running (0.0%)", file->getStatusInfo().str);

    file->onDownloadFailed(file->getPath(), "Connection closed");
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOAD_FAILED, file->getDownloadState());
    EXPECT_EQ("state notes.txt", recorder.events.back());

    // A failure is not final: another download may start on the same view, and its finish then
    // replaces the failed state. The state change is announced before "finished", so a listener to
    // "finished" already sees the file as downloaded.
    file->onDownloadStarting(file->getPath());
    recorder.events.clear();
    env.queue().fire(QueueManagerListener::ItemFinished(), queued, std::string(), HintedUser(), int64_t(0));
    EXPECT_EQ((std::vector<std::string>{"state notes.txt", "finished notes.txt"}), recorder.events);
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADED, file->getDownloadState());
}

// Two sources download segments of one file: the failure of one says nothing once the other has
// finished the whole file.
TEST_F(ViewFileManagerTest, AFileFinishedAfterOneOfItsDownloadsFailedIsDownloaded) {
    auto file = views().addUserFile(request(3));
    ASSERT_TRUE(file);
    const auto queued = env.queue().findFile(file->getPath());
    ASSERT_TRUE(queued);

    // Two starts and one failure leave one download running. The finish has to win over the error
    // that the failed one left in the state and in the status text.
    file->onDownloadStarting(file->getPath());
    file->onDownloadStarting(file->getPath());
    file->onDownloadFailed(file->getPath(), "Connection closed");
    recorder.events.clear();
    env.queue().fire(QueueManagerListener::ItemFinished(), queued, std::string(), HintedUser(), int64_t(0));
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADED, file->getDownloadState());
    EXPECT_EQ("Downloaded", file->getStatusInfo().str);
    EXPECT_TRUE(file->isDownloaded());
    // Only the last event is compared, because the number of state events before it doesn't matter
    // here. The check for an empty list comes first, as back() on an empty vector is undefined.
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ("finished notes.txt", recorder.events.back());
}

// Stands for a connection that is open already: the file is downloaded while it is being queued.
class DownloadedWhileQueued : public QueueManagerListener {
public:
    void on(ItemAdded, const QueueItemPtr& file) noexcept override {
        // As a download would: the directory of opened items need not exist yet.
        File::ensureDirectory(file->getTarget());
        File::writeFile(file->getTarget(), "downloaded");
        // Fired from within the ItemAdded callback, so the finish is delivered before the call
        // that queued the file has returned to the view manager.
        QueueManager::getInstance()->fire(ItemFinished(), file, std::string(), HintedUser(), int64_t(0));
    }
};

TEST_F(ViewFileManagerTest, AFileDownloadedBeforeItsQueueCallReturnsIsViewable) {
    DownloadedWhileQueued downloading;
    env.queue().addListener(&downloading);
    auto file = views().addUserFile(request(21));
    // The listener lives on the stack and must be taken off before the test ends. It is needed for
    // this one call only.
    env.queue().removeListener(&downloading);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isDownloaded());
    EXPECT_EQ("downloaded", File(file->getPath(), File::READ, 0).read());
    EXPECT_EQ(recorder.events.back(), "finished notes.txt");
}

// The peer's data can be on its way when the view goes: the download then creates its file after
// the view deleted what was there, and hands itself back to a queue that no longer knows it.
TEST_F(ViewFileManagerTest, ADownloadThatOutlivesItsViewLeavesNoFileBehind) {
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    const auto alice = hub.join("alice");
    uint8_t seed = 30;
    for (const bool finished : {false, true}) {
        SCOPED_TRACE(finished ? "finished" : "failed");
        // Each pass views a TTH of its own, from seed 30 and then 31, so nothing left by the first
        // pass can affect the second.
        auto data = request(seed++);
        data.user = downloads.onHub(alice);
        auto file = views().addUserFile(data);
        ASSERT_TRUE(file);
        auto* download = downloads.take(alice, std::to_string(seed));
        ASSERT_TRUE(download);
        const auto path = file->getPath();
        // With this reference gone, removeFile ends the view while its download is still out with
        // the driver.
        file.reset();
        ASSERT_TRUE(views().removeFile(data.tth));

        // Writing after the removal puts the file back where the view has just cleaned up, as late
        // data would. The directory is ensured again because it may not exist.
        File::ensureDirectory(path);
        File::writeFile(path, "late data");
        // Handing the download back is the last chance to delete the file, as no view is left to
        // do it. That must work for a finished download and for a failed one.
        env.queue().putDownload(download, finished, false, false);
        EXPECT_FALSE(Util::fileExists(path));
    }
}

// The last reference to a view may go on one thread while a connection thread delivers a download
// event to it: the view must not be torn down before it stops taking those events.
TEST_F(ViewFileManagerTest, AViewGoingWhileADownloadEventReachesItIsNotTornDownUnderIt) {
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    const auto alice = hub.join("alice");
    auto* transfers = DownloadManager::getInstance();
    test::HeldDownloadDelivery held;
    transfers->addListener(&held);
    auto data = request(40);
    data.user = downloads.onHub(alice);
    auto file = views().addUserFile(data);
    ASSERT_TRUE(file);
    auto* download = downloads.take(alice, "40");
    ASSERT_TRUE(download);
    const auto path = file->getPath();
    File::ensureDirectory(path);
    File::writeFile(path, "downloading");

    std::thread delivering([&] { transfers->fire(DownloadManagerListener::Starting(), download); });
    // Returns once the delivery has reached the held listener. The delivery then stays there until
    // release is set, so the steps below surely run in the middle of it.
    held.entered.get_future().wait();
    ASSERT_TRUE(views().removeFile(data.tth));
    // Dropping the last reference may have to wait for the delivery to end. On the test's own
    // thread that would block forever, because this thread is the one that sets release. The
    // pointer is moved into the lambda so that no other reference stays behind, and the lambda is
    // mutable so that it can reset it.
    std::thread releasing([last = std::move(file)]() mutable { last.reset(); });
    // A view torn down at once deletes its content before it waits for the delivery.
    for (int i = 0; i < 40 && Util::fileExists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // When the view waits as it should, the file stays and the loop above runs its full 40 rounds
    // of 5 ms, about 200 ms. Release has to be set before the joins, or both threads would be
    // waited for in vain.
    held.release.set_value();
    delivering.join();
    releasing.join();
    transfers->removeListener(&held);

    // Checked after both joins: by now the delivery is over and the view is gone, so its content
    // must be gone too.
    EXPECT_FALSE(Util::fileExists(path));
    env.queue().putDownload(download, false, false, false);
}

// Another session's removal can come as soon as the view is announced, before its file is queued:
// the download must not stay queued for a view that is gone, or the file could not be viewed again.
class RemovedOnceAnnounced : public ViewFileManagerListener {
public:
    // The removal runs inside the announcement, on the same thread. It therefore hits the gap
    // between announcing and queueing in every run, with no timing involved.
    void on(FileAdded, const ViewFile::Ptr& file) noexcept override {
        ViewFileManager::getInstance()->removeFile(file->getTTH());
    }
};

TEST_F(ViewFileManagerTest, AViewRemovedBeforeItsFileIsQueuedLeavesNothingQueued) {
    RemovedOnceAnnounced removing;
    views().addListener(&removing);
    const auto file = views().addUserFile(request(50));
    views().removeListener(&removing);
    // The caller still gets the view, although the manager no longer knows it. The view's own TTH
    // and path are used to show that neither the manager nor the queue kept anything.
    ASSERT_TRUE(file);
    EXPECT_FALSE(views().getFile(file->getTTH()));
    EXPECT_FALSE(env.queue().findFile(file->getPath()));
    EXPECT_EQ((std::vector<std::string>{"added notes.txt", "removed notes.txt"}), recorder.events);

    // A download left in the queue would stand in the way of this second request for the same TTH.
    EXPECT_TRUE(views().addUserFile(request(50)));
}

// A finished file of a bundle the queue still holds can be in the share at its target: closing its
// view must leave the bundle's file alone.
TEST_F(ViewFileManagerTest, ClosingTheViewOfAFinishedQueuedFileKeepsItInTheQueue) {
    env.settings().setBool(SettingsManager::DLAutoDetect, false);
    env.settings().setBool(SettingsManager::AutoSearch, false);
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    const auto alice = hub.join("alice");
    const auto queued = downloads.addBundle("Rel", {"a.txt"}, test::QueueDownloadDriver::BLOCK, {alice}).front();
    ASSERT_TRUE(downloads.finishNext(alice));
    // The bundle may be marked complete some time after the download has finished, so the test
    // waits for it instead of checking at once.
    ASSERT_TRUE(test::eventually([&] { return queued->getBundle()->isCompleted(); }));
    // The share entry points at the bundle's own target. The local view opened below therefore has
    // the same path as the queue item, and a removal that went by path would hit the bundle's
    // file.
    ASSERT_TRUE(ShareManager::getInstance()->addTempShare(queued->getTTH(), "a.txt", queued->getTarget(),
                                                          queued->getSize(), 0, nullptr));

    const auto file = views().addLocalFile(queued->getTTH(), true);
    ASSERT_TRUE(file);
    ASSERT_EQ(queued->getTarget(), file->getPath());
    EXPECT_TRUE(views().removeFile(queued->getTTH()));
    // Compares pointers: it has to be the same queue item, not a new one at the same target.
    EXPECT_TRUE(env.queue().findFile(queued->getTarget()) == queued);
    EXPECT_TRUE(Util::fileExists(queued->getTarget()));
}

TEST_F(ViewFileManagerTest, ReadIsAnnouncedOnce) {
    // The returned view isn't kept. The manager holds a reference of its own, so setRead can still
    // find it.
    ASSERT_TRUE(views().addUserFile(request(4)));
    recorder.events.clear();
    EXPECT_TRUE(views().setRead(test::makeTTH(4)));
    // The result says whether the view exists, not whether anything changed, so a second call
    // gives true again without a second event.
    EXPECT_TRUE(views().setRead(test::makeTTH(4)));
    EXPECT_EQ(std::vector<std::string>{"read notes.txt"}, recorder.events);
    EXPECT_FALSE(views().setRead(test::makeTTH(5)));
}

// addUserFile and addLocalFile throw their refusals. The Notify variants turn the same refusal
// into a log line with the file's name and return null.
TEST_F(ViewFileManagerTest, RefusalsAreThrownOrLogged) {
    auto own = request(6);
    own.user = HintedUser(ClientManager::getInstance()->getOwnUser(), "adc://hub.example:1511");
    try {
        views().addUserFile(own);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("You're trying to download from yourself!", e.what());
    }
    try {
        views().addLocalFile(test::makeTTH(7), false);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("File not found", e.what());
    }

    EXPECT_FALSE(views().addLocalFileNotify(test::makeTTH(7), false, "gone.txt"));
    EXPECT_TRUE(env.log.waitForText("Failed to open the file gone.txt: File not found"));
    auto empty = request(8, "empty.bin");
    empty.size = 0;
    // What lies where the refused file would have gone is not the view's to delete.
    const auto target = QueueManager::buildOpenedItemTarget(empty.fileName, empty.tth);
    File::ensureDirectory(target);
    File::writeFile(target, "someone else's");
    EXPECT_FALSE(views().addUserFileNotify(empty));
    EXPECT_EQ("someone else's", File(target, File::READ, 0).read());
    File::deleteFile(target);
    EXPECT_TRUE(env.log.waitForText("Failed to queue the file empty.bin from a user " +
                                    ClientManager::getInstance()->getNicksText(empty.user) +
                                    ": A zero-byte file can't be opened"));
    // None of the refusals, thrown or logged, may leave a view behind.
    EXPECT_TRUE(views().getFiles().empty());
}

} // namespace
} // namespace vesk
