#include "support/Eventually.h"
#include "support/OnNthFile.h"
#include "support/ShareDiskEnvironment.h"
#include "support/ShareTreeEditor.h"
#include "support/TestTimerClock.h"

#include <torvane/Bundle.h>
#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/MemoryStreams.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vesk {
namespace {

using test::OnNthFile;
using test::ShareDiskEnvironment;

// A file validation hook that fails the way a broken one would: out of memory below one path, with
// an error of no known kind below another.
struct FailingHook {
    ActionHookResult<std::nullptr_t> file(const std::string& path, const int64_t&,
                                          const ActionHookDataGetter<std::nullptr_t>&) const {
        if (path.compare(0, outOfMemory.size(), outOfMemory) == 0)
            throw std::bad_alloc();
        if (path.compare(0, unknown.size(), unknown) == 0)
            throw std::runtime_error("broken hook");
        return {};
    }

    std::string outOfMemory;
    std::string unknown;
};

// Runs an action once, from inside a refresh's walk, when the walk reaches its first file.
struct OnFirstFile {
    ActionHookResult<std::nullptr_t> file(const std::string&, const int64_t&,
                                          const ActionHookDataGetter<std::nullptr_t>&) const {
        std::call_once(once, action);
        return {};
    }

    std::function<void()> action;
    mutable std::once_flag once;
};

// Threads started meanwhile ask for more stack than there is address space, so none can start.
class UnstartableThreads {
public:
    UnstartableThreads() {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~UnstartableThreads() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    UnstartableThreads(const UnstartableThreads&) = delete;
    UnstartableThreads& operator=(const UnstartableThreads&) = delete;

private:
    pthread_attr_t saved;
};

class ShareRefreshTest : public ::testing::Test {
protected:
    // Holds the share's task loop inside a plain task until released, so refreshes queue behind it.
    void holdTaskLoop() {
        std::promise<void> entered;
        auto enteredFuture = entered.get_future();
        env.share().addAsyncTask([&entered, release = release.get_future().share()]() mutable {
            entered.set_value();
            release.wait();
        });
        enteredFuture.wait();
    }

    void releaseTaskLoop() { release.set_value(); }

    // Roots "One/" and "Two/", a file in each, both hashed.
    void shareTwoHashedRoots() {
        env.writeFile("One/a.bin");
        env.writeFile("Two/b.bin");
        env.addRoot("One/", "One");
        env.addRoot("Two/", "Two");
        ASSERT_TRUE(env.waitForHashed(2));
    }

    // Shares two roots, the first with a folder "back/" holding a name found nowhere else, then takes
    // that folder out with a full refresh and lets it in again: only a later refresh brings the name
    // back into the name filter.
    void shareWithAFolderLetBackIn(const std::string& first, const std::string& firstName,
                                   const std::string& second, const std::string& secondName) {
        env.writeFile(first + "back/zqxjvw returning.bin");
        env.writeFile(second + "a.bin");
        env.addRoot(first, firstName);
        env.addRoot(second, secondName);
        ASSERT_TRUE(env.waitForHashed(2));
        env.share().addExcludedPath(env.path(first + "back/"));
        ASSERT_TRUE(env.refreshBlocking().completed);
        ASSERT_FALSE(test::ShareTreeEditor(env.share()).nameBloomMatches("zqxjvw returning"));
        ASSERT_TRUE(env.share().removeExcludedPath(env.path(first + "back/")));
    }

    // Refreshes one path and, at the walk's first file, takes one root out and shares another.
    void swapRootsDuringRefreshOf(const std::string& refreshed, const std::string& removed,
                                  const std::string& added, const std::string& addedName) {
        const OnFirstFile hook{[&] {
                                   ASSERT_TRUE(env.share().removeRootDirectory(removed));
                                   ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
                                       added, addedName, false, ShareManager::ProfileTokenSet{env.defaultProfile()})));
                               },
                               {}};
        auto& hooks = env.share().getValidator().fileValidationHook;
        ASSERT_TRUE(hooks.addSubscriber({"swap", "Swap", nullptr}, &OnFirstFile::file, &hook));
        env.share().refreshPaths(PRIORITY_MANUAL, {refreshed}, nullptr);
        ASSERT_TRUE(env.waitForCompletions(3));
        hooks.removeSubscriber("swap");
    }

    size_t sharedFiles(int profile) {
        int64_t size = 0;
        size_t files = 0;
        env.share().getProfileInfo(profile, size, files);
        return files;
    }

    // Before the share, which reads the time when it is made.
    test::TestTimerClock clock;
    ShareDiskEnvironment env;
    std::promise<void> release;
};

TEST_F(ShareRefreshTest, FirstRefreshLeavesFilesToTheHasherAndTheSecondFindsThemIndexed) {
    env.writeFile("Share/a/one.bin");
    env.writeFile("Share/a/two.bin");
    env.writeFile("Share/three.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(3));

    EXPECT_NE(env.findFile(env.path("Share/a/one.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Share/three.bin")), nullptr);
    EXPECT_EQ(env.share().getSharedSize(), 3 * 2048);
    const auto added = env.completions().front();
    EXPECT_EQ(added.type, REFRESH_ADD_DIRECTORY);
    EXPECT_EQ(added.stats.hashSize, 3 * 2048);
    EXPECT_TRUE(env.logged("The directory " + env.path("Share/") +
                           " has been added in share (6.00 KiB of files have been added for hashing; they won't be "
                           "visible in the file list until they have finished hashing)"))
        << ::testing::PrintToString(env.logTexts());

    const auto again = env.refreshBlocking();
    EXPECT_TRUE(again.completed);
    EXPECT_EQ(again.stats.hashSize, 0);
    EXPECT_EQ(again.stats.existingFileCount, 3);
    EXPECT_EQ(again.stats.existingDirectoryCount, 1);
    EXPECT_EQ(again.stats.addedSize, 3 * 2048);
    EXPECT_EQ(env.share().getSharedSize(), 3 * 2048);
    EXPECT_TRUE(env.logged("File list refresh initiated"));
    EXPECT_TRUE(env.logged("File list refresh finished"));
}

TEST_F(ShareRefreshTest, QueueingAnswersStartedQueuedOrNothingToDo) {
    env.files.write("Share/x/.keep", "");
    env.addRoot("Share/", "Stuff");
    holdTaskLoop();

    const auto queued = env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL);
    EXPECT_EQ(queued.result, RefreshQueueResult::QUEUED);
    EXPECT_TRUE(queued.token.has_value());
    EXPECT_TRUE(env.logged("File list refresh has been queued"));
    const auto again = env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL);
    EXPECT_EQ(again.result, RefreshQueueResult::NOTHING_TO_DO);
    EXPECT_FALSE(again.token.has_value());
    ASSERT_EQ(env.share().getRefreshTasks().size(), 1u);
    EXPECT_EQ(env.share().getRootInfo(env.path("Share/"))->refreshState, ShareManager::RootDirectory::STATE_PENDING);

    env.log.clear();
    EXPECT_EQ(env.share().refresh(REFRESH_STARTUP, PRIORITY_NORMAL).result, RefreshQueueResult::NOTHING_TO_DO);
    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(2));
    EXPECT_TRUE(env.completions().back().completed);
}

TEST_F(ShareRefreshTest, SeveralPathsAreNamedInTheMessagesAndTheProgressCountsRoots) {
    for (const char* name : {"A", "B", "C", "D"})
        env.writeFile(std::string("Share/") + name + "/file.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(4));

    std::vector<float> progress;
    env.log.clear();
    const auto result = env.share().refreshPaths(
        PRIORITY_BLOCKING, {env.path("Share/A/"), env.path("Share/B/"), env.path("Share/C/")}, nullptr, "",
        [&progress](float value) { progress.push_back(value); });
    EXPECT_EQ(result.result, RefreshQueueResult::STARTED);
    EXPECT_TRUE(env.logged("File list refresh initiated for 3 directories ([A, B, C])"))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_TRUE(env.logged("3 directories have been refreshed ([A, B, C])"));
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f / 3, 2.0f / 3}));
    EXPECT_NE(env.findFile(env.path("Share/B/file.bin")), nullptr);

    // A path that the validator refuses is thrown back and nothing is queued.
    EXPECT_THROW(env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Elsewhere/")}, nullptr), Exception);
    EXPECT_FALSE(env.share().refreshPathsNoThrow(PRIORITY_BLOCKING, {env.path("Elsewhere/")}, nullptr).has_value());
}

