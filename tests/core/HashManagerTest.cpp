#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include "support/HashTestEnvironment.h"
#include "support/TempDirectory.h"
#include "support/ThreadStackShortage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::HashTestEnvironment;
using test::TempDirectory;

TTHValue tthOf(const std::string& content) {
    TigerTree tree(TigerTree::getHashingBlockSize(static_cast<int64_t>(content.size())));
    tree.update(content.data(), content.size());
    tree.finalize();
    return tree.getRoot();
}

// Collects the events of the hash manager; every listener call also reads the hashing statistics,
// as the web API does, which must never deadlock the hasher.
class EventLog : public HashManagerListener {
public:
    struct File {
        std::string path;
        HashedFile info;
    };
    struct Run {
        std::string directory;
        int directories;
        int files;
        int64_t bytes;
        int hasherId;
        int64_t milliseconds = 0;
    };

    std::vector<File> hashed;
    std::vector<File> failed;
    std::vector<Run> directories;
    std::vector<Run> finished;
    int maintenanceStarted = 0;
    int maintenanceFinished = 0;
    std::function<void()> onMaintenanceStarted;
    // Called on the hasher thread, after the file's cycle has ended.
    std::function<void(const std::string& path)> onFileHashed;
    // Called on the hasher thread, before its failed file's cycle ends.
    std::function<void(const std::string& path)> onFileFailed;

    // True once the condition holds; false after a generous time-out. Conditions may look at the
    // manager as well, so they are tested again at short intervals, not only on events.
    bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::unique_lock<std::mutex> l(mutex);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            changed.wait_for(l, std::chrono::milliseconds(10));
        }
        return true;
    }

    template <typename Read>
    auto read(Read reader) {
        std::lock_guard<std::mutex> l(mutex);
        return reader();
    }

    void on(FileHashed, const std::string& path, const HashedFile& info) noexcept override {
        if (onFileHashed) {
            onFileHashed(path);
        }
        record([&] { hashed.push_back({path, info}); });
    }
    void on(FileFailed, const std::string& path, const HashedFile& info) noexcept override {
        if (onFileFailed) {
            onFileFailed(path);
        }
        record([&] { failed.push_back({path, info}); });
    }
    void on(DirectoryHashed, const std::string& directory, int files, int64_t bytes, int64_t milliseconds,
            int hasherId) noexcept override {
        record([&] { directories.push_back({directory, 0, files, bytes, hasherId, milliseconds}); });
    }
    void on(HasherFinished, int dirs, int files, int64_t bytes, int64_t milliseconds, int hasherId) noexcept override {
        record([&] { finished.push_back({std::string(), dirs, files, bytes, hasherId, milliseconds}); });
    }
    void on(MaintenanceStarted) noexcept override {
        if (onMaintenanceStarted) {
            onMaintenanceStarted();
        }
        record([&] { ++maintenanceStarted; });
    }
    void on(MaintenanceFinished) noexcept override {
        record([&] { ++maintenanceFinished; });
    }

private:
    template <typename Change>
    void record(Change change) {
        HashManager::getInstance()->getHashingStats();
        {
            std::lock_guard<std::mutex> l(mutex);
            change();
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
};

class HashManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Files with and without a device number would get hashers of their own.
        SettingsManager::getInstance()->setInt(SettingsManager::MaxHashingThreads, 1);
        HashManager::newInstance(dir.file("config/"));
        manager().addListener(&events);
        manager().startHashing(environment.loader());
    }

    void TearDown() override {
        manager().shutdownHashing();
        manager().removeListener(&events);
        HashManager::deleteInstance();
    }

    static HashManager& manager() { return *HashManager::getInstance(); }

    std::string write(const std::string& name, const std::string& content) {
        dir.write(name, content);
        return dir.file(name);
    }

    bool queue(const std::string& path) {
        return manager().queueFileForHashing(path, static_cast<int64_t>(std::filesystem::file_size(path)));
    }

    // Queues the files while hashing is paused, so that they are hashed in one go.
    void hashTogether(const std::vector<std::string>& paths) {
        manager().pauseHashers();
        for (const auto& path : paths) {
            EXPECT_TRUE(queue(path)) << path;
        }
        manager().resumeHashers(false);
        waitUntilSettled(paths.size());
    }

    // The last file is announced after its hasher reports that its queue ran dry.
    void waitUntilSettled(size_t files) {
        ASSERT_TRUE(events.waitFor(
            [&] { return !events.finished.empty() && events.hashed.size() + events.failed.size() == files; }));
    }

    // The one directory reported is next/, with its one file of 1 B and nothing of an earlier run.
    void expectTheOnlyReportIsOfTheNextFile() {
        ASSERT_EQ(1u, events.directories.size());
        EXPECT_EQ(dir.file("next/"), events.directories[0].directory);
        EXPECT_EQ(1, events.directories[0].files);
        EXPECT_EQ(1, events.directories[0].bytes);
    }

    std::vector<std::string> hashedPaths() {
        return events.read([&] {
            std::vector<std::string> paths;
            for (const auto& file : events.hashed) {
                paths.push_back(file.path);
            }
            return paths;
        });
    }

    HashTestEnvironment environment;
    TempDirectory dir;
    EventLog events;
};

