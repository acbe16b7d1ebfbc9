#include <torvane/Bundle.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HeldCompletionCheck.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/TestDownload.h"
#include "support/QueueTestEnvironment.h"
#include "support/ShareDiskEnvironment.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;

// Completion hook subscribers that reject while told to and count their calls.
struct Validator {
    std::atomic<bool> rejectFiles{false};
    std::atomic<bool> rejectBundles{false};
    std::atomic<int> fileCalls{0};
    std::atomic<int> bundleCalls{0};

    ActionHookResult<std::nullptr_t> checkFile(const QueueItemPtr&, const ActionHookDataGetter<std::nullptr_t>& getter) {
        ++fileCalls;
        return rejectFiles ? getter.makeRejection("crc", "bad checksum") : ActionHookResult<std::nullptr_t>();
    }
    ActionHookResult<std::nullptr_t> checkBundle(const BundlePtr&, const ActionHookDataGetter<std::nullptr_t>& getter) {
        ++bundleCalls;
        return rejectBundles ? getter.makeRejection("nfo", "no info file") : ActionHookResult<std::nullptr_t>();
    }
};

// A file completion hook's subscriber that rejects the file of one name.
struct RejectNamed {
    std::string name;
    ActionHookResult<std::nullptr_t> check(const QueueItemPtr& file, const ActionHookDataGetter<std::nullptr_t>& getter) {
        return file->getTargetFileName() == name ? getter.makeRejection("crc", "bad checksum")
                                                 : ActionHookResult<std::nullptr_t>();
    }
};

class QueueCompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = hub.join("alice");
        env.settings().setBool(S::DLAutoDetect, false);
    }
    void TearDown() override {
        if (runningDownload)
            queue().putDownload(runningDownload, false, false, false);
    }

    QueueManager& queue() { return env.queue(); }
    bool logged(const std::string& text) {
        const auto texts = env.queueLog();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    bool becomes(const BundlePtr& bundle, Bundle::Status status) {
        return test::eventually([&] { return bundle->getStatus() == status; });
    }
    // A file whose download runs, of a bundle of its own; the queue's second ticks announce it.
    QueueItemPtr runningFileOfAnotherUser() {
        const auto bob = hub.join("bob");
        const auto file = downloads.addBundle("Running", {"r.bin"}, BLOCK, {bob}).front();
        runningDownload = downloads.take(bob, "running");
        return file;
    }
    // The queue runs its tasks one at a time in their order: once the tick task posted now has
    // announced the running file, every task posted before it has run.
    bool tasksBeforeRunOut(const QueueItemPtr& running) {
        env.events.clear();
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
        return test::eventually([&] { return env.events.has("itemTick " + running->getTarget()); });
    }
    // Bundle "Rel" of a.bin and b.bin, completed, with b.bin since deleted from its target; empty
    // when the bundle did not complete.
    QueueItemList completedRelWithItsSecondFileDeleted() {
        auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
        for (size_t i = 0; i < files.size(); ++i)
            downloads.finishNext(alice);
        if (!becomes(files.front()->getBundle(), Bundle::STATUS_COMPLETED))
            return {};
        File::deleteFile(files[1]->getTarget());
        return files;
    }
    // A finished bundle of a.bin and b.bin whose files the file hook refused, that hook gone again;
    // its failed files, empty when the bundle did not end in a validation error.
    QueueItemList bothFilesRejectedByTheFileHook(const std::string& name) {
        Validator rejecter;
        rejecter.rejectFiles = true;
        queue().fileCompletedHook.addSubscriber({"files", "File checker", nullptr}, &Validator::checkFile, &rejecter);
        const auto files = downloads.addBundle(name, {"a.bin", "b.bin"}, BLOCK, {alice});
        const auto bundle = files.front()->getBundle();
        for (size_t i = 0; i < files.size(); ++i)
            downloads.finishNext(alice);
        const bool failed = becomes(bundle, Bundle::STATUS_VALIDATION_ERROR);
        queue().fileCompletedHook.removeSubscriber("files");
        return failed ? queue().readLocked([&bundle] { return bundle->getFailedFiles(); }) : QueueItemList();
    }
    // A finished bundle of one file whose completion the validator's hook refuses.
    BundlePtr finishRejectedByHook(Validator& validator) {
        validator.rejectBundles = true;
        queue().bundleCompletedHook.addSubscriber({"bundles", "Bundle checker", nullptr}, &Validator::checkBundle,
                                                  &validator);
        const auto bundle = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front()->getBundle();
        downloads.finishNext(alice);
        EXPECT_TRUE(becomes(bundle, Bundle::STATUS_VALIDATION_ERROR));
        return bundle;
    }
    // A directory in the target's place: the finished file stays downloaded in its temporary file.
    QueueItemPtr finishWithTargetBlocked(const std::string& bundle, const std::string& name,
                                         const QueueItemPtr& running) {
        const auto file = downloads.addBundle(bundle, {name}, BLOCK, {alice}).front();
        File::ensureDirectory(file->getTarget() + "/");
        EXPECT_EQ(file, downloads.finishNext(alice));
        EXPECT_TRUE(tasksBeforeRunOut(running));
        return file;
    }
    int logCount(const std::string& text) {
        const auto texts = env.queueLog();
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    std::string notShared(const BundlePtr& bundle) {
        return "The bundle " + bundle->getTarget() + " isn't in a shared folder, please add it in share manually";
    }

    test::TestTimerClock clock;
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    OnlineUserPtr alice;
    Download* runningDownload = nullptr;
};

// Queued again after its data was deleted, a completed bundle drops the finished files that are
// gone: listeners must hear of each, or their views keep files the queue no longer holds.
TEST_F(QueueCompletionTest, FinishedFilesDroppedWhenABundleIsQueuedAgainAreAnnounced) {
    const auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    for (size_t i = 0; i < files.size(); ++i)
        downloads.finishNext(alice);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    for (const auto& file : files)
        File::deleteFile(file->getTarget());

    env.events.clear();
    BundleAddData data("Rel", Priority::DEFAULT, 0);
    BundleFileAddDataList again = {{"a.bin", files.front()->getTTH(), files.front()->getSize()}};
    std::string error;
    ASSERT_TRUE(queue().createDirectoryBundleHooked({env.config.path() + "dl/", HintedUser(), nullptr}, data, again,
                                                    error))
        << error;
    for (const auto& file : files) {
        EXPECT_NE(file, queue().findFile(file->getTarget())) << file->getTarget();
        EXPECT_TRUE(env.events.has("itemRemoved " + file->getTarget())) << file->getTarget();
    }
}

TEST_F(QueueCompletionTest, ABundleCompletesOnceWhenItsLastFileIsDone) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin", "c.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    for (size_t i = 0; i < files.size(); ++i)
        downloads.finishNext(alice);

    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    for (const auto& file : files) {
        EXPECT_TRUE(Util::fileExists(file->getTarget())) << file->getTarget();
        EXPECT_EQ(QueueItem::STATUS_COMPLETED, file->getStatus());
    }
    EXPECT_EQ(3u, bundle->getFinishedFiles().size());
    EXPECT_GT(bundle->getTimeFinished(), 0);
    ASSERT_TRUE(test::eventually([&] { return logged(notShared(bundle)); }));
    const auto log = env.queueLog();
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "The bundle Rel has finished downloading"));
    EXPECT_EQ(1, std::count(log.begin(), log.end(), notShared(bundle)));
}

