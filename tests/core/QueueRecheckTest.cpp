/*
 * Tests how the queue rechecks files against their hash trees, with real files on disk. A test
 * queues bundles through a download driver, puts good or damaged data at a file's temporary path
 * or target, then starts a check for one file, a list of files or a whole bundle. The outcome is
 * read from the file and bundle state, the disk, and the recorded log lines and queue events. Log
 * lines, moves and bundle completion may settle on other threads, so tests poll for them. Some
 * tests act from inside a queue listener or hold a lock or hook, to hit one moment of a check.
 */
#include <torvane/Bundle.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/LogMessage.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HeldCompletionCheck.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/ShareDiskEnvironment.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;

// Files queued with the trees of their content in a real hash database.
class QueueRecheckTest : public ::testing::Test {
protected:
    // The settings come before the queue is loaded, and both recorders are attached before any
    // bundle exists, so a test sees the messages and events of its own bundles from the start.
    void SetUp() override {
        env.settings().setBool(S::DLAutoDetect, false);
        env.settings().setBool(S::AutoSearch, false);
        queue().loadQueue(env.startupLoader());
        queue().addListener(&events);
        LogManager::getInstance()->addListener(&log);
        alice = hub.join("alice");
    }
    // The recorders are members of the fixture and are destroyed before env and the manager
    // instances. They must be detached here, or the managers would keep pointers to dead
    // listeners.
    void TearDown() override {
        LogManager::getInstance()->removeListener(&log);
        queue().removeListener(&events);
    }

    QueueManager& queue() { return *QueueManager::getInstance(); }
    // Replaces whatever the temporary file held, so a test can call it again for a second check.
    // The File object is a temporary and is gone by the end of its statement, before a caller
    // starts a check on the path.
    static std::string writeTemp(const QueueItemPtr& file, std::string content) {
        const std::string temp = file->resolveTempTarget();
        File::ensureDirectory(temp);
        File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
        return temp;
    }
    // Derived from the target path and size alone, never from the disk, so it still gives the good
    // bytes after the file has been damaged.
    static std::string contentOf(const QueueItemPtr& file) {
        return test::QueueDownloadDriver::contentOf(file->getTarget(), file->getSize());
    }
    // One byte of a finished file goes bad on disk.
    static void damageAt(const QueueItemPtr& file, size_t offset) {
        auto content = contentOf(file);
        content[offset] ^= 0x55;
        File(file->getTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
    }
    // Looks at the messages that have arrived so far, without waiting. When it is used to show
    // that a message is absent, a later message should have been awaited first wherever delivery
    // could lag.
    bool loggedNow(const std::string& text) {
        const auto lines = log.lines("");
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // Log messages may arrive on another thread.
    bool logged(const std::string& text) {
        return test::eventually([&] { return loggedNow(text); });
    }

    // Rechecks a damaged file whose temporary path a directory takes, so that moving it back fails:
    // it is then downloaded whole, and its target keeps what it held.
    void expectDownloadedWholeWhenTheMoveBackFails(const QueueItemPtr& file, const std::string& atTarget) {
        // The trailing slash turns the temporary path itself into a directory, while writeTemp
        // passes the bare path to get its parent created. A file cannot be renamed over a
        // directory, so the move fails whatever the file holds.
        File::ensureDirectory(file->resolveTempTarget() + "/");
        queue().recheckFiles({file});
        EXPECT_TRUE(logged("Unable to rename " + file->getTarget()));
        EXPECT_EQ(QueueItem::STATUS_QUEUED, file->getStatus());
        EXPECT_EQ(0, file->getDownloadedSegments());
        EXPECT_EQ(atTarget, File(file->getTarget(), File::READ, 0).read());
    }

    // Declaration order matters: env is built first because downloads takes its path from it, and
    // it is destroyed last, after everything that uses its directories and managers.
    test::ShareDiskEnvironment env;
    test::ScopedInstances<DownloadManager, UploadManager, DirectoryListingManager> transfers;
    test::QueueEventRecorder events;
    test::LogRecorder log;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.path("Downloads/"), hubUrl, true};
    OnlineUserPtr alice;
};

TEST_F(QueueRecheckTest, ATooSmallFileFailsAFileCheckAndIsPassedOverInABundleCheck) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice}).front();
    // One byte short of a single block, so not even one block could be verified.
    writeTemp(file, std::string(BLOCK - 1, 'x'));
    int64_t failed = 0;
    // The flag set to true stands for a check run as part of a bundle, which says nothing about
    // the short file. This call has to precede the one with false, whose message would make the
    // silence below impossible to observe.
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), true, failed));
    EXPECT_FALSE(loggedNow("Unfinished file too small"));
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), false, failed));
    EXPECT_TRUE(logged("Integrity check: Unfinished file too small ( " + file->getTarget() + " )"));
    EXPECT_EQ(0, failed);
}