// Files that the walk finds after their root was removed are not left to the hasher.
TEST_F(ShareRefreshTest, ARootRemovedDuringItsRefreshLeavesNothingToHash) {
    env.writeFile("Share/a.bin");
    env.writeFile("Share/sub/b.bin");
    env.writeFile("Share/sub/c.bin");
    const auto root = env.path("Share/");
    auto info = std::make_shared<ShareDirectoryInfo>(root, "Stuff", false,
                                                     ShareManager::ProfileTokenSet{env.defaultProfile()});
    const OnFirstFile hook{[&] { ASSERT_TRUE(env.share().removeRootDirectory(root)); }, {}};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"remove", "Remove", nullptr}, &OnFirstFile::file, &hook));
    // Held paused, so that the queue is seen before any file leaves it.
    HashManager::PauseScope paused;

    ASSERT_TRUE(env.share().addRootDirectory(info));
    ASSERT_TRUE(env.waitForCompletions(1));
    hooks.removeSubscriber("remove");

    const auto stats = env.hasher().getHashingStats();
    EXPECT_EQ(stats.filesLeft, 0);
    EXPECT_EQ(stats.bytesLeft, 0);
    EXPECT_EQ(env.share().getRootInfo(root), nullptr);
}

// A root removed while its walk runs leaves the task as one removed while the task waited does: a
// task with nothing else to walk is not reported done, and the files of the removed root, which
// leave the hashing queue with it, are not reported as left to the hasher.
TEST_F(ShareRefreshTest, ARootRemovedDuringItsWalkIsNeitherReportedRefreshedNorCountedForHashing) {
    struct Case {
        const char* removed;
        const char* other;
        bool completed;
    };
    const Case cases[] = {
        {"Alone/", nullptr, false},
        {"Paired/", "Rest/", true},
    };
    auto& hooks = env.share().getValidator().fileValidationHook;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed);
        const auto removed = env.path(c.removed);
        ShareManager::StringList paths{removed};
        const auto hashed = env.hashedCount();
        env.writeFile(std::string(c.removed) + "a.bin");
        env.addRoot(c.removed, "Removed");
        size_t files = 1;
        if (c.other) {
            env.writeFile(std::string(c.other) + "b.bin");
            env.addRoot(c.other, "Other");
            paths.push_back(env.path(c.other));
            ++files;
        }
        ASSERT_TRUE(env.waitForHashed(hashed + files));
        // Not hashed yet: the walk would leave it to the hasher.
        env.writeFile(std::string(c.removed) + "new.bin");
        const auto before = env.completions().size();
        const OnFirstFile hook{[&] { ASSERT_TRUE(env.share().removeRootDirectory(removed)); }, {}};
        ASSERT_TRUE(hooks.addSubscriber({"remove", "Remove", nullptr}, &OnFirstFile::file, &hook));
        env.log.clear();
        env.share().refreshPaths(PRIORITY_MANUAL, paths, nullptr);
        const bool ended = env.waitForCompletions(before + 1);
        hooks.removeSubscriber("remove");
        ASSERT_TRUE(ended);

        const auto completion = env.completions().back();
        EXPECT_EQ(completion.completed, c.completed);
        EXPECT_EQ(completion.stats.hashSize, 0);
        EXPECT_FALSE(env.loggedStartingWith(formatText(text(ResourceManager::DirectoryRefreshed), removed)));
        EXPECT_EQ(env.share().getRootInfo(removed), nullptr);
    }
}

// The files that a root's first walk left to the hasher go with the root when it is removed; added
// again while that walk still runs, the root is walked anew and gets every file.
TEST_F(ShareRefreshTest, ARootAddedAgainDuringItsFirstRefreshGetsEveryFile) {
    const size_t fileCount = 4;
    for (size_t i = 0; i < fileCount; ++i)
        env.writeFile("Share/f" + std::to_string(i) + ".bin");
    const auto root = env.path("Share/");
    const auto makeInfo = [&] {
        return std::make_shared<ShareDirectoryInfo>(root, "Stuff", false,
                                                    ShareManager::ProfileTokenSet{env.defaultProfile()});
    };
    auto& hooks = env.share().getValidator().fileValidationHook;
    const OnNthFile readd{fileCount, [&] {
                              ASSERT_TRUE(env.share().removeRootDirectory(root));
                              ASSERT_TRUE(env.share().addRootDirectory(makeInfo()));
                          }};
    ASSERT_TRUE(hooks.addSubscriber({"readd", "Readd", nullptr}, &OnNthFile::file, &readd));

    ASSERT_TRUE(env.share().addRootDirectory(makeInfo()));
    EXPECT_TRUE(env.waitForHashed(fileCount));
    hooks.removeSubscriber("readd");
    ASSERT_TRUE(env.waitForCompletions(2));
    for (size_t i = 0; i < fileCount; ++i)
        EXPECT_NE(env.findFile(env.path("Share/f" + std::to_string(i) + ".bin")), nullptr) << i;
}

// At the walk's second file, the hash of the first one comes in, as from a hasher that was already
// at work on it when the walk passed it by. The hash describes the file as it was when hashed.
struct FirstHashedAtSecondFile {
    ActionHookResult<std::nullptr_t> file(const std::string& path, const int64_t& size,
                                          const ActionHookDataGetter<std::nullptr_t>&) const {
        std::lock_guard<std::mutex> l(lock);
        if (first.empty()) {
            first = path;
        } else if (path != first && !sent) {
            sent = true;
            const auto hashedSize = size + sizeChangedSinceHash;
            HashManager::getInstance()->fire(
                HashManagerListener::FileHashed(), first,
                HashedFile(TTHValue("KU3M7HQ6YBFBAZFSMKSCLUOZ7OJZEXCUWZBWP5I"),
                           static_cast<int64_t>(vesk::File::getLastModified(first)), hashedSize));
        }
        return {};
    }

    int64_t sizeChangedSinceHash;
    mutable std::mutex lock;
    mutable std::string first;
    mutable bool sent = false;
};

// The walk left the file to the hasher; its hash, in before the walk's tree replaces the old one,
// must not leave with the old tree. A hash of what the file no longer is stays out.
TEST_F(ShareRefreshTest, AFileHashedWhileItsWalkRunsStaysShared) {
    env.writeFile("Share/one.bin");
    env.writeFile("Share/two.bin");
    auto& hooks = env.share().getValidator().fileValidationHook;
    // Held paused, so that only the hash the hook sends comes in.
    HashManager::PauseScope paused;
    for (const int64_t sizeChanged : {0, 1}) {
        SCOPED_TRACE(sizeChanged);
        const FirstHashedAtSecondFile hook{sizeChanged, {}, {}, false};
        ASSERT_TRUE(hooks.addSubscriber({"hashed", "Hashed", nullptr}, &FirstHashedAtSecondFile::file, &hook));
        if (sizeChanged == 0)
            env.addRoot("Share/", "Stuff");
        else
            env.refreshBlocking();
        hooks.removeSubscriber("hashed");
        ASSERT_FALSE(hook.first.empty());
        EXPECT_EQ(env.findFile(hook.first) != nullptr, sizeChanged == 0);
    }
}

// Files waiting for their hash would join the share when hashed, however their directory was excluded.
TEST_F(ShareRefreshTest, ExcludingADirectoryDropsItsFilesFromTheHashingQueue) {
    env.writeFile("Share/keep/k.bin");
    env.writeFile("Share/private/p.bin");
    std::optional<HashManager::PauseScope> paused;
    paused.emplace();
    env.addRoot("Share/", "Stuff");
    ASSERT_EQ(env.hasher().getHashingStats().filesLeft, 2);

    env.share().addExcludedPath(env.path("Share/private/"));
    const auto stats = env.hasher().getHashingStats();
    EXPECT_EQ(stats.filesLeft, 1);
    EXPECT_EQ(stats.bytesLeft, 2048);

    paused.reset();
    ASSERT_TRUE(env.waitForHashed(1));
    EXPECT_NE(env.findFile(env.path("Share/keep/k.bin")), nullptr);
    EXPECT_EQ(env.findFile(env.path("Share/private/p.bin")), nullptr);
}