TEST_F(QueueCompletionTest, AFileHookRejectionHoldsTheBundleUntilItIsValidatedAgain) {
    Validator validator;
    validator.rejectFiles = true;
    queue().fileCompletedHook.addSubscriber({"files", "File checker", nullptr}, &Validator::checkFile, &validator);
    queue().bundleCompletedHook.addSubscriber({"bundles", "Bundle checker", nullptr}, &Validator::checkBundle,
                                              &validator);
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto rejected = downloads.finishNext(alice);
    ASSERT_TRUE(rejected);
    ASSERT_TRUE(test::eventually([&] { return rejected->getStatus() == QueueItem::STATUS_VALIDATION_ERROR; }));
    validator.rejectFiles = false;
    const auto passed = downloads.finishNext(alice);
    ASSERT_TRUE(passed);

    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_VALIDATION_ERROR));
    EXPECT_EQ("File checker: bad checksum", bundle->getLastError());
    EXPECT_EQ(QueueItem::STATUS_COMPLETED, passed->getStatus());
    EXPECT_EQ(0, validator.bundleCalls);
    EXPECT_FALSE(logged("The bundle Rel has finished downloading"));

    // Retried: only the failed file is asked again, then the bundle.
    const int fileCallsBefore = validator.fileCalls;
    queue().shareBundle(bundle, false);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    EXPECT_EQ(fileCallsBefore + 1, validator.fileCalls);
    EXPECT_EQ(1, validator.bundleCalls);
    EXPECT_EQ("", bundle->getLastError());
    EXPECT_EQ(QueueItem::STATUS_COMPLETED, rejected->getStatus());
    EXPECT_TRUE(test::eventually([&] { return logged(notShared(bundle)); }));
}

TEST_F(QueueCompletionTest, ABundleHookRejectionCanBeSkipped) {
    Validator validator;
    const auto bundle = finishRejectedByHook(validator);
    ASSERT_EQ(Bundle::STATUS_VALIDATION_ERROR, bundle->getStatus());
    EXPECT_EQ("Bundle checker: no info file", bundle->getLastError());

    queue().shareBundle(bundle, true);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    EXPECT_EQ(1, validator.bundleCalls);
    EXPECT_TRUE(test::eventually([&] { return logged(notShared(bundle)); }));
}