TEST_F(QueueRecheckTest, AMissingFileWithNothingDownloadedEndsQuietly) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    int64_t failed = 0;
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), false, failed));
    // The colon matters: it picks out the messages about a single file's result, not the
    // "Integrity check for ..." and "Integrity check finished" lines.
    EXPECT_FALSE(loggedNow("Integrity check:"));
}

TEST_F(QueueRecheckTest, AFullyMatchingTemporaryFileIsFinishedAndMovedToItsTarget) {
    const auto file = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 4 * BLOCK, {alice}).front();
    // Shorter than the file: extended before it is read, the missing tail then fails to match.
    const auto content = contentOf(file);
    writeTemp(file, content.substr(0, 3 * BLOCK));
    int64_t failed = 0;
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), false, failed));
    // Three blocks were written, and the check grew the file to four. Blocks 0 to 2 match and are
    // recorded as downloaded, while the added block 3 does not match. It had never been counted as
    // downloaded, so the failed total stays 0.
    EXPECT_EQ(4 * BLOCK, File::getSize(file->getTempTarget()));
    EXPECT_FALSE(file->isDownloaded());
    EXPECT_EQ(3 * BLOCK, file->getDownloadedSegments());
    EXPECT_EQ(0, failed);

    writeTemp(file, content);
    // The result is false here too, although the file is now complete, so callers cannot read it
    // as a verdict on the content. The file's own state gives that.
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), false, failed));
    EXPECT_TRUE(file->isDownloaded());
    ASSERT_TRUE(test::eventually([&] { return Util::fileExists(file->getTarget()); }));
    EXPECT_FALSE(Util::fileExists(file->getTempTarget()));
}

// A directory opens as a file and then fails every read, as a failing disk would; its size grows
// with its entries until it is large enough to be checked.
std::string makeUnreadableFileOfAtLeast(const std::string& path, int64_t minimumSize) {
    // The path must end in a slash, both to become a directory itself and because the entry names
    // are appended to it directly.
    File::ensureDirectory(path);
    const std::string longName(200, 'n');
    // Long names make the directory grow with fewer entries; with up to five digits added they
    // reach 205 characters, within the usual limit of 255. The cap on the count ends the loop on
    // file systems where a directory's size does not grow, so the caller has to check the size it
    // got.
    for (int i = 0; File::getSize(path) < minimumSize && i < 100000; ++i)
        File(path + longName + std::to_string(i), File::WRITE, File::CREATE);
    return path;
}

TEST_F(QueueRecheckTest, AReadErrorKeepsTheFinishedSegmentsAndIsReported) {
    const auto unreadable = makeUnreadableFileOfAtLeast(env.path("unreadable/"), 2 * BLOCK);
    const int64_t size = File::getSize(unreadable);
    ASSERT_GE(size, 2 * BLOCK);
    // The queued size is the directory's size, so that once the directory takes the place of the
    // temporary file it passes for one of full length and the check goes on to read it.
    const auto file = downloads.addBundle("Rel", {"a.bin"}, size, {alice}).front();
    const auto bundle = file->getBundle();
    // One good block followed by filler: the first check records exactly one block, which gives
    // the second check something to lose.
    const std::string temp = writeTemp(file, contentOf(file).substr(0, BLOCK) + std::string(size - BLOCK, 'x'));
    int64_t failed = 0;
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), false, failed));
    ASSERT_EQ(BLOCK, file->getDownloadedSegments());
    const int64_t bundleDownloaded = bundle->getDownloadedBytes();

    // The regular file has to go first, since a directory cannot be renamed over it. The slash is
    // cut from the source path so that both names are plain paths; the directory keeps its entries
    // and thereby its size.
    File::deleteFile(temp);
    File::renameFile(unreadable.substr(0, unreadable.size() - 1), temp);
    EXPECT_FALSE(queue().recheckFileImpl(file->getTarget(), false, failed));
    const std::string failure = "Queue " + std::to_string(LogMessage::SEV_ERROR) + " Integrity check: ";
    EXPECT_TRUE(test::eventually([&] {
        const auto lines = log.lines("");
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // The text between the prefix and the path depends on the system's error message, so
            // only the start of the line and the file named in it are compared.
            return line.rfind(failure, 0) == 0 && line.find("( " + file->getTarget() + " )") != std::string::npos;
        });
    }));
    // A read that fails says nothing about the data, so the block verified before stays recorded,
    // for the file and in the bundle's total alike, and nothing is added to the failed bytes.
    EXPECT_EQ(BLOCK, file->getDownloadedSegments());
    EXPECT_EQ(bundleDownloaded, bundle->getDownloadedBytes());
    EXPECT_EQ(0, failed);
}