// The walk joins each entry's name to the refreshed path, so a directory must be named with its
// separator: "Share/sub" would have the walk look for "Share/subnew.bin".
TEST_F(ShareRefreshTest, APathWithoutItsTrailingSeparatorIsRefusedAndNothingIsQueued) {
    env.writeFile("Share/sub/old.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));
    env.writeFile("Share/sub/new.bin");

    env.log.clear();
    for (const auto& path : {env.path("Share/sub"), env.path("Share/sub/old.bin")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(env.share().refreshPaths(PRIORITY_BLOCKING, {path}, nullptr), ShareException);
        EXPECT_TRUE(env.share().getRefreshTasks().empty());
    }
    EXPECT_EQ(env.completions().size(), 1u) << "only the root's first refresh ran";
    EXPECT_FALSE(env.loggedStartingWith("Error hashing")) << ::testing::PrintToString(env.logTexts());

    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/sub/")}, nullptr);
    ASSERT_TRUE(env.waitForHashed(2));
    EXPECT_NE(env.findFile(env.path("Share/sub/new.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Share/sub/old.bin")), nullptr);
}

// Empty directories may be shared, but a shared directory deleted from the disk is none: refreshed,
// it leaves the share.
TEST_F(ShareRefreshTest, RefreshingADirectoryDeletedFromTheDiskLeavesNoFolderInTheShare) {
    env.settings().setBool(SettingsManager::SkipEmptyDirsShare, false);
    env.writeFile("Share/kept/k.bin");
    env.writeFile("Share/gone/g.bin");
    std::filesystem::create_directories(env.path("Share/empty"));
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    std::filesystem::remove_all(env.path("Share/gone"));

    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/gone/"), env.path("Share/empty/")}, nullptr);
    EXPECT_FALSE(env.share().findDirectory(env.path("Share/gone/")));
    EXPECT_EQ(env.findFile(env.path("Share/gone/g.bin")), nullptr);
    EXPECT_TRUE(env.share().findDirectory(env.path("Share/empty/"))) << "an empty directory on disk stays shared";
    EXPECT_TRUE(env.share().findDirectory(env.path("Share/kept/")));
}


// With empty directories left out, a directory whose last content was the refreshed one is empty
// too, and leaves as a refresh from above would drop it; a root always stays.
TEST_F(ShareRefreshTest, ADirectoryEmptiedByItsRefreshedSubdirectoryLeavingLeavesToo) {
    env.writeFile("Share/Movies/Film/f.bin");
    env.writeFile("Share/Series/Season/Episode/e.bin");
    env.writeFile("Share/Mixed/m.bin");
    env.writeFile("Share/Mixed/Sub/s.bin");
    env.writeFile("Other/Only/o.bin");
    env.addRoot("Share/", "Stuff");
    env.addRoot("Other/", "Other");
    ASSERT_TRUE(env.waitForHashed(5));

    std::filesystem::remove_all(env.path("Share/Movies/Film"));
    vesk::File::deleteFile(env.path("Share/Series/Season/Episode/e.bin"));
    std::filesystem::remove_all(env.path("Share/Mixed/Sub"));
    std::filesystem::remove_all(env.path("Other/Only"));
    env.share().refreshPaths(PRIORITY_BLOCKING,
                             {env.path("Share/Movies/Film/"), env.path("Share/Series/Season/Episode/"),
                              env.path("Share/Mixed/Sub/"), env.path("Other/Only/")},
                             nullptr);

    for (const auto* gone : {"Share/Movies/", "Share/Series/Season/", "Share/Series/", "Share/Mixed/Sub/"})
        EXPECT_FALSE(env.share().findDirectory(env.path(gone))) << gone;
    EXPECT_TRUE(env.share().findDirectory(env.path("Share/Mixed/")));
    EXPECT_NE(env.findFile(env.path("Share/Mixed/m.bin")), nullptr);
    EXPECT_TRUE(env.share().findDirectory(env.path("Other/"))) << "an emptied root stays";
    test::ShareTreeEditor editor(env.share());
    // The two roots and Mixed.
    EXPECT_EQ(editor.dirNameIndexSize(), 3u);
    EXPECT_EQ(env.share().getSharedSize(), 2048);
}

// A refreshed directory that leaves the share with nothing in its place has changed its root as any
// other change would: the profile's totals and list, and the root's cache file, must follow, or
// hubs are told the old size, peers get the old list and the next start brings the files back.
TEST_F(ShareRefreshTest, ADirectoryThatLeavesTheShareChangesItsProfileAndItsRootsCache) {
    const auto profile = env.defaultProfile();
    env.writeFile("Share/kept/k.bin");
    env.writeFile("Share/deleted/d.bin");
    env.writeFile("Share/emptied/e.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(3));

    struct Case {
        const char* directory;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"Share/deleted/", [this] { std::filesystem::remove_all(env.path("Share/deleted")); }},
        {"Share/emptied/", [this] { vesk::File::deleteFile(env.path("Share/emptied/e.bin")); }},
    };
    size_t expectedFiles = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        env.share().saveCache();
        ASSERT_EQ(sharedFiles(profile), expectedFiles);
        const auto listName = env.share().generateFileList(profile, true).getFileName();

        c.change();
        env.share().refreshPaths(PRIORITY_BLOCKING, {env.path(c.directory)}, nullptr);
        ASSERT_FALSE(env.share().findDirectory(env.path(c.directory)));
        EXPECT_EQ(sharedFiles(profile), --expectedFiles);
        EXPECT_NE(env.share().generateFileList(profile, true).getFileName(), listName);

        env.share().saveCache();
        ASSERT_TRUE(env.share().loadCache(nullptr));
        EXPECT_FALSE(env.share().findDirectory(env.path(c.directory))) << "the cache file was written again";
        EXPECT_NE(env.findFile(env.path("Share/kept/k.bin")), nullptr);
    }
}
// A directory's old tree can leave the share while the directory is refreshed: its root's new tree
// replaces it in the same task, or its root is removed. Its files must not leave the shared size twice.
TEST_F(ShareRefreshTest, ADirectoryWhoseTreeWentDuringItsRefreshLeavesTheSharedSizeAlone) {
    env.writeFile("Share/A/file.bin");
    env.writeFile("Share/b.bin");
    env.writeFile("Other/c.bin");
    env.addRoot("Share/", "Stuff");
    env.addRoot("Other/", "More");
    ASSERT_TRUE(env.waitForHashed(3));
    ASSERT_EQ(env.share().getSharedSize(), 3 * 2048);

    const auto together =
        env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/"), env.path("Share/A/")}, nullptr);
    EXPECT_EQ(together.result, RefreshQueueResult::STARTED);
    EXPECT_EQ(env.share().getSharedSize(), 3 * 2048);
    EXPECT_NE(env.findFile(env.path("Share/A/file.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Share/b.bin")), nullptr);

    // "Other/" is applied first; its progress report removes the root of the directory still to come.
    bool removed = false;
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Other/"), env.path("Share/A/")}, nullptr, "",
                             [&](float) {
                                 if (!removed)
                                     removed = env.share().removeRootDirectory(env.path("Share/"));
                             });
    ASSERT_TRUE(removed);
    EXPECT_EQ(env.share().getSharedSize(), 2048);
    EXPECT_EQ(env.findFile(env.path("Share/A/file.bin")), nullptr);
}