// A share asked for a bundle that then leaves the queue does nothing once its turn comes.
TEST_F(QueueCompletionTest, AShareOfABundleRemovedBeforeItsTurnIsDropped) {
    const auto running = runningFileOfAnotherUser();
    Validator validator;
    const auto bundle = finishRejectedByHook(validator);
    ASSERT_EQ(Bundle::STATUS_VALIDATION_ERROR, bundle->getStatus());
    queue().bundleCompletedHook.removeSubscriber("bundles");

    queue().removeBundle(bundle, false);
    queue().shareBundle(bundle, true);
    ASSERT_TRUE(tasksBeforeRunOut(running));
    EXPECT_EQ(Bundle::STATUS_VALIDATION_ERROR, bundle->getStatus());
    EXPECT_FALSE(env.events.has("bundleStatus Rel"));
    EXPECT_FALSE(logged(notShared(bundle)));
}

TEST_F(QueueCompletionTest, AFinishedFileGoesBesideItsTemporaryFileWhenTheTargetCannotBeWritten) {
    auto file = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front();
    // A plain file where the target's directory should be.
    const std::string blocked = env.config.path() + "blocked";
    env.config.write("blocked", "");
    const std::string temp = env.config.path() + "temp/a.bin.dctmp";
    File::ensureDirectory(temp);
    File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("data", 4);

    queue().renameDownloadedFile(temp, blocked + "/sub/a.bin", file);
    EXPECT_TRUE(Util::fileExists(env.config.path() + "temp/a.bin"));
    EXPECT_TRUE(test::eventually([&] {
        const auto log = env.queueLog();
        return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.rfind("Failed to move the file " + env.config.path() + "temp/a.bin to " + blocked + "/sub/ (",
                              0) == 0;
        });
    }));
}

// A directory in the target's place stops both the move and the move beside the temporary file.
TEST_F(QueueCompletionTest, AFinishedFileThatCannotBeMovedStaysInItsTemporaryFileAndDoesNotComplete) {
    const auto file = finishWithTargetBlocked("Rel", "a.bin", runningFileOfAnotherUser());
    const auto bundle = file->getBundle();

    const std::string temp = file->getTempTarget();
    EXPECT_EQ(BLOCK, File::getSize(temp));
    EXPECT_EQ(QueueItem::STATUS_DOWNLOADED, file->getStatus());
    EXPECT_EQ(Bundle::STATUS_DOWNLOADED, bundle->getStatus());
    const auto log = env.queueLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.rfind("Unable to rename " + temp + ": ", 0) == 0;
    }));
    EXPECT_FALSE(logged("The bundle " + bundle->getName() + " has finished downloading"));
}

// A bundle resting as downloaded (its file could not be moved) that new files reopen is queued
// again: listeners must hear of it, or their views show it downloaded while it downloads.
TEST_F(QueueCompletionTest, ADownloadedBundleReopenedByNewFilesAnnouncesItsStatus) {
    const auto file = finishWithTargetBlocked("Rel", "a.bin", runningFileOfAnotherUser());
    const auto bundle = file->getBundle();
    ASSERT_EQ(Bundle::STATUS_DOWNLOADED, bundle->getStatus());

    env.events.clear();
    downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice});
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_TRUE(env.events.has("bundleStatus Rel"));
}

// The temporary file of a finished file that could not be moved holds the only copy of its data.
TEST_F(QueueCompletionTest, RemovingAFinishedFileThatCouldNotBeMovedKeepsItsDataUnlessAskedToDelete) {
    const auto running = runningFileOfAnotherUser();
    for (const bool deleteData : {false, true}) {
        SCOPED_TRACE(deleteData ? "deleting data" : "keeping data");
        const auto name = std::string(deleteData ? "deleted" : "kept") + ".bin";
        const auto file = finishWithTargetBlocked(deleteData ? "Deleted" : "Kept", name, running);
        const std::string temp = file->getTempTarget();
        ASSERT_EQ(BLOCK, File::getSize(temp));

        queue().removeFile(file, deleteData);
        EXPECT_EQ(deleteData ? -1 : BLOCK, File::getSize(temp));
        EXPECT_EQ(!deleteData, logged("The downloaded data of " + file->getTarget() +
                                      " could not be moved there and was kept in " + temp));
    }
}

TEST_F(QueueCompletionTest, NewFilesQueuedIntoACompletedBundleReopenIt) {
    const auto files = completedRelWithItsSecondFileDeleted();
    ASSERT_FALSE(files.empty());
    const auto bundle = files.front()->getBundle();

    auto added = downloads.addBundle("Rel", {"c.bin"}, BLOCK, {alice});
    EXPECT_EQ(bundle, added.front()->getBundle());
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_TRUE(logged("The bundle Rel has been re-added for downloading"));
    // The deleted file left the bundle; the one still on disk stays finished.
    EXPECT_EQ(QueueItemList{files[0]}, bundle->getFinishedFiles());
    EXPECT_FALSE(queue().findFile(files[1]->getTarget()));
}