TEST_F(HashManagerTest, HashedFilesReachTheDatabaseAndTheListeners) {
    const auto a = write("share/a.bin", "first file");
    const auto b = write("share/b.bin", std::string(300 * 1024, 'b'));
    hashTogether({a, b});

    ASSERT_EQ(2u, events.hashed.size());
    EXPECT_EQ(a, events.hashed[0].path);
    EXPECT_EQ(tthOf("first file"), events.hashed[0].info.root);
    EXPECT_EQ(10, events.hashed[0].info.size);
    EXPECT_EQ(tthOf(std::string(300 * 1024, 'b')), events.hashed[1].info.root);

    HashedFile indexed(TTHValue(), events.hashed[1].info.timestamp, 300 * 1024);
    EXPECT_TRUE(manager().checkIndexedFile(b, indexed));
    EXPECT_EQ(events.hashed[1].info.root, indexed.root);

    TigerTree tree;
    ASSERT_TRUE(manager().readTree(indexed.root, tree));
    EXPECT_EQ(5u, tree.getLeaves().size());
    EXPECT_EQ(65536, manager().getTreeBlockSize(indexed.root));

    ASSERT_EQ(1u, events.finished.size());
    EXPECT_EQ(0, events.finished[0].directories);
    EXPECT_EQ(2, events.finished[0].files);
    EXPECT_EQ(10 + 300 * 1024, events.finished[0].bytes);
    ASSERT_EQ(1u, events.directories.size());
    EXPECT_EQ(dir.file("share/"), events.directories[0].directory);
    EXPECT_TRUE(environment.loggedStartsWith("The directory " + dir.file("share/") +
                                             " has finished hashing: 2 files (300.01 KiB) have been hashed in "));
    EXPECT_FALSE(environment.loggedStartsWith("Hashing finished: "));
}

TEST_F(HashManagerTest, FilesOfADirectoryComeBeforeItsSubdirectories) {
    const auto deep = write("a/b/c", "deep");
    const auto flat = write("a/z", "flat");
    hashTogether({deep, flat});
    EXPECT_EQ((std::vector<std::string>{flat, deep}), hashedPaths());
}

TEST_F(HashManagerTest, EachDirectoryIsReportedAndThenTheTotal) {
    hashTogether({write("one/a", "a"), write("one/b", "b"), write("two/c", "c"), write("two/d", "d")});

    EXPECT_EQ(2u, events.directories.size());
    ASSERT_EQ(1u, events.finished.size());
    EXPECT_EQ(1, events.finished[0].directories);
    EXPECT_TRUE(environment.loggedStartsWith("Hashing finished: 4 files (4 B) in 2 directories have been hashed in "));
}

TEST_F(HashManagerTest, ADirectoryOfOneFileIsReportedAsThatFile) {
    const auto only = write("single/only.bin", "only");
    hashTogether({only});
    EXPECT_TRUE(environment.loggedStartsWith("The file " + only + " (4 B) has finished hashing in "));
}

TEST_F(HashManagerTest, EachHashedFileIsLoggedWhenAsked) {
    SettingsManager::getInstance()->setBool(SettingsManager::LogHashedFiles, true);
    hashTogether({write("deep/inside/file.bin", std::string(1000, 'f'))});
    EXPECT_TRUE(environment.loggedStartsWith("Finished hashing: .../inside/file.bin"));
    EXPECT_EQ("Hashing", environment.labelOf("Finished hashing: "));
}

TEST_F(HashManagerTest, SamePathIsQueuedOnce) {
    const auto path = write("a.bin", "data");
    manager().pauseHashers();
    EXPECT_TRUE(queue(path));
    EXPECT_FALSE(queue(path));
    EXPECT_EQ(1, manager().getHashingStats().filesAdded);
    manager().resumeHashers(false);
}

// A share refresh that walks a file while it is being hashed finds it not indexed yet: it must not be
// read and counted a second time, on that hasher or on one made for it.
TEST_F(HashManagerTest, AFileFoundAgainWhileItIsHashedIsHashedOnce) {
    struct Case {
        int hashers;
        int hashersPerVolume;
        int64_t size;
        int mibPerSecond;
    };
    const Case cases[] = {{1, 1, 3 * 1024 * 1024, 4}, {2, 2, 11 * 1024 * 1024, 16}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hashers);
        auto& settings = *SettingsManager::getInstance();
        settings.setInt(SettingsManager::MaxHashingThreads, c.hashers);
        settings.setInt(SettingsManager::HashersPerVolume, c.hashersPerVolume);
        settings.setInt(SettingsManager::MaxHashSpeed, c.mibPerSecond);
        const auto large = write("walked" + std::to_string(++round) + "/large.bin", "");
        std::filesystem::resize_file(large, static_cast<uintmax_t>(c.size));
        const auto before = events.read([&] { return events.hashed.size(); });

        ASSERT_TRUE(queue(large));
        ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().curFile == large; }));
        // As the refresh does: a file not indexed yet is queued.
        HashedFile walked(TTHValue(), static_cast<int64_t>(File::getLastModified(large)), c.size);
        if (!manager().checkIndexedFile(large, walked)) {
            EXPECT_EQ(1, manager().getHashingStats().filesAdded);
        }
        settings.setInt(SettingsManager::MaxHashSpeed, 0);

        ASSERT_TRUE(events.waitFor([&] {
            const auto stats = manager().getHashingStats();
            return events.hashed.size() > before && stats.filesLeft == 0 && stats.hashersRunning == 0;
        }));
        const auto marker = write("walked" + std::to_string(round) + "/zz-after.bin", "after");
        ASSERT_TRUE(queue(marker));
        ASSERT_TRUE(events.waitFor([&] { return events.hashed.back().path == marker; }));
        const auto paths = hashedPaths();
        EXPECT_EQ(1, std::count(paths.begin(), paths.end(), large));
    }
}

// A file rewritten in place while it is hashed, as a download into a preallocated file is, keeps its
// size: a refresh that finds its new time must have it hashed again, or the store keeps the hash of
// what was read before the change under the old time, and the share leaves the file out.
TEST_F(HashManagerTest, AFileRewrittenInPlaceWhileItIsHashedIsHashedAgainWhenFoundAgain) {
    auto& settings = *SettingsManager::getInstance();
    settings.setInt(SettingsManager::MaxHashSpeed, 4);
    const int64_t size = 3 * 1024 * 1024;
    const auto large = write("rewritten/large.bin", std::string(static_cast<size_t>(size), 'o'));
    ASSERT_TRUE(queue(large));
    // Opened: some of it has been read.
    ASSERT_TRUE(events.waitFor([&] {
        const auto stats = manager().getHashingStats();
        return stats.curFile == large && stats.bytesLeft < size;
    }));

    const std::string rewritten(static_cast<size_t>(size), 'n');
    {
        std::fstream file(large, std::ios::in | std::ios::out | std::ios::binary);
        file.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
    }
    std::filesystem::last_write_time(large, std::filesystem::last_write_time(large) + std::chrono::seconds(10));
    HashedFile walked(TTHValue(), static_cast<int64_t>(File::getLastModified(large)), size);
    EXPECT_FALSE(manager().checkIndexedFile(large, walked));
    settings.setInt(SettingsManager::MaxHashSpeed, 0);

    ASSERT_TRUE(events.waitFor([&] {
        const auto stats = manager().getHashingStats();
        return !events.hashed.empty() && stats.filesLeft == 0 && stats.hashersRunning == 0;
    }));
    const auto marker = write("rewritten/zz-after.bin", "after");
    ASSERT_TRUE(queue(marker));
    ASSERT_TRUE(events.waitFor([&] { return events.hashed.back().path == marker; }));
    HashedFile now(TTHValue(), static_cast<int64_t>(File::getLastModified(large)), size);
    ASSERT_TRUE(manager().checkIndexedFile(large, now));
    EXPECT_EQ(tthOf(rewritten), now.root);
}