// What happens to a root while its tree is being built stands when the built tree is put in.
TEST_F(ShareRefreshTest, ARootChangedOrAddedAgainDuringItsRefreshKeepsItsNewSettings) {
    env.writeFile("Share/a.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));
    const auto root = env.path("Share/");
    auto& hooks = env.share().getValidator().fileValidationHook;

    const struct {
        const char* name;
        std::function<void()> duringWalk;
    } cases[] = {
        {"changed",
         [&] {
             auto info = env.share().getRootInfo(root);
             info->virtualName = "Renamed";
             info->incoming = true;
             ASSERT_TRUE(env.share().updateRootDirectory(info));
         }},
        {"removed and added again",
         [&] {
             ASSERT_TRUE(env.share().removeRootDirectory(root));
             ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
                 root, "Renamed", true, ShareManager::ProfileTokenSet{env.defaultProfile()})));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = env.share().getRootInfo(root);
        before->virtualName = "Stuff";
        before->incoming = false;
        ASSERT_TRUE(env.share().updateRootDirectory(before));

        const OnFirstFile hook{c.duringWalk, {}};
        ASSERT_TRUE(hooks.addSubscriber({"during", "During", nullptr}, &OnFirstFile::file, &hook));
        EXPECT_TRUE(env.refreshBlocking().completed);
        hooks.removeSubscriber("during");

        const auto after = env.share().getRootInfo(root);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->virtualName, "Renamed");
        EXPECT_TRUE(after->incoming);
        EXPECT_EQ(env.share().getSharedSize(), 2048);
        const auto* file = env.findFile(env.path("Share/a.bin"));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->getAdcPath(), "/Renamed/a.bin");
        EXPECT_TRUE(test::ShareTreeEditor(env.share()).nameBloomMatches("renamed"));
    }
}

// A root of the path in another letter case is another directory, however the roots' table
// matches their paths: the tree built for the removed one must not take its place.
TEST_F(ShareRefreshTest, ACaseTwinSharedWhileTheRemovedRootIsBuiltKeepsItsOwnFiles) {
    env.writeFile("Share/Music/removed.bin");
    env.writeFile("Share/music/kept.bin");
    env.addRoot("Share/Music/", "Upper");
    ASSERT_TRUE(env.waitForHashed(1));
    const auto removed = env.path("Share/Music/");
    const auto twin = env.path("Share/music/");
    ASSERT_NO_FATAL_FAILURE(swapRootsDuringRefreshOf(removed, removed, twin, "Lower"));
    ASSERT_TRUE(env.waitForHashed(2));

    const auto roots = env.share().getRootInfos();
    ASSERT_EQ(roots.size(), 1U);
    EXPECT_EQ(roots.front()->path, twin);
    EXPECT_EQ(roots.front()->virtualName, "Lower");
    EXPECT_EQ(env.findFile(env.path("Share/Music/removed.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Share/music/kept.bin")), nullptr);
    EXPECT_EQ(env.share().getSharedSize(), 2048);
}

// The refresh of the removed one of two case twins found nothing that joins the share: it is not
// reported refreshed, counts nothing, and its new files leave the hashing queue with their root.
TEST_F(ShareRefreshTest, ACaseTwinSharedWhileTheRemovedRootIsBuiltLeavesItsWalkUncounted) {
    env.writeFile("Share/Music/removed.bin");
    env.addRoot("Share/Music/", "Upper");
    ASSERT_TRUE(env.waitForHashed(1));
    // Left to the hasher by the walk, which runs after the swap.
    env.writeFile("Share/Music/new.bin");
    env.writeFile("Share/music/kept.bin");
    const auto removed = env.path("Share/Music/");
    const auto twin = env.path("Share/music/");
    // Held paused, so that the queue is seen before any file leaves it.
    HashManager::PauseScope paused;
    env.log.clear();
    ASSERT_NO_FATAL_FAILURE(swapRootsDuringRefreshOf(removed, removed, twin, "Lower"));

    const auto completions = env.completions();
    const auto refreshed = std::find_if(completions.begin(), completions.end(),
                                        [](const auto& c) { return c.type == REFRESH_DIRECTORIES; });
    ASSERT_NE(refreshed, completions.end());
    EXPECT_FALSE(refreshed->completed);
    EXPECT_EQ(refreshed->stats.hashSize, 0);
    EXPECT_FALSE(env.loggedStartingWith(formatText(text(ResourceManager::DirectoryRefreshed), removed)))
        << ::testing::PrintToString(env.logTexts());
    // The twin's own file only.
    const auto stats = env.hasher().getHashingStats();
    EXPECT_EQ(stats.filesLeft, 1);
    EXPECT_EQ(stats.bytesLeft, 2048);
}

// A case twin of a shared directory lies in the root as spelled, but below it is another directory:
// its walk joins nothing, so it must not be reported refreshed, counted or left to the hasher.
TEST_F(ShareRefreshTest, TheRefreshOfACaseTwinOfASharedSubdirectoryLeavesItsWalkUncounted) {
    env.writeFile("Share/sub/own.bin");
    env.addRoot("Share/", "Share");
    ASSERT_TRUE(env.waitForHashed(1));
    env.writeFile("Share/Sub/twin.bin", 3000);
    const auto twin = env.path("Share/Sub/");
    HashManager::PauseScope paused;
    env.log.clear();
    env.share().refreshPaths(PRIORITY_BLOCKING, {twin}, nullptr);

    const auto completions = env.completions();
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.back().stats.hashSize, 0);
    EXPECT_FALSE(env.loggedStartingWith(formatText(text(ResourceManager::DirectoryRefreshed), twin)))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_EQ(env.hasher().getHashingStats().filesLeft, 0);
    EXPECT_NE(env.findFile(env.path("Share/sub/own.bin")), nullptr);
}

// A refresh of a directory inside a removed root cannot put its tree anywhere: the directory
// shared as a root meanwhile gets a refresh of its own.
TEST_F(ShareRefreshTest, ADirectorySharedAsARootWhileItsRefreshRunsIsFilledByARefreshOfItsOwn) {
    env.writeFile("Share/sub/a.bin");
    env.writeFile("Share/sub/b.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    const auto outer = env.path("Share/");
    const auto inner = env.path("Share/sub/");
    ASSERT_NO_FATAL_FAILURE(swapRootsDuringRefreshOf(inner, outer, inner, "Inner"));

    const auto root = env.share().getRootInfo(inner);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->fileCount, 2);
    EXPECT_EQ(root->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
    EXPECT_NE(env.findFile(env.path("Share/sub/a.bin")), nullptr);
    EXPECT_EQ(env.share().getSharedSize(), 2 * 2048);
}

// Once the walk of a two-root refresh reaches the second root, writes a file into the first, asks
// for the first to be refreshed again, then aborts the running task.
struct AskAgainAtSecondRoot {
    ActionHookResult<std::nullptr_t> file(const std::string& path, const int64_t&,
                                          const ActionHookDataGetter<std::nullptr_t>&) const {
        std::lock_guard<std::mutex> l(cs);
        const auto& root = path.compare(0, one.size(), one) == 0 ? one : two;
        if (first.empty())
            first = root;
        else if (root != first && !asked.exchange(true))
            action(first);
        return {};
    }

    std::string one;
    std::string two;
    std::function<void(const std::string& walked)> action;
    mutable std::mutex cs;
    mutable std::string first;
    mutable std::atomic<bool> asked{false};
};

// A refresh asked for a root whose walk is over is queued and finds what changed since, though the
// task that walked it still runs; aborting that task leaves the new one's root pending.
TEST_F(ShareRefreshTest, ARefreshAskedForARootItsRunningRefreshIsDoneWithIsQueuedAndRun) {
    ASSERT_NO_FATAL_FAILURE(shareTwoHashedRoots());
    std::atomic<uint8_t> answer{RefreshQueueResult::NOTHING_TO_DO};
    std::atomic<uint8_t> stateAfterAbort{ShareManager::RootDirectory::STATE_NORMAL};
    std::string later;
    AskAgainAtSecondRoot hook;
    hook.one = env.path("One/");
    hook.two = env.path("Two/");
    hook.action = [&](const std::string& walked) {
        later = walked + "later.bin";
        env.writeFile(walked == hook.one ? "One/later.bin" : "Two/later.bin");
        answer = env.share().refreshPaths(PRIORITY_MANUAL, {walked}, nullptr).result;
        for (const auto& task : env.share().getRefreshTasks()) {
            if (task.running)
                env.share().abortRefresh(task.token);
        }
        stateAfterAbort = env.share().getRootInfo(walked)->refreshState;
    };
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"again", "Again", nullptr}, &AskAgainAtSecondRoot::file, &hook));
    env.share().refreshPaths(PRIORITY_MANUAL, {hook.one, hook.two}, nullptr);
    const bool ran = env.waitForCompletions(4) && env.waitForHashed(3);
    hooks.removeSubscriber("again");

    EXPECT_TRUE(hook.asked);
    EXPECT_EQ(static_cast<int>(answer.load()), static_cast<int>(RefreshQueueResult::QUEUED));
    EXPECT_EQ(static_cast<int>(stateAfterAbort.load()), static_cast<int>(ShareManager::RootDirectory::STATE_PENDING));
    ASSERT_TRUE(ran);
    EXPECT_NE(env.findFile(later), nullptr);
}