// Reopening changes what the bundle holds (new files in, deleted finished ones out): views that
// took its size from the content event would keep the old one.
TEST_F(QueueCompletionTest, ABundleReopenedByNewFilesAnnouncesItsNewContent) {
    // A new bundle's first search would otherwise hold back its updates for 10 s.
    env.settings().setBool(S::AutoSearch, false);
    const auto files = completedRelWithItsSecondFileDeleted();
    ASSERT_FALSE(files.empty());
    const auto bundle = files.front()->getBundle();

    env.events.clear();
    downloads.addBundle("Rel", {"c.bin", "d.bin", "e.bin"}, BLOCK, {alice});
    ASSERT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_EQ(4 * BLOCK, queue().readLocked([&bundle] { return bundle->getSize(); }));
    EXPECT_TRUE(test::eventually([&] {
        clock.advance(std::chrono::milliseconds(1001));
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
        return env.events.has("bundleContent Rel");
    }));
}

// Reopened, a bundle is downloading again: the rejection of its completion no longer stands.
TEST_F(QueueCompletionTest, ABundleReopenedAfterItsHookRejectedItKeepsNoError) {
    Validator validator;
    const auto bundle = finishRejectedByHook(validator);
    ASSERT_EQ(Bundle::STATUS_VALIDATION_ERROR, bundle->getStatus());
    ASSERT_TRUE(bundle->getHookError());

    downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice});
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_FALSE(queue().readLocked([&bundle] { return bundle->getHookError(); }));
    EXPECT_EQ("", bundle->getLastError());
    queue().bundleCompletedHook.removeSubscriber("bundles");
}

TEST_F(QueueCompletionTest, RemovingTheLastQueuedFileLetsTheBundleComplete) {
    // A new bundle's first search would otherwise hold the key of the bundle's delayed check.
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(tasksBeforeRunOut(running)) << "the finished file's own check of its bundle is over";
    const auto removed = finished == files[0] ? files[1] : files[0];
    queue().removeFile(removed, false);
    EXPECT_TRUE(env.events.has("itemRemoved " + removed->getTarget()));
    // The check waits for the removals of a batch to be over.
    clock.advance(std::chrono::milliseconds(2900));
    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    EXPECT_EQ(Bundle::STATUS_DOWNLOADED, bundle->getStatus());
    clock.advance(std::chrono::milliseconds(200));
    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));

    // A bundle losing its last file is gone.
    auto single = downloads.addBundle("Other", {"x.bin"}, BLOCK, {alice}).front();
    const auto other = single->getBundle();
    const std::string bundleFile = other->getBundleFile();
    queue().saveQueue(true);
    ASSERT_TRUE(Util::fileExists(bundleFile));
    queue().removeFile(single, false);
    EXPECT_FALSE(queue().findBundle(other->getToken()));
    EXPECT_FALSE(Util::fileExists(bundleFile));
    EXPECT_TRUE(env.events.has("bundleRemoved Other"));
}

// The last file's completion task, held by its hook, and the delayed check after the removal of
// the other file both find the bundle finished: it is announced and shared once.
TEST_F(QueueCompletionTest, ABundleFinishedByItsFileAndByTheCheckAfterARemovalCompletesOnce) {
    env.settings().setBool(S::AutoSearch, false);
    test::HeldCompletionCheck<QueueItemPtr> held;
    held.subscribeTo(queue().fileCompletedHook);

    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto finished = downloads.finishNext(alice);
    held.entered.get_future().wait();
    queue().removeFile(finished == files[0] ? files[1] : files[0], false);
    // The delayed check is due and waits behind the held completion task.
    clock.advance(std::chrono::milliseconds(3100));
    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    held.release.set_value();

    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    ASSERT_TRUE(test::eventually([&] { return logged(notShared(bundle)); }));
    EXPECT_EQ(1, logCount("The bundle Rel has finished downloading"));
    queue().fileCompletedHook.removeSubscriber("held");
}

// A file queued into the bundle while its completion hook runs re-opens it: the hook's approval
// must not mark the bundle completed or share it while that file is still to download.
TEST_F(QueueCompletionTest, ABundleReopenedWhileItsHookRunsStaysQueued) {
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    test::HeldCompletionCheck<BundlePtr> held;
    held.subscribeTo(queue().bundleCompletedHook);

    const auto first = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front();
    const auto bundle = first->getBundle();
    downloads.finishNext(alice);
    held.entered.get_future().wait();
    const auto added = downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice}).front();
    ASSERT_EQ(bundle, added->getBundle());
    ASSERT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    held.release.set_value();

    ASSERT_TRUE(tasksBeforeRunOut(running));
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_FALSE(logged(notShared(bundle)));
    queue().bundleCompletedHook.removeSubscriber("held");

    // Its last file done, the bundle finishes as any other.
    downloads.finishNext(alice);
    EXPECT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    EXPECT_TRUE(test::eventually([&] { return logged(notShared(bundle)); }));
}