// A file that could not be opened, deleted and written anew meanwhile, is done with: a refresh that
// finds it at the size it was queued with, while the hasher still reports the failure, queues it.
TEST_F(HashManagerTest, AFileFoundAgainWhileItsFailureIsReportedIsHashed) {
    const std::string content = "written anew";
    const auto path = dir.file("reborn/file.bin");
    std::promise<void> failed;
    std::promise<void> walked;
    auto walkedFuture = walked.get_future().share();
    events.onFileFailed = [&, walkedFuture](const std::string& failedPath) {
        if (failedPath == path) {
            failed.set_value();
            walkedFuture.wait();
        }
    };
    ASSERT_TRUE(manager().queueFileForHashing(path, static_cast<int64_t>(content.size())));
    failed.get_future().wait();

    write("reborn/file.bin", content);
    HashedFile found(TTHValue(), static_cast<int64_t>(File::getLastModified(path)),
                     static_cast<int64_t>(content.size()));
    EXPECT_FALSE(manager().checkIndexedFile(path, found));
    walked.set_value();

    const auto marker = write("reborn/zz-after.bin", "after");
    ASSERT_TRUE(queue(marker));
    ASSERT_TRUE(events.waitFor([&] { return !events.hashed.empty() && events.hashed.back().path == marker; }));
    EXPECT_EQ(hashedPaths(), (std::vector<std::string>{path, marker}));
    HashedFile indexed(TTHValue(), static_cast<int64_t>(File::getLastModified(path)),
                       static_cast<int64_t>(content.size()));
    ASSERT_TRUE(manager().checkIndexedFile(path, indexed));
    EXPECT_EQ(tthOf(content), indexed.root);
}

TEST_F(HashManagerTest, NamesThatDifferOnlyInCaseAreHashedApart) {
    const auto lower = write("case/file.bin", "lower case content");
    const auto upper = write("case/FILE.bin", "UPPER CASE CONTENT");
    hashTogether({lower, upper});

    ASSERT_EQ(2u, events.hashed.size());
    HashedFile lowerInfo(TTHValue(), events.hashed[0].info.timestamp, 18);
    HashedFile upperInfo(TTHValue(), events.hashed[1].info.timestamp, 18);
    EXPECT_TRUE(manager().checkIndexedFile(lower, lowerInfo));
    EXPECT_TRUE(manager().checkIndexedFile(upper, upperInfo));
    EXPECT_EQ(tthOf("lower case content"), lowerInfo.root);
    EXPECT_EQ(tthOf("UPPER CASE CONTENT"), upperInfo.root);
}

TEST_F(HashManagerTest, FileThatDoesNotMatchItsSfvEntryIsRejected) {
    // The fixture's SFV file lists the right CRC-32 for good.bin and a wrong one for bad.bin.
    const std::string release = std::string(TORVANE_TEST_FIXTURES) + "/hashdb/crc/";
    const auto good = release + "good.bin";
    const auto bad = release + "bad.bin";
    hashTogether({good, bad});

    ASSERT_EQ(1u, events.hashed.size());
    EXPECT_EQ(good, events.hashed[0].path);
    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(bad, events.failed[0].path);
    EXPECT_EQ(-1, events.failed[0].info.size);
    EXPECT_EQ(0, events.failed[0].info.timestamp);
    EXPECT_TRUE(environment.logged("Error hashing " + bad +
                                   ": calculated CRC32 does not match the one found in SFV file."));
    EXPECT_EQ(LogMessage::SEV_ERROR, environment.severityOf("Error hashing " + bad + ": "));

    TigerTree tree;
    EXPECT_FALSE(manager().readTree(tthOf("bad"), tree));
    HashedFile indexed(TTHValue(), 0, 3);
    EXPECT_THROW(manager().getIndexedFileInfo(bad, indexed), HashException);
}

TEST_F(HashManagerTest, ChangedFileIsNoLongerIndexedAndIsQueuedAgain) {
    const auto path = write("changing.bin", "before");
    hashTogether({path});
    const auto hashedTime = events.hashed[0].info.timestamp;

    HashedFile unchanged(TTHValue(), hashedTime, 6);
    EXPECT_TRUE(manager().checkIndexedFile(path, unchanged));
    EXPECT_EQ(tthOf("before"), unchanged.root);

    manager().pauseHashers();
    write("changing.bin", "after!");
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
    HashedFile changed(TTHValue(), hashedTime + 10, 6);
    EXPECT_FALSE(manager().checkIndexedFile(path, changed));
    EXPECT_EQ(1, manager().getHashingStats().filesLeft);
    manager().resumeHashers(false);

    ASSERT_TRUE(events.waitFor([&] { return events.hashed.size() == 2; }));
    HashedFile rehashed(TTHValue(), events.hashed[1].info.timestamp, 6);
    EXPECT_TRUE(manager().checkIndexedFile(path, rehashed));
    EXPECT_EQ(tthOf("after!"), rehashed.root);
}