// A root removed while its first refresh waits is not walked: nothing found there could join the
// share, and the log must not tell of it being added.
TEST_F(ShareRefreshTest, ARootRemovedWhileItsRefreshWaitsIsNeitherWalkedNorReportedAdded) {
    env.writeFile("Gone/a.bin");
    env.writeFile("Gone/b.bin");
    const auto root = env.path("Gone/");
    const OnNthFile counter{0, [] {}};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"count", "Count", nullptr}, &OnNthFile::file, &counter));
    holdTaskLoop();
    ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
        root, "Gone", false, ShareManager::ProfileTokenSet{env.defaultProfile()})));
    ASSERT_TRUE(env.share().removeRootDirectory(root));
    env.log.clear();
    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(1));
    hooks.removeSubscriber("count");

    EXPECT_FALSE(env.completions().front().completed);
    EXPECT_EQ(counter.walked, 0U);
    EXPECT_FALSE(env.logged(formatText(text(ResourceManager::AddingSharedDir), root)));
    EXPECT_FALSE(env.loggedStartingWith(formatText(text(ResourceManager::DirectoryAdded), root)));
    EXPECT_EQ(env.hasher().getHashingStats().filesLeft, 0);
}

// A root removed while a refresh holding it waits, and shared again while that refresh walks another
// root, is walked by a refresh of its own: the waiting one passed it over.
TEST_F(ShareRefreshTest, ARootRemovedWhileItsRefreshWaitsAndAddedAgainWhileItRunsIsWalked) {
    ASSERT_NO_FATAL_FAILURE(shareTwoHashedRoots());
    const auto one = env.path("One/");
    const auto two = env.path("Two/");
    holdTaskLoop();
    EXPECT_EQ(env.share().refreshPaths(PRIORITY_MANUAL, {one, two}, nullptr).result, RefreshQueueResult::QUEUED);
    ASSERT_TRUE(env.share().removeRootDirectory(one));
    const OnFirstFile hook{[&] {
                               ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
                                   one, "One", false, ShareManager::ProfileTokenSet{env.defaultProfile()})));
                           },
                           {}};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"readd", "Readd", nullptr}, &OnFirstFile::file, &hook));
    releaseTaskLoop();
    const bool walked = env.waitForCompletions(4);
    hooks.removeSubscriber("readd");

    EXPECT_TRUE(walked);
    EXPECT_NE(env.findFile(env.path("One/a.bin")), nullptr);
    EXPECT_EQ(env.share().getRootInfo(one)->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
}

// A root shared again while a refresh that held it before its removal still waits gets a refresh of
// its own: it is shown pending for that one, and aborting the older refresh leaves it to be walked.
TEST_F(ShareRefreshTest, ARootSharedAgainWhileAnOlderRefreshOfItWaitsIsWalkedThoughThatRefreshIsAborted) {
    ASSERT_NO_FATAL_FAILURE(shareTwoHashedRoots());
    const auto one = env.path("One/");
    holdTaskLoop();
    const auto older = env.share().refreshPaths(PRIORITY_MANUAL, {one}, nullptr);
    ASSERT_TRUE(env.share().removeRootDirectory(one));
    ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
        one, "One", false, ShareManager::ProfileTokenSet{env.defaultProfile()})));
    const auto added = env.share().getRootInfo(one);
    EXPECT_EQ(added->refreshState, ShareManager::RootDirectory::STATE_PENDING);
    EXPECT_TRUE(added->refreshTaskToken.has_value());
    EXPECT_NE(added->refreshTaskToken, older.token);
    EXPECT_TRUE(env.share().abortRefresh(older.token));
    EXPECT_EQ(env.share().getRootInfo(one)->refreshState, ShareManager::RootDirectory::STATE_PENDING);

    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(4));
    EXPECT_NE(env.findFile(env.path("One/a.bin")), nullptr);
    EXPECT_EQ(env.share().getRootInfo(one)->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
}

// Whether the name filter matches a text when a given task completes.
struct NameFilterAtCompletion : ShareManagerListener {
    void on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool,
            const ShareRefreshStats&) noexcept override {
        if (task.token == token)
            matched = test::ShareTreeEditor(*ShareManager::getInstance()).nameBloomMatches(lowerText);
    }

    int token = 0;
    std::string lowerText;
    std::atomic<bool> matched{false};
};

// A root shared again while a full refresh that held it waits is left to its own refresh: the full
// refresh's new name filter, which never saw it, must not drop its name when the full refresh ends.
TEST_F(ShareRefreshTest, ARootSharedAgainWhileAFullRefreshWaitsKeepsItsNameWhenThatRefreshEnds) {
    ASSERT_NO_FATAL_FAILURE(shareTwoHashedRoots());
    const auto one = env.path("One/");
    holdTaskLoop();
    NameFilterAtCompletion listener;
    listener.token = env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL).token.value_or(0);
    listener.lowerText = "zqxjvw again";
    ASSERT_TRUE(env.share().removeRootDirectory(one));
    ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
        one, "Zqxjvw Again", false, ShareManager::ProfileTokenSet{env.defaultProfile()})));
    env.share().addListener(&listener);
    releaseTaskLoop();
    const bool ended = env.waitForCompletions(4);
    env.share().removeListener(&listener);

    ASSERT_TRUE(ended);
    EXPECT_TRUE(listener.matched);
}

TEST_F(ShareRefreshTest, ScheduledRefreshesLogOnlyWhenAskedOrWhenFilesWaitForHashing) {
    env.writeFile("Share/a/one.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));
    env.settings().setBool(SettingsManager::LogScheduledRefreshes, false);

    env.log.clear();
    env.share().refresh(REFRESH_ALL, PRIORITY_SCHEDULED);
    ASSERT_TRUE(env.waitForCompletions(2));
    EXPECT_TRUE(env.logTexts().empty()) << ::testing::PrintToString(env.logTexts());

    env.writeFile("Share/a/new.bin");
    env.share().refresh(REFRESH_ALL, PRIORITY_SCHEDULED);
    ASSERT_TRUE(env.waitForCompletions(3));
    EXPECT_FALSE(env.logged("File list refresh initiated"));
    EXPECT_TRUE(env.loggedStartingWith("File list refresh finished (2.00 KiB of files have been added for hashing"))
        << ::testing::PrintToString(env.logTexts());
}

TEST_F(ShareRefreshTest, AbortedTasksEndIncompleteWithTheirRootsBackToNormal) {
    env.writeFile("Share/a/one.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));
    holdTaskLoop();

    const auto queued = env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL);
    EXPECT_FALSE(env.share().abortRefresh(*queued.token + 1));
    EXPECT_TRUE(env.share().abortRefresh(queued.token));
    EXPECT_EQ(env.share().getRootInfo(env.path("Share/"))->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
    EXPECT_TRUE(env.share().getRefreshTasks().front().canceled);
    // A canceled task no longer holds its paths.
    EXPECT_EQ(env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL).result, RefreshQueueResult::QUEUED);
    env.share().abortRefresh();

    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(3));
    EXPECT_FALSE(env.completions()[1].completed);
    EXPECT_FALSE(env.completions()[2].completed);
    EXPECT_NE(env.findFile(env.path("Share/a/one.bin")), nullptr);
}