TEST_F(QueueRecheckTest, AWrongSfvChecksumIsReportedWhileTheFileStillCountsAsGood) {
    auto files = downloads.addBundle("Rel", {"good.bin", "bad.bin"}, 2 * BLOCK, {alice});
    for (const auto& file : files)
        writeTemp(file, contentOf(file));
    const auto crcOf = [](const std::string& content) {
        return static_cast<unsigned long>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    };
    // The text takes 15 + 18 + 17 = 50 characters and a terminator, well within the buffer. It
    // mixes a comment line, an upper case entry and a lower case one. Flipping the lowest bit of
    // the second checksum keeps it well formed but certain to differ.
    char sfv[128];
    std::snprintf(sfv, sizeof(sfv), "; made by hand\nGOOD.BIN %08lX\nbad.bin %08lx\n", crcOf(contentOf(files[0])),
                  crcOf(contentOf(files[1])) ^ 1);
    File(Util::getFilePath(files[0]->getTarget()) + "rel.sfv", File::WRITE, File::CREATE | File::TRUNCATE)
        .write(sfv, std::strlen(sfv));

    queue().recheckFiles(files);
    ASSERT_TRUE(logged("Integrity check finished: "));
    const std::string mismatch = ": calculated CRC32 does not match the one found in SFV file.";
    EXPECT_TRUE(logged("Queue " + std::to_string(LogMessage::SEV_ERROR) + " " + files[1]->getTarget() + mismatch));
    // Checked only after the other file's mismatch has been awaited, so that the absence is not
    // merely a message still on its way.
    EXPECT_FALSE(loggedNow(files[0]->getTarget() + mismatch));
    // Completion is decided by the hash tree, which both files match. The wrong checksum is
    // reported but does not send the file back to the queue.
    for (const auto& file : files) {
        EXPECT_TRUE(file->isDownloaded()) << file->getTarget();
        EXPECT_TRUE(test::eventually([&] { return Util::fileExists(file->getTarget()); })) << file->getTarget();
    }
}

TEST_F(QueueRecheckTest, ADamagedFinishedFileIsMovedBackAndQueuedAgain) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 4 * BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(finished);
    // The damage is written to the target, so the file must have arrived there first; a move still
    // under way could put the good content over it.
    ASSERT_TRUE(test::eventually([&] { return finished->isCompleted(); }));
    // Offset BLOCK + 5 falls in the second of four blocks. One block is reported as corrupted, and
    // the other three stay recorded as downloaded.
    damageAt(finished, BLOCK + 5);

    queue().recheckFiles({finished});
    EXPECT_TRUE(logged("Integrity check for 1 files started..."));
    EXPECT_TRUE(logged("Integrity check: " + Util::formatBytes(BLOCK) + " of corrupted segments were found ( " +
                       finished->getTarget() + " )"));
    EXPECT_TRUE(logged("Integrity check finished: " + Util::formatBytes(BLOCK) + " of failed segments were found"));
    EXPECT_EQ(QueueItem::STATUS_QUEUED, finished->getStatus());
    EXPECT_EQ(bundle, finished->getBundle());
    const auto& queued = bundle->getQueuedFiles();
    EXPECT_NE(queued.end(), std::find(queued.begin(), queued.end(), finished));
    EXPECT_FALSE(Util::fileExists(finished->getTarget()));
    EXPECT_TRUE(Util::fileExists(finished->getTempTarget()));
    // 4 - 1 = 3 blocks: only the damaged one has to be fetched again, which works because the good
    // ones moved back to the temporary path with the file.
    EXPECT_EQ(3 * BLOCK, finished->getDownloadedSegments());
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
}