// What waits to be hashed is the file the share found, not the one the index remembers.
TEST_F(HashManagerTest, ChangedFileIsQueuedWithItsNewSize) {
    const auto path = write("grown.bin", "small");
    hashTogether({path});
    const auto hashedTime = events.hashed[0].info.timestamp;

    manager().pauseHashers();
    write("grown.bin", std::string(5000, 'g'));
    HashedFile grown(TTHValue(), hashedTime + 10, 5000);
    EXPECT_FALSE(manager().checkIndexedFile(path, grown));
    const auto stats = manager().getHashingStats();
    EXPECT_EQ(5000, stats.bytesAdded);
    EXPECT_EQ(5000, stats.bytesLeft);
    manager().resumeHashers(false);
    ASSERT_TRUE(events.waitFor([&] { return events.hashed.size() == 2; }));
}

// A file that grows or shrinks between its open and its end would get a root of other bytes than
// its size says. A process status file stands in for it: it states 0 bytes but reads as many.
TEST_F(HashManagerTest, FileWhoseLengthDiffersFromItsSizeIsNotIndexed) {
    const std::string changing = "/proc/self/status";
    ASSERT_EQ(0, File::getSize(changing));
    const auto steady = write("steady.bin", "steady");
    hashTogether({changing, steady});

    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(changing, events.failed[0].path);
    EXPECT_TRUE(environment.loggedStartsWith("Error hashing  " + changing + ": "));
    ASSERT_EQ(1u, events.hashed.size());
    EXPECT_EQ(steady, events.hashed[0].path);
    HashedFile indexed(TTHValue(), static_cast<int64_t>(File::getLastModified(changing)), 0);
    EXPECT_FALSE(manager().checkIndexedFile(changing, indexed));

    const auto path = write("told.bin", "thirteen text");
    TTHValue tth;
    int64_t sizeLeft = 0;
    std::atomic<bool> cancel{false};
    EXPECT_THROW(manager().getFileTTH(path, 5, true, tth, sizeLeft, cancel), FileException);
    HashedFile told(TTHValue(), static_cast<int64_t>(File::getLastModified(path)), 5);
    EXPECT_FALSE(manager().checkIndexedFile(path, told));
}

// A file that grows while it is read could hold its hasher for as long as it grows, and the files
// queued after it with it, only to fail at its end. A process's page map stands in for it: it
// states 0 bytes and reads as hundreds of gibibytes.
TEST_F(HashManagerTest, FileThatReadsPastItsSizeFailsWithoutBeingReadToItsEnd) {
    const std::string endless = "/proc/self/pagemap";
    ASSERT_EQ(0, File::getSize(endless));
    const auto after = write("after.bin", "after");
    hashTogether({endless, after});

    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(endless, events.failed[0].path);
    EXPECT_TRUE(environment.logged("Error hashing  " + endless + ": The file changed while it was hashed"));
    EXPECT_EQ(std::vector<std::string>{after}, hashedPaths());

    TTHValue tth;
    int64_t sizeLeft = 0;
    std::atomic<bool> cancel{false};
    EXPECT_THROW(manager().getFileTTH(endless, 0, false, tth, sizeLeft, cancel), FileException);
}

// What a growing file reads past the size it was opened with is none of the queued files' bytes:
// the statistics must still show those in full once it has failed.
TEST_F(HashManagerTest, AFileThatGrowsWhileItIsReadLeavesTheBytesOfTheFilesAfterItQueued) {
    const std::string endless = "/proc/self/pagemap";
    const auto after = write("grows/after.bin", std::string(3000, 'a'));
    std::atomic<int64_t> bytesLeftAtFailure{-1};
    events.onFileFailed = [&](const std::string& path) {
        if (path == endless) {
            bytesLeftAtFailure = manager().getHashingStats().bytesLeft;
        }
    };
    hashTogether({endless, after});

    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(3000, bytesLeftAtFailure);
    EXPECT_EQ(std::vector<std::string>{after}, hashedPaths());
}

void setModified(const std::string& path, int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// The share compares the time it reads from the directory with the stored one, so a time past 2106
// must be stored whole; one before 1970 is refused rather than stored as another time.
TEST_F(HashManagerTest, ModificationTimesBeyondThirtyTwoBitsAreKeptWhole) {
    const int64_t late = (int64_t{1} << 32) + 100;
    const auto latePath = write("times/late.bin", "late");
    const auto earlyPath = write("times/early.bin", "early");
    setModified(latePath, late);
    setModified(earlyPath, -86400);
    hashTogether({latePath, earlyPath});

    ASSERT_EQ(1u, events.hashed.size());
    EXPECT_EQ(latePath, events.hashed[0].path);
    EXPECT_EQ(late, events.hashed[0].info.timestamp);
    HashedFile indexed(TTHValue(), late, 4);
    EXPECT_TRUE(manager().checkIndexedFile(latePath, indexed));
    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(earlyPath, events.failed[0].path);
    EXPECT_TRUE(environment.logged("Error hashing  " + earlyPath + ": Invalid modification date"));

    // Hashed on the caller's thread, the file is then known by its index entry.
    const auto onDemand = write("times/on-demand.bin", "on demand");
    setModified(onDemand, late);
    TTHValue tth;
    int64_t sizeLeft = 0;
    std::atomic<bool> cancel{false};
    manager().getFileTTH(onDemand, 9, true, tth, sizeLeft, cancel);
    write("times/on-demand.bin", "other one");
    setModified(onDemand, late);
    manager().getFileTTH(onDemand, 9, true, tth, sizeLeft, cancel);
    EXPECT_EQ(tthOf("on demand"), tth);
}

// Opening a pipe waits for a writer and a device may never end: either would hold a hasher forever.
TEST_F(HashManagerTest, OnlyRegularFilesAreQueued) {
    const auto pipe = dir.file("a.pipe");
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    EXPECT_FALSE(manager().queueFileForHashing(pipe, 0));
    EXPECT_FALSE(manager().queueFileForHashing("/dev/zero", 0));
    EXPECT_FALSE(manager().queueFileForHashing(dir.path(), 0));

    const auto after = write("b.bin", "after the pipe");
    hashTogether({after});
    EXPECT_EQ(std::vector<std::string>{after}, hashedPaths());
    EXPECT_TRUE(events.failed.empty());
}

// The path may become a pipe while it waits in the queue: opening it then would wait for a writer
// for ever, and the shut-down for the hasher.
TEST_F(HashManagerTest, PathThatBecameAPipeWhileQueuedIsReported) {
    const auto pipe = write("turned/a.bin", "regular at first");
    const auto after = write("turned/b.bin", "after");
    manager().pauseHashers();
    EXPECT_TRUE(queue(pipe));
    EXPECT_TRUE(queue(after));
    std::filesystem::remove(pipe);
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    manager().resumeHashers(false);

    const bool settled = events.waitFor(
        [&] { return !events.finished.empty() && events.hashed.size() + events.failed.size() == 2; });
    if (!settled) {
        // Lets a hasher that waits in the open go on, so that the fixture can shut it down.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer != -1) {
            ::close(writer);
        }
    }
    ASSERT_TRUE(settled);
    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(pipe, events.failed[0].path);
    EXPECT_TRUE(environment.loggedStartsWith("Error hashing  " + pipe + ": "));
    EXPECT_EQ(std::vector<std::string>{after}, hashedPaths());
}