// A refresh queued for a root from another thread while an abort lets the aborted task's roots go,
// after the abort has let go of the queue and before it sets its roots back, holds the root: the
// abort leaves it pending with the new task's token.
TEST_F(ShareRefreshTest, ARefreshQueuedWhileAnAbortLetsItsRootsGoKeepsItsRootPending) {
    ASSERT_NO_FATAL_FAILURE(shareTwoHashedRoots());
    const auto one = env.path("One/");
    const auto two = env.path("Two/");
    holdTaskLoop();
    const auto aborted = env.share().refreshPaths(PRIORITY_MANUAL, {one, two}, nullptr);
    std::optional<RefreshQueueResult> queued;
    test::ShareTreeEditor editor(env.share());
    editor.onAbortLetGoOfQueue([&] {
        std::thread other([&] { queued = env.share().refreshPaths(PRIORITY_MANUAL, {two}, nullptr); });
        other.join();
    });
    EXPECT_TRUE(env.share().abortRefresh(aborted.token));
    editor.onAbortLetGoOfQueue(nullptr);

    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->result, RefreshQueueResult::QUEUED);
    const auto held = env.share().getRootInfo(two);
    EXPECT_EQ(held->refreshState, ShareManager::RootDirectory::STATE_PENDING);
    EXPECT_EQ(held->refreshTaskToken, queued->token);
    const auto left = env.share().getRootInfo(one);
    EXPECT_EQ(left->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
    EXPECT_FALSE(left->refreshTaskToken.has_value());

    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(4));
    EXPECT_TRUE(env.completions().back().completed);
    EXPECT_EQ(env.share().getRootInfo(two)->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
}

// Whether the thread of this process sleeps, as one waiting for a lock does; false after a generous
// time-out.
bool waitUntilSleeping(pid_t thread) {
    const auto statPath = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(statPath);
        std::string line;
        std::getline(stat, line);
        // The state follows the name in parentheses, which may hold anything.
        const auto nameEnd = line.rfind(')');
        if (nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

// Holds the share's thread at the start message of a refresh; then, when a refresh of another path
// is queued, lets it go on and, still inside the queueing and so under the queue's lock, aborts the
// held refresh once the share's thread waits for that lock on its way to the walk.
struct AbortOnTheWayToTheWalk : LogManagerListener, ShareManagerListener {
    void on(LogManagerListener::Message, const LogMessagePtr& message) noexcept override {
        if (message->getText() != startText || held)
            return;
        shareThread = static_cast<pid_t>(syscall(SYS_gettid));
        held = true;
        while (!resumed)
            std::this_thread::yield();
    }
    void on(ShareManagerListener::RefreshQueued, const ShareRefreshTask& task) noexcept override {
        if (!held || task.dirs.count(asked) == 0)
            return;
        resumed = true;
        sawWaiting = waitUntilSleeping(shareThread);
        ShareManager::getInstance()->abortRefresh(token);
    }

    std::string startText;
    std::string asked;
    int token = 0;
    std::atomic<pid_t> shareThread{0};
    std::atomic<bool> held{false};
    std::atomic<bool> resumed{false};
    bool sawWaiting = false;
};

// An abort that comes after the run last looked for one and before it marks the next root running
// stops the run there: the root is left normal, not running for a task that is gone.
TEST_F(ShareRefreshTest, AnAbortJustBeforeARootIsWalkedLeavesTheRootNormal) {
    ASSERT_NO_FATAL_FAILURE(shareTwoHashedRoots());
    const auto one = env.path("One/");
    AbortOnTheWayToTheWalk listener;
    listener.startText = formatText(text(ResourceManager::FileListRefreshInitiatedRpath), one);
    listener.asked = env.path("Two/");
    LogManager::getInstance()->addListener(&listener);
    env.share().addListener(&listener);
    listener.token = env.share().refreshPaths(PRIORITY_MANUAL, {one}, nullptr).token.value_or(0);
    const bool held = test::eventually([&] { return listener.held.load(); });
    env.share().refreshPaths(PRIORITY_MANUAL, {listener.asked}, nullptr);
    listener.resumed = true;
    const bool ended = env.waitForCompletions(4);
    env.share().removeListener(&listener);
    LogManager::getInstance()->removeListener(&listener);

    ASSERT_TRUE(held);
    EXPECT_TRUE(listener.sawWaiting);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(env.completions()[2].completed);
    const auto root = env.share().getRootInfo(one);
    EXPECT_EQ(root->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
    EXPECT_FALSE(root->refreshTaskToken.has_value());
}

// A running task whose roots it has let go, its root removed or its walk done, is still there to abort.
TEST_F(ShareRefreshTest, ARunningTaskWhoseRootWasRemovedIsFoundWhenAborted) {
    env.writeFile("Share/a.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));
    const auto root = env.path("Share/");
    std::optional<bool> found;
    const OnFirstFile hook{[&] {
                               ASSERT_TRUE(env.share().removeRootDirectory(root));
                               found = env.share().abortRefresh(env.share().getRefreshTasks().front().token);
                           },
                           {}};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"abort", "Abort", nullptr}, &OnFirstFile::file, &hook));
    env.share().refreshPaths(PRIORITY_MANUAL, {root}, nullptr);
    ASSERT_TRUE(env.waitForCompletions(2));
    hooks.removeSubscriber("abort");

    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(*found);
    EXPECT_FALSE(env.completions().back().completed);
}

// A task queued while the loop was finishing used to be answered "queued" and never run.
TEST_F(ShareRefreshTest, EveryTaskQueuedWhileTheLoopEndsRuns) {
    constexpr int perThread = 300;
    std::atomic<int> ran{0};
    const auto queueMany = [&] {
        for (int i = 0; i < perThread; ++i)
            env.share().addAsyncTask([&ran] { ++ran; });
    };
    std::thread other(queueMany);
    queueMany();
    other.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran < 2 * perThread && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran, 2 * perThread);
}

// The thread that waits for a blocking refresh keeps its scheduling priority: threads it starts
// later inherit it, and an unprivileged process could not raise it again.
TEST_F(ShareRefreshTest, BlockingRefreshLeavesTheCallersPriorityAlone) {
    env.files.write("Share/a/.keep", "");
    env.addRoot("Share/", "Stuff");
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    const int before = getpriority(PRIO_PROCESS, thread);
    env.refreshBlocking();
    EXPECT_EQ(getpriority(PRIO_PROCESS, thread), before);
}

// An error that escapes the loop over the roots must still end the task, or callers wait for ever.
TEST_F(ShareRefreshTest, AnEscapingErrorEndsTheTaskAsFailed) {
    env.writeFile("Share/a/one.bin");
    env.addRoot("Share/", "Stuff");
    // The root's own refresh first: a refresh asked for while it runs is queued behind it, and a
    // queued one reports no progress.
    ASSERT_TRUE(env.waitForCompletions(1));
    env.share().refresh(REFRESH_ALL, PRIORITY_BLOCKING, [](float) { throw std::runtime_error("progress broke"); });

    ASSERT_TRUE(env.waitForCompletions(2));
    EXPECT_FALSE(env.completions().back().completed);
    EXPECT_TRUE(env.logged("File list refresh failed: progress broke")) << ::testing::PrintToString(env.logTexts());
    EXPECT_EQ(env.share().getRootInfo(env.path("Share/"))->refreshState, ShareManager::RootDirectory::STATE_NORMAL);
    EXPECT_FALSE(env.share().isRefreshing());
    EXPECT_EQ(env.share().refresh(REFRESH_ALL, PRIORITY_BLOCKING).result, RefreshQueueResult::STARTED);
}