// When the damaged file cannot be moved back, its good blocks stay at the target, where the new
// download does not write: counted as done, they would end up as holes in the finished file.
TEST_F(QueueRecheckTest, ADamagedFinishedFileThatCannotBeMovedBackIsDownloadedWhole) {
    downloads.addBundle("Rel", {"a.bin", "b.bin"}, 4 * BLOCK, {alice});
    const auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(test::eventually([&] { return finished->isCompleted(); }));
    damageAt(finished, BLOCK + 5);
    const auto damaged = File(finished->getTarget(), File::READ, 0).read();
    expectDownloadedWholeWhenTheMoveBackFails(finished, damaged);
}

TEST_F(QueueRecheckTest, AQueuedFileDamagedAtItsTargetThatCannotBeMovedIsDownloadedWhole) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    auto content = contentOf(file);
    content[BLOCK + 5] ^= 0x55;
    // The data goes straight to the target of a file that is still queued, with no temporary file.
    // Its first block is good and its second damaged, yet the helper expects no block to count,
    // since the data cannot be moved to where the download writes.
    File::ensureDirectory(file->getTarget());
    File(file->getTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
    expectDownloadedWholeWhenTheMoveBackFails(file, content);
}

// The bundle of a damaged file is still downloading, and so still in its search list: reopened, it
// must not be put there twice, or its removal leaves it there for good.
TEST_F(QueueRecheckTest, ABundleReopenedByADamagedFileIsLetGoWhenRemoved) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 4 * BLOCK, {alice});
    auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(test::eventually([&] { return finished->isCompleted(); }));
    damageAt(finished, BLOCK + 5);
    queue().recheckFiles({finished});
    ASSERT_EQ(QueueItem::STATUS_QUEUED, finished->getStatus());

    // Only a weak pointer is kept, so that the test itself does not hold the bundle. The file
    // pointers must be dropped as well, because each file refers to its bundle. The wait leaves
    // time for background work to let go of its own references.
    const std::weak_ptr<Bundle> bundle = finished->getBundle();
    queue().removeBundle(bundle.lock(), false);
    files.clear();
    finished.reset();
    EXPECT_TRUE(test::eventually([&] { return bundle.expired(); }));
}

TEST_F(QueueRecheckTest, DamagedFilesOfTwoBundlesGoBackEachIntoItsOwn) {
    std::vector<QueueItemPtr> damaged;
    for (const auto& name : {"One", "Two"}) {
        downloads.addBundle(name, {"a.bin"}, 2 * BLOCK, {alice});
        const auto finished = downloads.finishNext(alice);
        ASSERT_TRUE(finished);
        ASSERT_TRUE(test::eventually([&] { return finished->isCompleted(); }));
        damageAt(finished, 7);
        // Both files are collected and passed to a single call, so the check has to sort the
        // damaged files by bundle rather than send them all to one.
        damaged.push_back(finished);
    }
    const auto first = damaged[0]->getBundle();
    const auto second = damaged[1]->getBundle();
    ASSERT_NE(first, second);

    queue().recheckFiles(damaged);
    for (const auto& [file, bundle] : {std::make_pair(damaged[0], first), std::make_pair(damaged[1], second)}) {
        EXPECT_EQ(bundle, file->getBundle());
        const auto& queued = bundle->getQueuedFiles();
        EXPECT_NE(queued.end(), std::find(queued.begin(), queued.end(), file)) << bundle->getName();
        EXPECT_EQ(QueueItem::STATUS_QUEUED, file->getStatus());
    }
    // Each bundle had one file, so a count of one shows that the file was neither added twice nor
    // joined by the other bundle's file.
    EXPECT_EQ(1u, first->getQueuedFiles().size());
    EXPECT_EQ(1u, second->getQueuedFiles().size());
    EXPECT_EQ(Bundle::STATUS_QUEUED, second->getStatus());
}