TEST_F(HashManagerTest, MissingFileIsReportedAndForgotten) {
    const auto present = write("present.bin", "here");
    const auto missing = dir.file("missing.bin");
    manager().pauseHashers();
    EXPECT_TRUE(manager().queueFileForHashing(missing, 1000));
    EXPECT_TRUE(queue(present));
    manager().resumeHashers(false);
    waitUntilSettled(2);

    ASSERT_EQ(1u, events.failed.size());
    EXPECT_EQ(missing, events.failed[0].path);
    EXPECT_TRUE(environment.loggedStartsWith("Error hashing  " + missing + ": "));
    EXPECT_EQ(1u, events.hashed.size());
}

TEST_F(HashManagerTest, StatisticsShowQueuedWorkAndAreResetWhenDone) {
    manager().pauseHashers();
    queue(write("s/a", std::string(1000, 'a')));
    queue(write("s/b", std::string(2000, 'b')));

    auto stats = manager().getHashingStats();
    EXPECT_TRUE(stats.isPaused);
    EXPECT_EQ(2, stats.filesAdded);
    EXPECT_EQ(3000, stats.bytesAdded);
    EXPECT_EQ(3000, stats.bytesLeft);
    EXPECT_EQ(2, stats.filesLeft);

    manager().resumeHashers(false);
    ASSERT_TRUE(events.waitFor([&] { return !events.finished.empty(); }));
    stats = manager().getHashingStats();
    EXPECT_FALSE(stats.isPaused);
    EXPECT_EQ(0, stats.filesAdded);
    EXPECT_EQ(0, stats.bytesLeft);
    EXPECT_EQ(0, stats.filesLeft);
    EXPECT_EQ(0, stats.hashersRunning);
    EXPECT_EQ("", stats.curFile);
}

TEST_F(HashManagerTest, PausesNestAndResumeWhenTheLastEnds) {
    const auto path = write("p.bin", "paused");
    EXPECT_TRUE(manager().pauseHashers());
    {
        HashManager::PauseScope scope;
        EXPECT_TRUE(manager().pauseHashers());
        queue(path);
        manager().resumeHashers(false);
        EXPECT_TRUE(manager().isHashingPaused());
        manager().resumeHashers(false);
        EXPECT_TRUE(manager().isHashingPaused());
    }
    EXPECT_FALSE(manager().isHashingPaused());
    ASSERT_TRUE(events.waitFor([&] { return !events.hashed.empty(); }));

    manager().pauseHashers();
    manager().pauseHashers();
    manager().resumeHashers(true);
    EXPECT_FALSE(manager().isHashingPaused());
}

// A pause from the API landing while a refresh's pause ends must keep hashing paused until it is
// taken back itself.
TEST_F(HashManagerTest, APauseAskedForWhileTheLastPauseEndsKeepsTheHashersPaused) {
    // Limited to 4 MiB/s, the file takes most of a second: its hasher is still there when looked at.
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 4);
    const auto path = write("race/large.bin", std::string(3 * 1024 * 1024, 'r'));
    manager().pauseHashers();
    ASSERT_TRUE(queue(path));

    std::future<bool> apiPause;
    manager().setBeforeHashersResumed([&] {
        if (apiPause.valid()) {
            return;
        }
        apiPause = std::async(std::launch::async, [] { return manager().pauseHashers(); });
        // The pause waits for this resume to end; without that it is done at once.
        apiPause.wait_for(std::chrono::seconds(1));
    });
    manager().resumeHashers(false);
    manager().setBeforeHashersResumed(nullptr);
    ASSERT_TRUE(apiPause.valid());
    EXPECT_TRUE(apiPause.get());

    // Still queued, so the hasher looked at is the file's.
    EXPECT_EQ(1, manager().getHashingStats().filesLeft);
    EXPECT_TRUE(manager().isHashingPaused());
    EXPECT_TRUE(hashedPaths().empty());

    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 0);
    manager().resumeHashers(false);
    EXPECT_FALSE(manager().isHashingPaused());
    ASSERT_TRUE(events.waitFor([&] { return !events.hashed.empty(); }));
}

TEST_F(HashManagerTest, StoppingAbandonsTheCurrentFileAndTheQueue) {
    // Limited to 4 MiB/s, each 1 MiB block takes a quarter of a second.
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 4);
    const auto large = write("stop/large.bin", std::string(3 * 1024 * 1024, 'l'));
    manager().pauseHashers();
    queue(large);
    queue(write("stop/next.bin", "next"));
    manager().resumeHashers(false);
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().hashersRunning == 1; }));

    manager().stopAllHashers();
    ASSERT_TRUE(events.waitFor([&] { return environment.logged("Hashing finished"); }));
    EXPECT_TRUE(events.hashed.empty());
    EXPECT_TRUE(events.failed.empty());
    EXPECT_EQ(0, manager().getHashingStats().filesLeft);
    HashedFile indexed(TTHValue(), 0, 0);
    EXPECT_FALSE(manager().checkIndexedFile(dir.file("stop/next.bin"), indexed));
}