// Re-opened and finished again before the bundle hook answers: the hook has not seen the new file,
// which has not been through its own completion hooks either. The bundle's own finish, once they
// have run, decides: here the new file is rejected, so the bundle is not completed.
TEST_F(QueueCompletionTest, ABundleFinishedAgainWhileItsHookRunsWaitsForItsNewFilesHooks) {
    env.settings().setBool(S::AutoSearch, false);
    test::HeldCompletionCheck<BundlePtr> held;
    held.subscribeTo(queue().bundleCompletedHook);
    RejectNamed rejecter{"b.bin"};
    queue().fileCompletedHook.addSubscriber({"named", "Named file checker", nullptr}, &RejectNamed::check, &rejecter);

    const auto bundle = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front()->getBundle();
    downloads.finishNext(alice);
    held.entered.get_future().wait();
    queue().bundleCompletedHook.removeSubscriber("held");
    ASSERT_EQ(bundle, downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice}).front()->getBundle());
    downloads.finishNext(alice);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_DOWNLOADED));
    held.release.set_value();

    EXPECT_TRUE(becomes(bundle, Bundle::STATUS_VALIDATION_ERROR));
    EXPECT_FALSE(logged(notShared(bundle)));
    queue().fileCompletedHook.removeSubscriber("named");
}

// Re-opened and finished again after its finish was handed on, while the queue's thread is still busy
// with another bundle's file: the sharing task has not started, and its new file's hooks come after it.
TEST_F(QueueCompletionTest, ABundleFinishedAgainBeforeItsSharingTaskStartsWaitsForItsNewFilesHooks) {
    env.settings().setBool(S::AutoSearch, false);
    struct Gate {
        explicit Gate(std::string fileName) : name(std::move(fileName)) {}
        std::string name;
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    // Holds the files of the gates' names, each until released, and rejects one more.
    struct GatedChecker {
        std::vector<Gate*> gates;
        std::string rejected;
        ActionHookResult<std::nullptr_t> check(const QueueItemPtr& file,
                                               const ActionHookDataGetter<std::nullptr_t>& getter) {
            for (auto* gate : gates) {
                if (file->getTargetFileName() == gate->name) {
                    gate->entered.set_value();
                    gate->released.wait();
                }
            }
            return file->getTargetFileName() == rejected ? getter.makeRejection("crc", "bad checksum")
                                                         : ActionHookResult<std::nullptr_t>();
        }
    };
    Gate first("a.bin");
    Gate other("o.bin");
    GatedChecker checker{{&first, &other}, "b.bin"};
    queue().fileCompletedHook.addSubscriber({"gated", "Gated file checker", nullptr}, &GatedChecker::check, &checker);
    const auto bob = hub.join("bob");

    const auto bundle = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front()->getBundle();
    downloads.addBundle("Other", {"o.bin"}, BLOCK, {bob});
    downloads.finishNext(alice);
    first.entered.get_future().wait();
    downloads.finishNext(bob);
    first.release.set_value();
    // The bundle's finish has queued its sharing task behind the other file's, which now waits.
    other.entered.get_future().wait();
    ASSERT_EQ(bundle, downloads.addBundle("Rel", {"b.bin"}, BLOCK, {alice}).front()->getBundle());
    downloads.finishNext(alice);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_DOWNLOADED));
    other.release.set_value();

    EXPECT_TRUE(becomes(bundle, Bundle::STATUS_VALIDATION_ERROR));
    EXPECT_FALSE(logged(notShared(bundle)));
    queue().fileCompletedHook.removeSubscriber("gated");
}

// The bundle hook may wait long on an API client: a bundle removed meanwhile is gone when it
// answers, and is neither marked completed nor offered to the share.
TEST_F(QueueCompletionTest, ABundleRemovedWhileItsHookRunsIsNotCompletedOrShared) {
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    test::HeldCompletionCheck<BundlePtr> held;
    held.subscribeTo(queue().bundleCompletedHook);

    const auto bundle = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front()->getBundle();
    downloads.finishNext(alice);
    held.entered.get_future().wait();
    queue().removeBundle(bundle, false);
    env.events.clear();
    held.release.set_value();

    ASSERT_TRUE(tasksBeforeRunOut(running));
    queue().bundleCompletedHook.removeSubscriber("held");
    EXPECT_NE(Bundle::STATUS_COMPLETED, bundle->getStatus());
    EXPECT_FALSE(env.events.has("bundleStatus Rel"));
    EXPECT_FALSE(logged(notShared(bundle)));
}