TEST_F(QueueRecheckTest, ABundleCheckLogsItsStartAndEndAndRestoresThePriority) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 2 * BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    queue().setBundlePriority(bundle, Priority::HIGH, false, 0);
    // Only the first file gets data, one good block and one bad. The log therefore gives 2 blocks
    // to check, although the bundle's two files make up 4, and 0 failed bytes, because the bad
    // block had never been recorded as downloaded.
    writeTemp(files[0], contentOf(files[0]).substr(0, BLOCK) + std::string(BLOCK, 'x'));
    queue().recheckBundle(bundle->getToken());
    EXPECT_TRUE(logged("Integrity check for the bundle Rel started (total bytes to check: " +
                       Util::formatBytes(2 * BLOCK) + ")"));
    EXPECT_TRUE(logged("Integrity check finished for the bundle Rel: " + Util::formatBytes(0) +
                       " of failed segments were found"));
    EXPECT_EQ(Priority::HIGH, bundle->getPriority());
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_EQ(BLOCK, files[0]->getDownloadedSegments());
}

TEST_F(QueueRecheckTest, ABundleCheckThatFindsItsLastFileCompleteLeavesTheBundleFinished) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    const auto bundle = file->getBundle();
    queue().setBundlePriority(bundle, Priority::HIGH, false, 0);
    writeTemp(file, contentOf(file));
    queue().recheckBundle(bundle->getToken());
    EXPECT_TRUE(file->isDownloaded());
    EXPECT_TRUE(test::eventually([&] { return bundle->isCompleted(); })) << bundle->getStatus();
    EXPECT_TRUE(Util::fileExists(file->getTarget()));
    // Not paused for the check any more: a file added to it later would never download.
    EXPECT_EQ(Priority::HIGH, bundle->getPriority());
}

// Both checks pause what they check; the user's automatic priority comes back with the priority,
// for a bundle, a file of a bundle and a single-file bundle checked through its file.
TEST_F(QueueRecheckTest, ChecksGiveBackTheAutomaticPriorityOfWhatTheyPaused) {
    // No automatic calculation may change a priority meanwhile.
    env.settings().setInt(S::AutoprioType, 0);
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 2 * BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    queue().setBundlePriority(bundle, Priority::HIGH, false, 0);
    queue().toggleBundleAutoPriority(bundle);
    // Without this, the checks after the recheck could not tell a restored automatic priority from
    // one that had never been set. The same holds for the file and the single-file bundle below.
    ASSERT_TRUE(bundle->getAutoPriority());
    queue().recheckBundle(bundle->getToken());
    EXPECT_TRUE(bundle->getAutoPriority());
    EXPECT_EQ(Priority::HIGH, bundle->getPriority());

    const auto file = files.front();
    queue().setFilePriority(file, Priority::LOW, false);
    queue().setFileAutoPriority(file->getTarget());
    ASSERT_TRUE(file->getAutoPriority());
    queue().recheckFiles({file});
    EXPECT_TRUE(file->getAutoPriority());
    EXPECT_EQ(Priority::LOW, file->getPriority());

    const std::string directory = env.path("Downloads/");
    BundleFileAddData added("single.bin", TTHValue(std::string(39, 'A')), 2 * BLOCK, Priority::HIGH, 0);
    queue().createFileBundleHooked({directory, downloads.onHub(alice), nullptr}, added);
    const auto single = queue().findFile(directory + "single.bin");
    ASSERT_TRUE(single);
    const auto singleBundle = single->getBundle();
    ASSERT_TRUE(singleBundle->isFileBundle());
    queue().toggleBundleAutoPriority(singleBundle);
    ASSERT_TRUE(singleBundle->getAutoPriority());
    // No data was written for any of these files, so this check, like the two before it, has
    // nothing to read; the priorities must come back on that path as well. In a single-file bundle
    // the pause reaches both the file and its bundle, hence four values to compare.
    queue().recheckFiles({single});
    EXPECT_TRUE(singleBundle->getAutoPriority());
    EXPECT_TRUE(single->getAutoPriority());
    EXPECT_EQ(Priority::HIGH, singleBundle->getPriority());
    EXPECT_EQ(Priority::HIGH, single->getPriority());
}