TEST_F(ShareRefreshTest, AutomaticRefreshesFollowTheirIntervals) {
    env.files.write("Share/a/.keep", "");
    env.files.write("In/a/.keep", "");
    env.addRoot("Share/", "Stuff");
    auto incoming = std::make_shared<ShareDirectoryInfo>(env.path("In/"), "In", true,
                                                         ShareManager::ProfileTokenSet{env.defaultProfile()});
    ASSERT_TRUE(env.share().addRootDirectory(incoming));
    ASSERT_TRUE(env.waitForCompletions(2));
    env.settings().setInt(SettingsManager::AutoRefreshTime, 60);
    env.settings().setInt(SettingsManager::IncomingRefreshTime, 30);
    env.settings().setBool(SettingsManager::StartupRefresh, false);
    env.share().saveCache();
    // The start-up registers the share with the timer on the share's thread.
    env.share().startup(env.startupLoader());
    std::promise<void> registered;
    env.share().addAsyncTask([&registered] { registered.set_value(); });
    registered.get_future().wait();

    const auto start = TimerManager::getTick();
    const auto minute = [&](uint64_t minutes) {
        clock.advance(std::chrono::milliseconds(start + minutes * 60 * 1000 - TimerManager::getTick()));
        TimerManager::getInstance()->fire(TimerManagerListener::Minute(), TimerManager::getTick());
    };
    const struct {
        uint64_t minute;
        size_t completions;
        uint8_t type;
    } ticks[] = {{29, 2, 0}, {30, 3, REFRESH_INCOMING}, {59, 3, 0}, {60, 4, REFRESH_ALL}, {89, 4, 0},
                 {90, 5, REFRESH_INCOMING}};
    for (const auto& tick : ticks) {
        minute(tick.minute);
        ASSERT_TRUE(env.waitForCompletions(tick.completions)) << tick.minute;
        EXPECT_EQ(env.completions().size(), tick.completions) << tick.minute;
        if (tick.type) {
            EXPECT_EQ(int(env.completions().back().type), int(tick.type)) << tick.minute;
        }
    }
}

TEST_F(ShareRefreshTest, FinishedBundlesJoinTheShare) {
    env.writeFile("Share/a/one.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));

    env.writeFile("Share/a/Album/track.bin");
    env.share().shareBundle(std::make_shared<Bundle>(env.path("Share/a/Album/"), 0, Priority::NORMAL, 0, 0, false, false));
    ASSERT_TRUE(env.waitForCompletions(2));
    EXPECT_EQ(env.completions().back().type, REFRESH_ADD_BUNDLE);
    ASSERT_TRUE(env.waitForHashed(2));
    EXPECT_TRUE(env.logged("The bundle " + env.path("Share/a/Album/") +
                           " has been added in share (2.00 KiB of files have been added for hashing; they won't be "
                           "visible in the file list until they have finished hashing)"))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_NE(env.findFile(env.path("Share/a/Album/track.bin")), nullptr);

    // A single file already hashed joins at once.
    env.writeFile("Share/single.bin");
    env.refreshAndHash(1);
    env.log.clear();
    env.share().shareBundle(std::make_shared<Bundle>(env.path("Share/single.bin"), 0, Priority::NORMAL, 0, 0, false, true));
    EXPECT_TRUE(env.logged("The file " + env.path("Share/single.bin") + " has been added in share"));
}

// A peer's file name may hold a character that XML cannot carry; the walk leaves such names out,
// and so must a finished download that joins the share without one.
TEST_F(ShareRefreshTest, AFinishedFileNamedWithANonCharacterStaysOutOfTheShare) {
    env.writeFile("Share/one.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));

    const auto name = std::string("Share/non\xEF\xBF\xBE" "character.bin");
    env.writeFile(name);
    const auto bundle = std::make_shared<Bundle>(env.path(name), 0, Priority::NORMAL, 0, 0, false, true);
    env.share().shareBundle(bundle);
    ASSERT_TRUE(env.waitForHashed(2));
    // Indexed now, so this one joins (or not) at once.
    env.log.clear();
    env.share().shareBundle(bundle);

    EXPECT_EQ(env.findFile(env.path(name)), nullptr);
    EXPECT_FALSE(env.loggedStartingWith("The file ")) << ::testing::PrintToString(env.logTexts());
    std::string xml;
    StringOutputStream stream(xml);
    env.share().generateXmlList(stream, "/", env.defaultProfile(), true);
    EXPECT_NE(xml.find("one.bin"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("\xEF\xBF"), std::string::npos) << xml;
}

// A maintenance run of the hash store drops the entries of files the share does not hold: until the
// start-up load is done and while a refresh waits or runs, every file may be about to enter.
TEST_F(ShareRefreshTest, TheHashStoresUsageCheckAnswersTrueWhileTheShareIsUnsettled) {
    const auto outside = env.path("Elsewhere/file.bin");
    EXPECT_TRUE(env.share().isRealPathSharedOrUnsettled(outside)) << "before the start-up load";
    env.settings().setBool(SettingsManager::StartupRefresh, false);
    env.share().startup(env.startupLoader());
    EXPECT_FALSE(env.share().isRealPathSharedOrUnsettled(outside));

    env.writeFile("Share/a/one.bin");
    holdTaskLoop();
    ASSERT_TRUE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(
        env.path("Share/"), "Stuff", false, ShareManager::ProfileTokenSet{env.defaultProfile()})));
    EXPECT_TRUE(env.share().isRealPathSharedOrUnsettled(outside)) << "a refresh waits";
    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(1));
    ASSERT_TRUE(env.waitForHashed(1));
    EXPECT_FALSE(env.share().isRealPathSharedOrUnsettled(outside));
    EXPECT_TRUE(env.share().isRealPathSharedOrUnsettled(env.path("Share/a/one.bin")));
}

TEST_F(ShareRefreshTest, ThirtyPathsAreCountedWithoutTheirNames) {
    ShareRefreshTask::PathSet paths;
    for (int i = 0; i < 30; ++i) {
        env.files.write("Share/d" + std::to_string(i) + "/.keep", "");
        paths.insert(env.path("Share/d" + std::to_string(i) + "/"));
    }
    env.addRoot("Share/", "Stuff");
    env.log.clear();
    env.share().refreshPaths(PRIORITY_BLOCKING, ShareManager::StringList(paths.begin(), paths.end()), nullptr);
    EXPECT_TRUE(env.logged("File list refresh initiated for 30 directories")) << ::testing::PrintToString(env.logTexts());
    EXPECT_TRUE(env.logged("30 directories have been refreshed"));
}

// A failed build fails only its own path: the others are applied, and the task ends incomplete.
TEST_F(ShareRefreshTest, AFailedBuildLeavesItsPathAsItWasAndTheTaskIncomplete) {
    env.writeFile("Share/kept.bin");
    env.writeFile("Share/zqxjvw leaving.bin");
    env.writeFile("Broken/a.bin");
    env.writeFile("Broken/c.bin");
    env.writeFile("Odd/b.bin");
    env.addRoot("Share/", "Stuff");
    env.addRoot("Broken/", "Broken");
    env.addRoot("Odd/", "Odd");
    ASSERT_TRUE(env.waitForHashed(5));
    const FailingHook hook{env.path("Broken/"), env.path("Odd/")};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"failing", "Failing", nullptr}, &FailingHook::file, &hook));
    vesk::File::deleteFile(env.path("Share/zqxjvw leaving.bin"));
    vesk::File::deleteFile(env.path("Broken/a.bin"));

    env.log.clear();
    const auto failed = env.refreshBlocking();
    EXPECT_FALSE(failed.completed);
    EXPECT_TRUE(env.logged("Failed to refresh the directory " + env.path("Broken/") + ": Out of memory"))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_TRUE(env.logged("Failed to refresh the directory " + env.path("Odd/") + ": Unknown error"));
    EXPECT_EQ(env.findFile(env.path("Share/zqxjvw leaving.bin")), nullptr) << "the good path is applied";
    EXPECT_NE(env.findFile(env.path("Share/kept.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Broken/a.bin")), nullptr) << "the failed path keeps its old tree";
    for (const char* root : {"Share/", "Broken/", "Odd/"}) {
        EXPECT_EQ(env.share().getRootInfo(env.path(root))->refreshState, ShareManager::RootDirectory::STATE_NORMAL)
            << root;
    }
    test::ShareTreeEditor tree(env.share());
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvw leaving")) << "an incomplete full refresh keeps the old name filter";

    hooks.removeSubscriber("failing");
    EXPECT_TRUE(env.refreshBlocking().completed);
    EXPECT_EQ(env.findFile(env.path("Broken/a.bin")), nullptr);
    EXPECT_FALSE(tree.nameBloomMatches("zqxjvw leaving")) << "a complete one starts it afresh";
}