// A file's completion task waits its turn behind others; a bundle removed meanwhile is gone: its
// file is neither validated nor announced, and the bundle is not reported finished.
TEST_F(QueueCompletionTest, AFileOfABundleRemovedBeforeItsCompletionTaskRunsIsLeftAlone) {
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    struct HoldFirstCheck {
        std::promise<void>& entered;
        std::shared_future<void> released;
        std::mutex checkedLock;
        std::vector<std::string> checked;
        ActionHookResult<std::nullptr_t> check(const QueueItemPtr& file, const ActionHookDataGetter<std::nullptr_t>&) {
            bool first;
            {
                std::lock_guard<std::mutex> l(checkedLock);
                first = checked.empty();
                checked.push_back(file->getTarget());
            }
            if (first) {
                entered.set_value();
                released.wait();
            }
            return {};
        }
    } held{entered, released, {}, {}};
    queue().fileCompletedHook.addSubscriber({"held", "Held check", nullptr}, &HoldFirstCheck::check, &held);

    const auto first = downloads.addBundle("First", {"a.bin"}, BLOCK, {alice}).front();
    ASSERT_EQ(first, downloads.finishNext(alice));
    entered.get_future().wait();
    const auto second = downloads.addBundle("Second", {"b.bin"}, BLOCK, {alice}).front();
    ASSERT_EQ(second, downloads.finishNext(alice));
    queue().removeBundle(second->getBundle(), false);
    env.events.clear();
    release.set_value();

    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    ASSERT_TRUE(test::eventually([&] { return env.events.has("itemTick " + running->getTarget()); }));
    queue().fileCompletedHook.removeSubscriber("held");
    EXPECT_EQ(std::vector<std::string>{first->getTarget()}, held.checked);
    EXPECT_FALSE(env.events.has("itemStatus " + second->getTarget()));
    EXPECT_EQ(0, logCount("The bundle Second has finished downloading"));
    EXPECT_TRUE(becomes(first->getBundle(), Bundle::STATUS_COMPLETED));
}

// Validated again, a bundle's failed files go through the hook one after another, and the hook may
// wait long on an API client for the first. A second removed meanwhile, alone or with its bundle,
// is gone: it is neither validated nor announced again.
TEST_F(QueueCompletionTest, AFailedFileRemovedWhileAnotherIsValidatedAgainIsLeftAlone) {
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    for (const bool wholeBundle : {false, true}) {
        const std::string name = wholeBundle ? "Bundle" : "File";
        SCOPED_TRACE(name);
        const auto failed = bothFilesRejectedByTheFileHook(name);
        ASSERT_EQ(2u, failed.size());
        const auto bundle = failed.front()->getBundle();

        test::HeldCompletionCheck<QueueItemPtr> held;
        held.subscribeTo(queue().fileCompletedHook);
        Validator counter;
        queue().fileCompletedHook.addSubscriber({"counter", "Counter", nullptr}, &Validator::checkFile, &counter);
        queue().shareBundle(bundle, false);
        held.entered.get_future().wait();
        queue().fileCompletedHook.removeSubscriber("held");
        if (wholeBundle)
            queue().removeBundle(bundle, false);
        else
            queue().removeFile(failed[1], false);
        env.events.clear();
        held.release.set_value();

        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
        ASSERT_TRUE(test::eventually([&] { return env.events.has("itemTick " + running->getTarget()); }));
        queue().fileCompletedHook.removeSubscriber("counter");
        EXPECT_EQ(1, counter.fileCalls);
        EXPECT_FALSE(env.events.has("itemStatus " + failed[1]->getTarget()));
        if (!wholeBundle) {
            EXPECT_EQ(Bundle::STATUS_COMPLETED, bundle->getStatus());
        }
    }
}

// The failed file that the hook is validating again is removed before the hook rejects it once more:
// gone from the bundle, it must not hold the bundle in a validation error that no file of it has.
TEST_F(QueueCompletionTest, AFailedFileRemovedWhileItIsValidatedAgainLeavesTheBundleToItsOtherFiles) {
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    const auto failed = bothFilesRejectedByTheFileHook("Rel");
    ASSERT_EQ(2u, failed.size());
    const auto bundle = failed.front()->getBundle();

    test::HeldCompletionCheck<QueueItemPtr> held;
    held.subscribeTo(queue().fileCompletedHook);
    RejectNamed stillBad{failed[0]->getTargetFileName()};
    queue().fileCompletedHook.addSubscriber({"named", "Named checker", nullptr}, &RejectNamed::check, &stillBad);
    queue().shareBundle(bundle, false);
    held.entered.get_future().wait();
    queue().fileCompletedHook.removeSubscriber("held");
    queue().removeFile(failed[0], false);
    held.release.set_value();

    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    ASSERT_TRUE(test::eventually([&] { return env.events.has("itemTick " + running->getTarget()); }));
    queue().fileCompletedHook.removeSubscriber("named");
    EXPECT_EQ(Bundle::STATUS_COMPLETED, bundle->getStatus());
    EXPECT_TRUE(queue().readLocked([&bundle] { return bundle->getFailedFiles().empty(); }));
}