// The check pauses the file, and so its single-file bundle, then finishes both.
TEST_F(QueueRecheckTest, AFileCheckThatFinishesASingleFileBundleGivesItsPriorityBack) {
    const std::string directory = env.path("Downloads/");
    const int64_t size = 2 * BLOCK;
    const auto content = test::QueueDownloadDriver::contentOf(directory + "single.bin", size);
    // The file is queued here without the driver's addBundle, so the test builds and stores the
    // tree itself. The root may be read only after finalize, and the tree must be stored before
    // the recheck, which compares the blocks with it.
    TigerTree tree(TigerTree::getHashingBlockSize(size));
    tree.update(content.data(), content.size());
    tree.finalize();
    HashManager::getInstance()->storeTree(tree);
    BundleFileAddData added("single.bin", tree.getRoot(), size, Priority::DEFAULT, 0);
    queue().createFileBundleHooked({directory, downloads.onHub(alice), nullptr}, added);
    const auto file = queue().findFile(directory + "single.bin");
    ASSERT_TRUE(file);
    const auto bundle = file->getBundle();
    ASSERT_TRUE(bundle->isFileBundle());
    queue().setBundlePriority(bundle, Priority::HIGH, false, 0);
    writeTemp(file, content);

    queue().recheckFiles({file});
    EXPECT_TRUE(file->isDownloaded());
    EXPECT_TRUE(test::eventually([&] { return bundle->isCompleted(); })) << bundle->getStatus();
    EXPECT_EQ(Priority::HIGH, bundle->getPriority());
    EXPECT_EQ(Priority::HIGH, file->getPriority());
}

// Notes the thread of a check as it starts, and whether it has ended or sleeps in a lock.
class RecheckThread : public QueueManagerListener {
public:
    // Called on the thread that runs the check. The kernel's thread id is needed, not
    // std::thread's, because it names the thread's directory under /proc/self/task.
    void on(FileRecheckStarted, const std::string&) noexcept override {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
    }
    bool startedThread() const { return tid != 0; }
    bool waitsInALockOrEnded() const {
        // Tested first, because the entries of a thread under /proc vanish once it has exited.
        if (ended)
            return true;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string line;
        std::getline(stat, line);
        // Sleeping alone could also mean waiting for something else, so the system call must be
        // futex, on which locks block. For a running thread the file holds a word instead of a
        // number: the extraction then fails and leaves 0, while an unreadable file leaves -1.
        // Neither equals SYS_futex.
        std::ifstream calls("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        long number = -1;
        calls >> number;
        // The thread's name stands in parentheses and may itself contain them, so the last ") " is
        // searched for: in "42 (a) b) S 1" it is the one before S, and the state letter is two
        // characters further on.
        const auto state = line.rfind(") ");
        return state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'S' &&
               number == SYS_futex;
    }

    // Written by the checking thread and polled by the test's, hence atomic. Zero means not
    // started, as thread ids are positive.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
};

// A check settles a file's temporary path while no reader of the queue can be reading it, as the
// lookup of a partial upload does.
TEST_F(QueueRecheckTest, ACheckSettlesTheTemporaryPathOnlyWhileNoReaderHoldsTheQueue) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    ASSERT_TRUE(queue().readLocked([&] { return file->getTempTarget(); }).empty());
    RecheckThread check;
    queue().addListener(&check);
    std::thread checking;
    std::string seen;
    // The lock is held until the check either blocks on it or ends. Accepting the end as well
    // means that a check that does not wait shows up in the value of seen, instead of only as a
    // timeout.
    queue().readLocked([&] {
        checking = std::thread([&] {
            int64_t failed = 0;
            queue().recheckFileImpl(file->getTarget(), false, failed);
            check.ended = true;
        });
        EXPECT_TRUE(test::eventually([&] { return check.startedThread() && check.waitsInALockOrEnded(); }));
        seen = file->getTempTarget();
    });
    // Joined only after the read lock is released: the check may be waiting for that lock, and
    // joining inside would never return. The listener is removed after the join, when the check
    // can no longer call it.
    checking.join();
    queue().removeListener(&check);
    EXPECT_EQ("", seen);
    EXPECT_EQ(file->getTarget() + ".dctmp", queue().readLocked([&] { return file->getTempTarget(); }));
}

// Removes the bundle as the check reaches the named file, as a user may while a check runs.
class RemoveBundleOnRecheck : public QueueManagerListener {
public:
    RemoveBundleOnRecheck(BundlePtr bundle, std::string target) : bundle(std::move(bundle)), target(std::move(target)) {}
    void on(FileRecheckStarted, const std::string& path) noexcept override {
        if (path == target)
            QueueManager::getInstance()->removeBundle(bundle, false);
    }

private:
    BundlePtr bundle;
    std::string target;
};