TEST_F(HashManagerTest, AFileAbandonedByAStopIsQueuedAgainAtOnce) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 4);
    const auto large = write("restop/large.bin", std::string(3 * 1024 * 1024, 'l'));
    ASSERT_TRUE(queue(large));
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().curFile == large; }));

    manager().stopAllHashers();
    EXPECT_TRUE(queue(large));
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 0);
    ASSERT_TRUE(events.waitFor([&] { return !events.hashed.empty(); }));
    EXPECT_EQ(hashedPaths(), std::vector<std::string>{large});
}

// A stop resets the statistics, and what the abandoned file reads after it is no file's queued since:
// the bytes left must stay those of the new work.
TEST_F(HashManagerTest, TheBlockAFileReadsAfterAStopCountsNothingOffTheWorkQueuedAfterIt) {
    // At 1 MiB/s, each 1 MiB block waits about a second before it is counted off.
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 1);
    const int64_t size = 3 * 1024 * 1024;
    const auto large = write("stopped/large.bin", std::string(static_cast<size_t>(size), 'l'));
    const auto missing = dir.file("stopped/missing.bin");
    const auto after = write("stopped/zz-after.bin", "after");
    std::atomic<int64_t> bytesLeftAtFailure{-1};
    events.onFileFailed = [&](const std::string& path) {
        if (path == missing) {
            bytesLeftAtFailure = manager().getHashingStats().bytesLeft;
        }
    };
    ASSERT_TRUE(queue(large));
    // The first block is counted off; the next one waits for its turn.
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().bytesLeft < size; }));

    manager().stopAllHashers();
    EXPECT_TRUE(manager().queueFileForHashing(missing, 1000));
    EXPECT_TRUE(queue(after));
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 0);
    ASSERT_TRUE(events.waitFor([&] { return !events.hashed.empty(); }));

    EXPECT_EQ(5, bytesLeftAtFailure);
    EXPECT_EQ(std::vector<std::string>{after}, hashedPaths());
}

// Nor do the time and the directory run of the abandoned file count in the run of the work queued
// after the stop, though that work comes before the file's cycle has ended.
TEST_F(HashManagerTest, AFileStoppedInItsBlockLeavesNothingInTheRunQueuedAfterTheStop) {
    // At 1 MiB/s, each 1 MiB block waits about a second.
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 1);
    const int64_t size = 3 * 1024 * 1024;
    const auto large = write("stopped/large.bin", std::string(static_cast<size_t>(size), 'l'));
    const auto next = write("next/x.bin", "x");
    ASSERT_TRUE(queue(large));
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().bytesLeft < size; }));

    manager().stopAllHashers();
    EXPECT_TRUE(queue(next));
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 0);
    waitUntilSettled(1);

    expectTheOnlyReportIsOfTheNextFile();
    events.read([&] {
        ASSERT_FALSE(events.finished.empty());
        EXPECT_EQ(0, events.finished.back().directories);
        EXPECT_EQ(1, events.finished.back().files);
        // The abandoned file waited a second for its block; the next one takes no time to speak of.
        EXPECT_LT(events.finished.back().milliseconds, 1000);
    });
    EXPECT_FALSE(environment.loggedStartsWith("Hashing finished: "));
}

// A stop that comes once a file's result is stored must not keep the file from being announced:
// the share adds a hashed file only when it hears of it.
TEST_F(HashManagerTest, AFileStoredBeforeAStopIsAnnounced) {
    struct StopAfterStoring : LogManagerListener {
        void on(Message, const LogMessagePtr& message) noexcept override {
            if (message->getText().rfind("Finished hashing: ", 0) == 0) {
                HashManager::getInstance()->stopAllHashers();
            }
        }
    } stopper;
    SettingsManager::getInstance()->setBool(SettingsManager::LogHashedFiles, true);
    LogManager::getInstance()->addListener(&stopper);
    const auto path = write("late/stopped.bin", "stopped");
    EXPECT_TRUE(queue(path));
    const bool announced = events.waitFor([&] { return !events.hashed.empty(); });
    LogManager::getInstance()->removeListener(&stopper);

    EXPECT_TRUE(announced);
    HashedFile indexed(TTHValue(), 0, 7);
    indexed.timestamp = File::getLastModified(path);
    EXPECT_TRUE(manager().checkIndexedFile(path, indexed));
}

// The files a stop drops leave their wake-ups behind, which must not report the hasher finished
// again and again: once for the stop, then once for each file queued later.
TEST_F(HashManagerTest, AStopReportsTheHasherFinishedOnce) {
    manager().pauseHashers();
    for (int i = 0; i < 200; ++i) {
        queue(write("dropped/" + std::to_string(i), "x"));
    }
    manager().stopAllHashers();
    manager().resumeHashers(false);
    ASSERT_TRUE(events.waitFor([&] { return !events.finished.empty(); }));

    for (size_t files = 1; files <= 3; ++files) {
        EXPECT_TRUE(queue(write("next/" + std::to_string(files), "x")));
        ASSERT_TRUE(events.waitFor([&] { return events.hashed.size() == files && events.finished.size() > files; }));
    }
    events.read([&] {
        ASSERT_EQ(4u, events.finished.size());
        EXPECT_EQ(0, events.finished[0].files);
        for (size_t i = 1; i < events.finished.size(); ++i) {
            EXPECT_EQ(1, events.finished[i].files) << i;
        }
    });
}

// A run that ends without a report must leave nothing behind for the run after it.
TEST_F(HashManagerTest, ARunOfEmptyFilesCountsNothingInTheNextRun) {
    hashTogether({write("zero/a", ""), write("zero/b", "")});
    EXPECT_TRUE(events.directories.empty());
    EXPECT_TRUE(environment.logged("Hashing finished"));

    const auto next = write("next/x.bin", "x");
    EXPECT_TRUE(queue(next));
    waitUntilSettled(3);
    expectTheOnlyReportIsOfTheNextFile();
    EXPECT_TRUE(environment.loggedStartsWith("The file " + next + " (1 B) has finished hashing in "));
}