// Until it is moved into place, a file just downloaded has its data in its temporary file: a bundle
// reopened in that moment must keep it, not drop it as deleted.
TEST_F(QueueCompletionTest, AFileFinishedAsItsBundleIsReopenedStaysInTheBundle) {
    env.settings().setBool(S::AutoSearch, false);
    const auto running = runningFileOfAnotherUser();
    const auto first = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front();
    const auto bundle = first->getBundle();
    // Files queued into the bundle as soon as it is downloaded, before its last file is moved.
    struct AddWhenDownloaded : QueueManagerListener {
        test::QueueDownloadDriver& downloads;
        OnlineUserPtr source;
        BundlePtr bundle;
        QueueItemPtr added;
        AddWhenDownloaded(test::QueueDownloadDriver& downloads, OnlineUserPtr source, BundlePtr bundle)
            : downloads(downloads), source(std::move(source)), bundle(std::move(bundle)) {}
        void on(BundleStatus, const BundlePtr& changed) noexcept override {
            if (changed == bundle && !added && changed->getStatus() == Bundle::STATUS_DOWNLOADED)
                added = downloads.addBundle("Rel", {"b.bin"}, BLOCK, {source}).front();
        }
    } adder(downloads, alice, bundle);
    queue().addListener(&adder);
    downloads.finishNext(alice);
    queue().removeListener(&adder);
    ASSERT_TRUE(adder.added);
    ASSERT_TRUE(tasksBeforeRunOut(running));

    EXPECT_TRUE(Util::fileExists(first->getTarget()));
    EXPECT_EQ(first, queue().findFile(first->getTarget()));
    EXPECT_EQ(bundle, first->getBundle());
    EXPECT_EQ(QueueItemList{first}, bundle->getFinishedFiles());
    EXPECT_EQ(QueueItem::STATUS_COMPLETED, first->getStatus());
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());

    downloads.finishNext(alice);
    EXPECT_TRUE(becomes(bundle, Bundle::STATUS_COMPLETED));
    EXPECT_EQ(2u, bundle->getFinishedFiles().size());
}

TEST_F(QueueCompletionTest, AStatusSetFromTwoThreadsAtOnceIsAnnouncedOnce) {
    const auto bundle = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front()->getBundle();
    for (int round = 0; round < 200; ++round) {
        queue().setBundleStatus(bundle, Bundle::STATUS_QUEUED);
        env.events.clear();
        std::atomic<int> ready{0};
        const auto finish = [&] {
            // Both threads are running before either sets the status.
            ++ready;
            while (ready < 2) {
            }
            queue().setBundleStatusIfChanged(bundle, Bundle::STATUS_DOWNLOADED);
        };
        std::thread first(finish);
        std::thread second(finish);
        first.join();
        second.join();
        ASSERT_EQ(std::vector<std::string>{"bundleStatus Rel"}, env.events.events()) << round;
    }
}

// The share on real files: finished bundles inside a shared root become part of it.
class QueueSharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.settings().setBool(S::DLAutoDetect, false);
        queue().loadQueue(env.startupLoader());
        queue().addListener(&events);
        alice = hub.join("alice");
        env.writeFile("Downloads/placeholder.txt");
        env.addRoot("Downloads/", "Downloads");
    }
    void TearDown() override { queue().removeListener(&events); }

    QueueManager& queue() { return *QueueManager::getInstance(); }
    bool becomes(const BundlePtr& bundle, Bundle::Status status) {
        return test::eventually([&] { return bundle->getStatus() == status; });
    }

    test::ShareDiskEnvironment env;
    test::ScopedInstances<DownloadManager, UploadManager, DirectoryListingManager> transfers;
    test::QueueEventRecorder events;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.path("Downloads/"), hubUrl, true};
    OnlineUserPtr alice;
};

TEST_F(QueueSharingTest, AFinishedDirectoryBundleIsSharedOnceItsRefreshIsDone) {
    auto files = downloads.addBundle("Album", {"01.bin", "02.bin"}, BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    for (size_t i = 0; i < files.size(); ++i)
        downloads.finishNext(alice);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_SHARED));
    EXPECT_TRUE(env.share().isRealPathShared(bundle->getTarget()));
    // Registered with the hash database under the queue's TTHs, not hashed again.
    ASSERT_NE(nullptr, env.findFile(files[0]->getTarget()));
    EXPECT_EQ(files[0]->getTTH(), env.findFile(files[0]->getTarget())->tth);
}