TEST_F(QueueRecheckTest, ADamagedFileOfABundleRemovedDuringTheCheckIsNotQueuedAgain) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 4 * BLOCK, {alice});
    const auto bundle = files.front()->getBundle();
    const auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(test::eventually([&] { return finished->isCompleted(); }));
    const auto other = finished == files[0] ? files[1] : files[0];
    damageAt(finished, 5);

    RemoveBundleOnRecheck remover(bundle, other->getTarget());
    queue().addListener(&remover);
    // The damaged file is listed first, so its failure is found before the check reaches the other
    // file and the bundle goes. Putting the damaged file back in the queue is then what must not
    // happen.
    queue().recheckFiles({finished, other});
    queue().removeListener(&remover);

    EXPECT_FALSE(queue().findBundle(bundle->getToken()));
    EXPECT_FALSE(queue().findFile(finished->getTarget()));
    EXPECT_FALSE(queue().getNextDownloadInfo(downloads.onHub(alice)));
    QueueItemList queued;
    queue().readLocked([&] { queued = bundle->getQueuedFiles(); });
    EXPECT_TRUE(queued.empty());
}

TEST_F(QueueRecheckTest, ABundleRemovedDuringItsCheckGetsNoPriorityBack) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    const auto bundle = file->getBundle();
    RemoveBundleOnRecheck remover(bundle, file->getTarget());
    queue().addListener(&remover);
    queue().recheckBundle(bundle->getToken());
    queue().removeListener(&remover);

    const auto recorded = events.events();
    const auto removed = std::find(recorded.begin(), recorded.end(), "bundleRemoved Rel");
    ASSERT_NE(recorded.end(), removed);
    // The search starts at the removal: a priority event before it can come from the pause at the
    // start of the check, and only one after it would mean that the removed bundle got its
    // priority back.
    EXPECT_EQ(recorded.end(), std::find(removed, recorded.end(), "bundlePriority Rel"));
    EXPECT_FALSE(queue().findBundle(bundle->getToken()));
}

// The file was complete at its target already, as after a crash before the queue was saved.
TEST_F(QueueRecheckTest, AQueuedFileFoundCompleteAtItsTargetFinishesItsBundle) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    const auto bundle = file->getBundle();
    const auto content = contentOf(file);
    File::ensureDirectory(file->getTarget());
    File(file->getTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
    queue().recheckFiles({file});
    EXPECT_TRUE(file->isCompleted());
    EXPECT_TRUE(test::eventually([&] { return bundle->isCompleted(); })) << bundle->getStatus();
}

// The bundle check a file check asks for waits its turn; a bundle removed meanwhile is not reported
// finished.
TEST_F(QueueRecheckTest, ABundleRemovedBeforeTheCheckAFileCheckAskedForIsNotReportedFinished) {
    test::HeldCompletionCheck<QueueItemPtr> held;
    held.subscribeTo(queue().fileCompletedHook);
    const auto holding = downloads.addBundle("Holding", {"h.bin"}, BLOCK, {alice}).front()->getBundle();
    downloads.finishNext(alice);
    // Waits until the completion of h.bin has entered the hook, on another thread, and is held
    // there. Only then is it certain that a bundle check requested below has to queue behind it.
    held.entered.get_future().wait();

    const auto file = downloads.addBundle("Rel", {"a.bin"}, 2 * BLOCK, {alice}).front();
    const auto bundle = file->getBundle();
    const auto content = contentOf(file);
    File::ensureDirectory(file->getTarget());
    File(file->getTarget(), File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
    queue().recheckFiles({file});
    queue().removeBundle(bundle, false);
    held.release.set_value();

    // The held bundle's share is asked for after the check of the removed one.
    EXPECT_TRUE(test::eventually([&] { return holding->isCompleted(); })) << holding->getStatus();
    // The hook would otherwise keep a subscriber that refers to the local held object.
    queue().fileCompletedHook.removeSubscriber("held");
    // This message shows that the work queued behind the held completion has run and been logged,
    // so the missing line for Rel below is not simply late.
    EXPECT_TRUE(loggedNow("Holding has finished downloading"));
    EXPECT_FALSE(loggedNow("Rel has finished downloading"));
    EXPECT_FALSE(bundle->isCompleted());
}

} // namespace
} // namespace vesk