// What an incomplete task applied has changed the profile as a complete task's would: its totals
// and its own file list must follow, or the list goes on offering files that are gone.
TEST_F(ShareRefreshTest, AnIncompleteRefreshStillMarksTheProfilesOfWhatItApplied) {
    env.writeFile("Share/one.bin");
    env.writeFile("Share/two.bin");
    env.writeFile("Broken/a.bin");
    env.addRoot("Share/", "Stuff");
    env.addRoot("Broken/", "Broken");
    ASSERT_TRUE(env.waitForHashed(3));
    const auto profile = env.defaultProfile();
    ASSERT_EQ(sharedFiles(profile), 3u);
    auto listName = env.share().generateFileList(profile, true).getFileName();

    // Another path's build fails.
    const FailingHook hook{env.path("Broken/"), env.path("Nothing/")};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"failing", "Failing", nullptr}, &FailingHook::file, &hook));
    vesk::File::deleteFile(env.path("Share/one.bin"));
    ASSERT_FALSE(env.refreshBlocking().completed);
    hooks.removeSubscriber("failing");
    EXPECT_EQ(sharedFiles(profile), 2u);
    EXPECT_NE(env.share().generateFileList(profile, true).getFileName(), listName);
    listName = env.share().generateFileList(profile, true).getFileName();

    // An error escapes once the path has been applied.
    vesk::File::deleteFile(env.path("Share/two.bin"));
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/")}, nullptr, "",
                             [](float) { throw std::runtime_error("progress broke"); });
    ASSERT_FALSE(env.completions().back().completed);
    EXPECT_EQ(sharedFiles(profile), 1u);
    EXPECT_NE(env.share().generateFileList(profile, true).getFileName(), listName);
}

// A path applied by an incomplete full refresh may bring back names that the last complete one
// took out of the name filter; searches must find their files.
TEST_F(ShareRefreshTest, NamesAppliedByAnIncompleteFullRefreshStayInTheNameFilter) {
    ASSERT_NO_FATAL_FAILURE(shareWithAFolderLetBackIn("Share/", "Stuff", "Broken/", "Broken"));
    test::ShareTreeEditor tree(env.share());

    const FailingHook hook{env.path("Broken/"), env.path("Nothing/")};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"failing", "Failing", nullptr}, &FailingHook::file, &hook));
    EXPECT_FALSE(env.refreshBlocking().completed);
    hooks.removeSubscriber("failing");
    ASSERT_NE(env.findFile(env.path("Share/back/zqxjvw returning.bin")), nullptr);
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvw returning"));
}

// A full refresh builds the name filter afresh and then puts it in place of the old one: names that
// joined the share while it ran must be in it, or text searches stop finding their files.
TEST_F(ShareRefreshTest, NamesThatJoinDuringAFullRefreshStayInTheNameFilter) {
    env.writeFile("Other/o.bin");
    env.writeFile("Share/s.bin");
    env.addRoot("Other/", "More");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    const auto arrived = env.path("Other/zqxjvw arrived.bin");
    // At the first file of the second root the first root has been applied; a download finishes
    // into it and that root is renamed.
    const OnNthFile meanwhile{2, [&] {
                                  env.writeFile("Other/zqxjvw arrived.bin");
                                  ASSERT_TRUE(env.hasher().registerHashedFile(
                                      arrived, HashedFile(test::ShareTreeEditor::tthOf("arrived"),
                                                          vesk::File::getLastModified(arrived), 2048)));
                                  env.share().shareBundle(std::make_shared<Bundle>(arrived, 0, Priority::NORMAL, 0, 0,
                                                                                   false, true));
                                  ASSERT_TRUE(env.share().updateRootDirectory(std::make_shared<ShareDirectoryInfo>(
                                      env.path("Other/"), "Zqxjvwrenamed", false,
                                      ShareManager::ProfileTokenSet{env.defaultProfile()})));
                              }};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"meanwhile", "Meanwhile", nullptr}, &OnNthFile::file, &meanwhile));
    ASSERT_TRUE(env.refreshBlocking().completed);
    hooks.removeSubscriber("meanwhile");

    ASSERT_NE(env.findFile(arrived), nullptr);
    test::ShareTreeEditor tree(env.share());
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvw arrived"));
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvwrenamed"));
}

// A full refresh queued while a root waits for a refresh of its own leaves that root to it, and so
// builds its fresh name filter without that root's names: they must stay in the filter it puts in
// place, or text searches stop finding that root's files.
TEST_F(ShareRefreshTest, NamesOfARootLeftToItsOwnRefreshStayInTheNameFilterOfAFullRefresh) {
    env.writeFile("Other/zqxjvw kept.bin");
    env.writeFile("Share/s.bin");
    env.addRoot("Other/", "Zqxjvwroot");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    const auto before = env.completions().size();

    holdTaskLoop();
    ASSERT_EQ(env.share().refreshPaths(PRIORITY_MANUAL, {env.path("Other/")}, nullptr).result,
              RefreshQueueResult::QUEUED);
    ASSERT_EQ(env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL).result, RefreshQueueResult::QUEUED);
    ASSERT_EQ(env.share().getRefreshTasks().back().dirs, ShareRefreshTask::PathSet{env.path("Share/")});
    releaseTaskLoop();
    ASSERT_TRUE(env.waitForCompletions(before + 2));
    ASSERT_TRUE(env.completions().back().completed);

    test::ShareTreeEditor tree(env.share());
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvw kept"));
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvwroot"));
}

// A full refresh applies each root as soon as it is walked: searches must find what it brought in
// while it goes on walking the other roots.
TEST_F(ShareRefreshTest, NamesAFullRefreshAppliedAreInTheNameFilterWhileItRuns) {
    ASSERT_NO_FATAL_FAILURE(shareWithAFolderLetBackIn("Alpha/", "First", "Zeta/", "Second"));
    test::ShareTreeEditor tree(env.share());

    // At the file of the second root the first one has been applied.
    bool shared = false;
    bool found = false;
    const OnNthFile meanwhile{2, [&] {
                                  shared = env.findFile(env.path("Alpha/back/zqxjvw returning.bin")) != nullptr;
                                  found = tree.nameBloomMatches("zqxjvw returning");
                              }};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"meanwhile", "Meanwhile", nullptr}, &OnNthFile::file, &meanwhile));
    ASSERT_TRUE(env.refreshBlocking().completed);
    hooks.removeSubscriber("meanwhile");
    ASSERT_TRUE(shared);
    EXPECT_TRUE(found);
    EXPECT_TRUE(tree.nameBloomMatches("zqxjvw returning"));
}

// The task waits in the queue for the next runner: it is queued, not started.
TEST_F(ShareRefreshTest, ARunnerThatCannotStartLeavesTheTaskQueuedForTheNext) {
    env.files.write("Share/a/.keep", "");
    env.files.write("Other/a/.keep", "");
    RefreshQueueResult result{};
    {
        UnstartableThreads noThreads;
        result = env.share().addRefreshTask(PRIORITY_NORMAL, {env.path("Share/")}, REFRESH_DIRECTORIES);
    }
    EXPECT_EQ(result.result, RefreshQueueResult::QUEUED);
    EXPECT_TRUE(env.loggedStartingWith("File list refresh failed: ")) << ::testing::PrintToString(env.logTexts());
    ASSERT_EQ(env.share().getRefreshTasks().size(), 1u);

    EXPECT_EQ(env.share().addRefreshTask(PRIORITY_NORMAL, {env.path("Other/")}, REFRESH_DIRECTORIES).result,
              RefreshQueueResult::STARTED);
    EXPECT_TRUE(env.waitForCompletions(2));
}

} // namespace
} // namespace vesk