// The share's validation hooks may wait long on an API client: a bundle removed or re-opened
// meanwhile is not shared when they answer. A re-opened one is shared once it finishes again.
TEST_F(QueueSharingTest, ABundleRemovedOrReopenedWhileTheShareChecksItIsNotShared) {
    const auto bob = hub.join("bob");
    struct Case {
        std::string name;
        bool reopen;
    };
    for (const auto& [name, reopen] : {Case{"Removed", false}, Case{"Reopened", true}}) {
        test::HeldCompletionCheck<std::string, bool> held;
        auto& hook = env.share().getValidator().newDirectoryValidationHook;
        held.subscribeTo(hook);
        const auto bundle = downloads.addBundle(name, {"01.bin"}, BLOCK, {alice}).front()->getBundle();
        downloads.finishNext(alice);
        held.entered.get_future().wait();
        hook.removeSubscriber("held");
        if (reopen)
            ASSERT_EQ(bundle, downloads.addBundle(name, {"02.bin"}, BLOCK, {alice}).front()->getBundle()) << name;
        else
            queue().removeBundle(bundle, false);
        held.release.set_value();

        // The queue and the share run their tasks in order: what the held bundle's sharing would
        // have queued is done once a bundle finished after it is shared.
        const auto later = downloads.addBundle("Later" + name, {"l.bin"}, BLOCK, {bob}).front()->getBundle();
        downloads.finishNext(bob);
        ASSERT_TRUE(becomes(later, Bundle::STATUS_SHARED)) << name;
        EXPECT_FALSE(env.share().isRealPathShared(bundle->getTarget())) << name;
        EXPECT_NE(Bundle::STATUS_SHARED, bundle->getStatus()) << name;
        if (reopen) {
            downloads.finishNext(alice);
            EXPECT_TRUE(becomes(bundle, Bundle::STATUS_SHARED));
        }
    }
}

// Re-opened and finished again before the share's hooks answer: the new file has not been through
// its completion hooks yet, and the bundle is shared only by its own finish, once they pass.
TEST_F(QueueSharingTest, ABundleFinishedAgainWhileTheShareChecksItWaitsForItsNewFilesHooks) {
    RejectNamed rejecter{"02.bin"};
    queue().fileCompletedHook.addSubscriber({"named", "Named file checker", nullptr}, &RejectNamed::check, &rejecter);
    test::HeldCompletionCheck<std::string, bool> held;
    auto& hook = env.share().getValidator().newDirectoryValidationHook;
    held.subscribeTo(hook);
    const auto bundle = downloads.addBundle("Album", {"01.bin"}, BLOCK, {alice}).front()->getBundle();
    downloads.finishNext(alice);
    held.entered.get_future().wait();
    hook.removeSubscriber("held");
    ASSERT_EQ(bundle, downloads.addBundle("Album", {"02.bin"}, BLOCK, {alice}).front()->getBundle());
    downloads.finishNext(alice);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_DOWNLOADED));
    held.release.set_value();

    EXPECT_TRUE(becomes(bundle, Bundle::STATUS_VALIDATION_ERROR));
    // The share runs its refreshes in order: one asked for the held bundle is done once a bundle
    // finished after it is shared.
    const auto bob = hub.join("bob");
    const auto later = downloads.addBundle("Later", {"l.bin"}, BLOCK, {bob}).front()->getBundle();
    downloads.finishNext(bob);
    ASSERT_TRUE(becomes(later, Bundle::STATUS_SHARED));
    EXPECT_FALSE(env.share().isRealPathShared(bundle->getTarget()));
    queue().fileCompletedHook.removeSubscriber("named");
}

TEST_F(QueueSharingTest, CompletedBundlesAreCheckedAgainstTheShareAfterStartUp) {
    auto file = downloads.addBundle("Album", {"01.bin"}, BLOCK, {alice}).front();
    const auto bundle = file->getBundle();
    downloads.finishNext(alice);
    ASSERT_TRUE(becomes(bundle, Bundle::STATUS_SHARED));

    // As after a restart, where the loaded bundle is only known to be completed.
    queue().setBundleStatus(bundle, Bundle::STATUS_COMPLETED);
    ASSERT_FALSE(env.startupLoader().postLoadTasks.empty());
    env.startupLoader().postLoadTasks.back()();
    EXPECT_EQ(Bundle::STATUS_SHARED, bundle->getStatus());
}

TEST_F(QueueSharingTest, AReceivedTreeIsStoredAndTheFileStaysQueued) {
    // A file whose tree the hash database does not hold yet.
    test::QueueDownloadDriver untreed{env.path("Downloads/"), hubUrl};
    auto file = untreed.addBundle("Album", {"01.bin"}, 4 * BLOCK, {alice}).front();
    const auto content = test::QueueDownloadDriver::contentOf(file->getTarget(), file->getSize());
    TigerTree received(TigerTree::getHashingBlockSize(file->getSize()));
    received.update(content.data(), content.size());
    received.finalize();

    test::TestDownload tree(downloads.onHub(alice), "tree", *file);
    auto* download = tree.release();
    download->setType(Transfer::TYPE_TREE);
    download->getTigerTree() = received;
    file->addDownload(download);
    events.clear();
    queue().putDownload(download, true, false, false);

    TigerTree stored;
    EXPECT_TRUE(env.hasher().readTree(received.getRoot(), stored));
    EXPECT_EQ(received.getRoot(), stored.getRoot());
    EXPECT_TRUE(file->getDownloads().empty());
    EXPECT_FALSE(file->isDownloaded());
    EXPECT_EQ(std::vector<std::string>{"itemStatus " + file->getTarget()}, events.events());
}

} // namespace
} // namespace vesk