TEST_F(HashManagerTest, AStoppedRunCountsNothingInTheNextRun) {
    // Limited to 4 MiB/s, each 1 MiB block takes a quarter of a second.
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 4);
    manager().pauseHashers();
    queue(write("stopped/a.bin", "first"));
    const auto large = write("stopped/b.bin", std::string(3 * 1024 * 1024, 'b'));
    queue(large);
    manager().resumeHashers(false);
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().curFile == large; }));
    manager().stopAllHashers();
    ASSERT_TRUE(events.waitFor([&] { return environment.logged("Hashing finished"); }));
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 0);

    const auto next = write("next/x.bin", "x");
    EXPECT_TRUE(queue(next));
    waitUntilSettled(2);
    expectTheOnlyReportIsOfTheNextFile();
}

// A stop between two files, with new work queued at once, as a refresh right after a stop does.
TEST_F(HashManagerTest, WorkQueuedRightAfterAStopStartsARunOfItsOwn) {
    const auto next = write("next/x.bin", "x");
    events.onFileHashed = [&](const std::string& path) {
        if (path == dir.file("stopped/a.bin")) {
            manager().stopAllHashers();
            EXPECT_TRUE(queue(next));
        }
    };
    hashTogether({write("stopped/a.bin", "first"), write("stopped/b.bin", "second")});
    ASSERT_TRUE(events.waitFor([&] { return events.hashed.size() == 2; }));

    expectTheOnlyReportIsOfTheNextFile();
}

// The web server still answers while the core shuts down: a pause asked for then, after the
// hashers were told to end, must not hold one of them in its pause, and the shut-down with it.
TEST_F(HashManagerTest, APauseDuringTheShutDownDoesNotHoldAHasher) {
    // Limited to 4 MiB/s, each 1 MiB block takes a quarter of a second.
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashSpeed, 4);
    EXPECT_TRUE(queue(write("late/large.bin", std::string(3 * 1024 * 1024, 'l'))));
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().hashersRunning == 1; }));

    auto shutdown = std::async(std::launch::async, [&] { manager().shutdownHashing(); });
    // The shut-down has emptied the queue; the hasher is still in its block.
    ASSERT_TRUE(events.waitFor([&] { return manager().getHashingStats().bytesAdded == 0; }));
    manager().pauseHashers();

    const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        manager().resumeHashers(true);
    }
    shutdown.get();
    EXPECT_TRUE(ended);
}

TEST_F(HashManagerTest, StoppingUnderADirectoryKeepsItsNeighbours) {
    manager().pauseHashers();
    queue(write("data/a/inside.bin", "inside"));
    queue(write("data/ab/neighbour.bin", "neighbour"));
    queue(write("data/a.bin", "beside"));
    manager().stopHashingUnder(dir.file("data/a/"));
    EXPECT_EQ(2, manager().getHashingStats().filesLeft);
    EXPECT_EQ(15, manager().getHashingStats().bytesLeft);
    manager().resumeHashers(false);
    waitUntilSettled(2);
    EXPECT_EQ((std::vector<std::string>{dir.file("data/a.bin"), dir.file("data/ab/neighbour.bin")}), hashedPaths());
}

TEST_F(HashManagerTest, LargeFileOnABusyVolumeGetsASecondHasher) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashingThreads, 2);
    SettingsManager::getInstance()->setInt(SettingsManager::HashersPerVolume, 2);
    const auto small = write("multi/small.bin", "small");
    const auto large = dir.file("multi/large.bin");
    write("multi/large.bin", "");
    std::filesystem::resize_file(large, 11 * 1024 * 1024);

    manager().pauseHashers();
    queue(small);
    queue(write("multi/medium.bin", std::string(5 * 1024 * 1024, 'm')));
    EXPECT_FALSE(environment.logged("Hasher #1 created"));
    queue(large);
    EXPECT_TRUE(environment.logged("Hasher #1 created"));
    EXPECT_TRUE(manager().getHashingStats().isPaused);
    manager().resumeHashers(false);

    ASSERT_TRUE(events.waitFor([&] { return events.hashed.size() == 3 && events.finished.size() == 2; }));
    EXPECT_TRUE(events.waitFor([&] { return manager().getHashingStats().filesLeft == 0; }));
    EXPECT_TRUE(environment.loggedStartsWith("[Hasher #1] : ") || environment.loggedStartsWith("[Hasher #0] : "));
}

TEST_F(HashManagerTest, FileTTHIsComputedOnceAndThenTakenFromTheIndex) {
    const auto empty = write("empty.bin", "");
    TTHValue tth;
    int64_t sizeLeft = 0;
    std::atomic<bool> cancel{false};
    manager().getFileTTH(empty, 0, true, tth, sizeLeft, cancel);
    EXPECT_EQ("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", tth.toBase32());

    const auto path = write("indexed.bin", "original text");
    manager().getFileTTH(path, 13, true, tth, sizeLeft, cancel);
    EXPECT_EQ(tthOf("original text"), tth);

    // Same size and time: the index is trusted and the file is not read again.
    const auto modified = std::filesystem::last_write_time(path);
    write("indexed.bin", "replaced text");
    std::filesystem::last_write_time(path, modified);
    manager().getFileTTH(path, 13, true, tth, sizeLeft, cancel);
    EXPECT_EQ(tthOf("original text"), tth);

    // A new time makes it hash the file again.
    std::filesystem::last_write_time(path, modified + std::chrono::seconds(5));
    manager().getFileTTH(path, 13, true, tth, sizeLeft, cancel);
    EXPECT_EQ(tthOf("replaced text"), tth);

    EXPECT_THROW(manager().getFileTTH(dir.file("absent.bin"), 1, true, tth, sizeLeft, cancel), FileException);
}

TEST_F(HashManagerTest, RegisteringAFinishedDownload) {
    const std::string small(10000, 's');
    const auto smallPath = write("dl/small.bin", small);
    const HashedFile smallInfo(tthOf(small), 1, 10000);
    EXPECT_TRUE(manager().registerHashedFile(smallPath, smallInfo));
    TigerTree tree;
    ASSERT_TRUE(manager().readTree(smallInfo.root, tree));
    EXPECT_EQ(10000, tree.getBlockSize());
    EXPECT_EQ(1u, tree.getLeaves().size());

    const std::string large(1024 * 1024, 'L');
    const auto largePath = write("dl/large.bin", large);
    EXPECT_FALSE(manager().registerHashedFile(largePath, HashedFile(tthOf(large), 1, 1024 * 1024)));
    EXPECT_FALSE(manager().registerHashedFile(smallPath, HashedFile(tthOf(small), 1, 9999)));

    TigerTree largeTree(65536);
    largeTree.update(large.data(), large.size());
    largeTree.finalize();
    manager().storeTree(largeTree);
    EXPECT_TRUE(manager().registerHashedFile(largePath, HashedFile(largeTree.getRoot(), 1, 1024 * 1024)));
}

// A file of exactly one block is downloaded without a tree, checked against its root alone: its
// one-leaf tree is all there is to store, and it is the tree that hashing it would give.
TEST_F(HashManagerTest, AFinishedDownloadOfExactlyOneBlockIsRegistered) {
    const std::string content(HashManager::getMinimumBlockSize(), 'b');
    const auto path = write("dl/block.bin", content);
    const HashedFile info(tthOf(content), 1, HashManager::getMinimumBlockSize());
    EXPECT_TRUE(manager().registerHashedFile(path, info));

    TigerTree hashed(TigerTree::getHashingBlockSize(info.size));
    hashed.update(content.data(), content.size());
    hashed.finalize();
    TigerTree stored;
    ASSERT_TRUE(manager().readTree(info.root, stored));
    EXPECT_EQ(hashed.getLeaves(), stored.getLeaves());
    EXPECT_EQ(hashed.getBlockSize(), stored.getBlockSize());
    HashedFile indexed;
    ASSERT_NO_THROW(manager().getIndexedFileInfo(path, indexed));
    EXPECT_EQ(info.root, indexed.root);
}

TEST_F(HashManagerTest, IndexedFileInfoQueuesWhatIsUnknown) {
    const auto path = write("unknown.bin", "unknown");
    manager().pauseHashers();
    HashedFile info;
    EXPECT_THROW(manager().getIndexedFileInfo(path, info), HashException);
    EXPECT_EQ(1, manager().getHashingStats().filesLeft);
    EXPECT_THROW(manager().getIndexedFileInfo(dir.file("absent.bin"), info), HashException);
    EXPECT_EQ(1, manager().getHashingStats().filesLeft);
    manager().resumeHashers(false);
    ASSERT_TRUE(events.waitFor([&] { return !events.hashed.empty(); }));
    EXPECT_NO_THROW(manager().getIndexedFileInfo(path, info));
    EXPECT_EQ(tthOf("unknown"), info.root);
}

TEST_F(HashManagerTest, RenamedIndexedPathKeepsItsRoot) {
    const auto path = write("r/old.bin", "rename me");
    hashTogether({path});
    std::filesystem::rename(path, dir.file("r/new.bin"));
    manager().renameIndexedPath(path, dir.file("r/new.bin"));
    HashedFile info;
    EXPECT_NO_THROW(manager().getIndexedFileInfo(dir.file("r/new.bin"), info));
    EXPECT_EQ(tthOf("rename me"), info.root);
    EXPECT_THROW(manager().renameIndexedPath(path, dir.file("r/new.bin")), HashException);
}

TEST_F(HashManagerTest, MaintenanceRunsOnceAtATime) {
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    events.onMaintenanceStarted = [&] { std::lock_guard<std::mutex> wait(gate); };

    EXPECT_TRUE(manager().startOptimizer(true));
    EXPECT_TRUE(manager().isOptimizerRunning());
    EXPECT_FALSE(manager().startOptimizer(false));
    closed.unlock();

    ASSERT_TRUE(events.waitFor([&] { return events.maintenanceFinished == 1; }));
    EXPECT_TRUE(events.waitFor([&] { return !manager().isOptimizerRunning(); }));
    EXPECT_EQ(1, events.maintenanceStarted);
    EXPECT_TRUE(environment.logged("Hash database maintenance started..."));
}

// A run that never began must not count as running: no later run could start, and the shut-down
// would wait for it. The refusal is provoked in a child process with no room for a thread stack.
using HashManagerDeathTest = HashManagerTest;
TEST_F(HashManagerDeathTest, AMaintenanceThreadThatCannotStartLeavesTheNextRunFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [this] {
        const bool refused = !test::threadRefusalOf([this] { manager().startOptimizer(true); }).empty();
        if (!refused)
            _exit(1);
        if (manager().isOptimizerRunning())
            _exit(2);
        if (!manager().startOptimizer(true))
            _exit(3);
        const bool finished =
            events.waitFor([&] { return events.maintenanceFinished == 1 && !manager().isOptimizerRunning(); });
        // The manager joins the finished run's thread as it goes; a thread left unjoined at the exit
        // counts as a leak under ThreadSanitizer.
        TearDown();
        _exit(finished ? 0 : 4);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

// A further hasher only shares out the work: without a thread for it, one that runs takes the file.
TEST_F(HashManagerDeathTest, AFileWhoseNewHasherCannotStartGoesToOneThatRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashingThreads, 2);
    SettingsManager::getInstance()->setInt(SettingsManager::HashersPerVolume, 2);
    const auto small = write("spread/small.bin", "small");
    const auto large = dir.file("spread/large.bin");
    write("spread/large.bin", "");
    std::filesystem::resize_file(large, 11 * 1024 * 1024);
    auto attempt = [&] {
        manager().pauseHashers();
        if (!queue(small))
            _exit(1);
        bool queued = false;
        if (!test::threadRefusalOf([&] { queued = queue(large); }).empty())
            _exit(2);
        if (!queued || environment.logged("Hasher #1 created"))
            _exit(3);
        manager().resumeHashers(false);
        const bool hashed = events.waitFor([&] { return events.hashed.size() == 2; });
        TearDown();
        _exit(hashed ? 0 : 4);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk
