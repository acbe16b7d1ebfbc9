#include "support/DescriptorsUsedUp.h"
#include "support/OnNthFile.h"
#include "support/ShareDiskEnvironment.h"

#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace vesk {
namespace {

using test::ShareDiskEnvironment;

constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";

class ShareCacheTest : public ::testing::Test {
protected:
    // A root with files in two directories, every file hashed and in the tree.
    void shareTree() {
        env.writeFile("Share/Music/a \"quoted\".bin");
        env.writeFile("Share/Music/B.bin");
        env.writeFile("Share/Empty dir/Inner/c.bin");
        env.writeFile("Share/top.bin");
        env.addRoot("Share/", "Stuff");
        ASSERT_TRUE(env.waitForHashed(4));
    }

    std::string cachePath() {
        return Util::getPath(Util::ShareCache) + "ShareCache_" + Util::cleanPath(env.path("Share/"), true) + ".xml";
    }

    std::string readCache() { return env.config.read("ShareCache/" + Util::getFileName(cachePath())); }
    void writeCache(const std::string& content) {
        env.config.write("ShareCache/" + Util::getFileName(cachePath()), content);
    }

    // The share's shut-down on a thread of its own; the promise is kept when its first save pass has
    // written a root.
    std::thread shutDownOnAThread(std::promise<void>& saved) {
        return std::thread([this, &saved] {
            env.share().shutdown([&saved, done = false](float progress) mutable {
                if (progress == 1 && !done) {
                    done = true;
                    saved.set_value();
                }
            });
        });
    }

    static std::string date(const std::string& path) { return std::to_string(vesk::File::getLastModified(path)); }

    ShareDiskEnvironment env;
};

TEST_F(ShareCacheTest, TheCacheFileHoldsTheTreeInItsExactLayout) {
    shareTree();
    env.share().saveCache();
    const auto expected = std::string(declaration) + "<Share Version=\"3\" Path=\"" + env.path("Share/") +
                          "\" Date=\"" + date(env.path("Share/")) + "\">\r\n" +
                          "\t<Directory Name=\"Empty dir\" Date=\"" + date(env.path("Share/Empty dir/")) + "\">\r\n" +
                          "\t\t<Directory Name=\"Inner\" Date=\"" + date(env.path("Share/Empty dir/Inner/")) +
                          "\">\r\n" + "\t\t\t<File Name=\"c.bin\"/>\r\n" + "\t\t</Directory>\r\n" +
                          "\t</Directory>\r\n" + "\t<Directory Name=\"Music\" Date=\"" +
                          date(env.path("Share/Music/")) + "\">\r\n" +
                          "\t\t<File Name=\"a &quot;quoted&quot;.bin\"/>\r\n" + "\t\t<File Name=\"B.bin\"/>\r\n" +
                          "\t</Directory>\r\n" + "\t<File Name=\"top.bin\"/>\r\n" + "</Share>";
    EXPECT_EQ(readCache(), expected);
}

TEST_F(ShareCacheTest, EachRootHasAFileNamedAfterItsPath) {
    const auto root = ShareManager::RootDirectory::create("/home/user/Share/", "Share", {0}, false, 0);
    EXPECT_EQ(root->getCacheXmlPath(), Util::getPath(Util::ShareCache) + "ShareCache__home_user_Share_.xml");
}

TEST_F(ShareCacheTest, ALoadedCacheGivesTheSameTree) {
    shareTree();
    env.share().saveCache();
    const auto sizeBefore = env.share().getSharedSize();

    // Back to the empty root that the settings would give.
    ASSERT_TRUE(env.share().loadCache(nullptr));
    EXPECT_EQ(env.share().getSharedSize(), sizeBefore);
    EXPECT_NE(env.findFile(env.path("Share/Music/a \"quoted\".bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Share/Empty dir/Inner/c.bin")), nullptr);

    // Unchanged, so nothing is written again.
    vesk::File::deleteFile(cachePath());
    env.share().saveCache();
    EXPECT_FALSE(Util::fileExists(cachePath()));
}

// A root's file is open only while it is read: near the process's limit of descriptors, a file
// held open for each root made the later roots count as having no cache, and each start refreshed
// the whole share.
TEST_F(ShareCacheTest, ManyRootsLoadWithFewDescriptorsToSpare) {
    constexpr int roots = 12;
    for (int i = 0; i < roots; ++i) {
        env.writeFile("R" + std::to_string(i) + "/f.bin");
        env.addRoot("R" + std::to_string(i) + "/", "Root " + std::to_string(i));
    }
    ASSERT_TRUE(env.waitForHashed(roots));
    env.share().saveCache();
    // The sanitizers need descriptors of their own to check a type they have not seen before, and
    // the hash store keeps its files open once read: a first load shows both the road.
    ASSERT_TRUE(env.share().loadCache(nullptr));

    bool loaded = false;
    {
        test::DescriptorsUsedUp nearTheLimit(4);
        ASSERT_TRUE(nearTheLimit.active);
        loaded = env.share().loadCache(nullptr);
    }
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(env.loggedStartingWith("Cache file missing")) << ::testing::PrintToString(env.logTexts());
    for (int i = 0; i < roots; ++i)
        EXPECT_NE(env.findFile(env.path("R" + std::to_string(i) + "/f.bin")), nullptr) << i;
}

// The hash store keys paths exactly: a cached name takes the hash of the file at its own path, not
// of its case twin's.
TEST_F(ShareCacheTest, CachedFilesTakeTheHashOfTheirOwnPath) {
    env.writeFile("Share/Rock/x.bin", 3000);
    env.writeFile("Share/rock/x.bin", 5000);
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    env.share().saveCache();
    const auto kept = env.share().findDirectory(env.path("Share/"))->getDirectories().front()->getRealPath();

    ASSERT_TRUE(env.share().loadCache(nullptr));
    const auto* file = env.findFile(kept + "x.bin");
    ASSERT_NE(file, nullptr) << kept;
    HashedFile stored;
    env.hasher().getIndexedFileInfo(kept + "x.bin", stored);
    EXPECT_EQ(file->tth, stored.root);
    EXPECT_EQ(file->size, vesk::File::getSize(kept + "x.bin"));
}

// Separators become '_' in the file name, so these two would write one file, each over the other's.
TEST_F(ShareCacheTest, RootsWhosePathsDifferInAnUnderscoreKeepFilesOfTheirOwn) {
    env.writeFile("x/a_b/one.bin");
    env.writeFile("x/a/b/two.bin");
    env.addRoot("x/a_b/", "One");
    env.addRoot("x/a/b/", "Two");
    ASSERT_TRUE(env.waitForHashed(2));
    const auto one = env.share().findDirectory(env.path("x/a_b/"))->getRoot();
    const auto two = env.share().findDirectory(env.path("x/a/b/"))->getRoot();
    EXPECT_NE(one->getCacheXmlPath(), two->getCacheXmlPath());
    EXPECT_EQ(Util::getFileName(one->getCacheXmlPath()).compare(0, 11, "ShareCache_"), 0);

    env.share().saveCache();
    ASSERT_TRUE(env.share().loadCache(nullptr));
    EXPECT_NE(env.findFile(env.path("x/a_b/one.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("x/a/b/two.bin")), nullptr);

    EXPECT_TRUE(env.share().removeRootDirectory(env.path("x/a_b/")));
    EXPECT_TRUE(Util::fileExists(two->getCacheXmlPath())) << "the other root's file stays";
}

// Its whole path would make a file name longer than a directory can hold: the cache was never
// written, and the load of every root failed at each start.
TEST_F(ShareCacheTest, ARootWithALongPathHasACacheFileToo) {
    const auto root = "x/" + std::string(230, 'L') + "/";
    env.writeFile(root + "one.bin");
    env.addRoot(root, "Long");
    ASSERT_TRUE(env.waitForHashed(1));
    const auto cacheFile = env.share().findDirectory(env.path(root))->getRoot()->getCacheXmlPath();
    EXPECT_LE(Util::getFileName(cacheFile + ".tmp").size(), 255u);

    env.share().saveCache();
    EXPECT_TRUE(Util::fileExists(cacheFile)) << ::testing::PrintToString(env.logTexts());
    EXPECT_TRUE(env.share().loadCache(nullptr)) << ::testing::PrintToString(env.logTexts());
    EXPECT_NE(env.findFile(env.path(root + "one.bin")), nullptr);
}

TEST_F(ShareCacheTest, AMissingFileFailsTheWholeLoad) {
    shareTree();
    EXPECT_FALSE(env.share().loadCache(nullptr));
    EXPECT_TRUE(env.logged("Cache file missing for root " + env.path("Share/")));
}

TEST_F(ShareCacheTest, FilesOfRootsThatAreGoneAreDeleted) {
    shareTree();
    env.share().saveCache();
    env.config.write("ShareCache/ShareCache__gone_.xml", "x");
    env.config.write("ShareCache/unrelated.txt", "x");
    ASSERT_TRUE(env.share().loadCache(nullptr));
    EXPECT_FALSE(Util::fileExists(Util::getPath(Util::ShareCache) + "ShareCache__gone_.xml"));
    EXPECT_TRUE(Util::fileExists(Util::getPath(Util::ShareCache) + "unrelated.txt"));
}

TEST_F(ShareCacheTest, UnreadableFilesAreDeletedAndFailTheLoad) {
    shareTree();
    const struct {
        const char* name;
        std::string content;
        bool loads;
        const char* logged;
    } cases[] = {
        {"newer version", "<Share Version=\"4\"></Share>", false, nullptr},
        {"older version", "<Share Version=\"2\"><File Name=\"top.bin\"/></Share>", true, nullptr},
        {"no version", "<Share><File Name=\"top.bin\"/></Share>", true, nullptr},
        {"duplicate directory",
         "<Share Version=\"3\"><Directory Name=\"Music\"></Directory><Directory Name=\"music\"></Directory></Share>",
         false, nullptr},
        {"broken XML", "<Share Version=\"3\"><Directory", false, "Failed to load the file "},
    };
    for (const auto& c : cases) {
        env.log.clear();
        writeCache(std::string(declaration) + c.content);
        EXPECT_EQ(env.share().loadCache(nullptr), c.loads) << c.name;
        EXPECT_EQ(Util::fileExists(cachePath()), c.loads) << c.name;
        if (c.logged) {
            EXPECT_TRUE(env.loggedStartingWith(c.logged)) << c.name;
        }
    }
}

// A file cut to nothing, or to its declaration, holds no tree at all: loaded, it would empty the
// root until its next refresh.
TEST_F(ShareCacheTest, AFileWithoutAShareElementFailsTheLoad) {
    shareTree();
    for (const auto& content : {std::string(), std::string(declaration), std::string(declaration) + "<Other/>"}) {
        env.log.clear();
        writeCache(content);
        EXPECT_FALSE(env.share().loadCache(nullptr)) << content;
        EXPECT_FALSE(Util::fileExists(cachePath())) << content;
        EXPECT_TRUE(env.loggedStartingWith("Failed to load the file " + cachePath() + ": "))
            << ::testing::PrintToString(env.logTexts());
    }
    EXPECT_NE(env.findFile(env.path("Share/top.bin")), nullptr) << "the tree stays as it was";
}

// The builder refuses them too: such names would make paths leave the tree, and a deeper tree a
// cache that fails at every start.
TEST_F(ShareCacheTest, NamesThatLeaveTheTreeAndTooDeepDirectoriesAreIgnored) {
    shareTree();
    std::string deep;
    for (int level = 1; level <= 31; ++level)
        deep += "<Directory Name=\"d" + std::to_string(level) + "\">";
    for (int level = 1; level <= 31; ++level)
        deep += "</Directory>";
    writeCache(std::string(declaration) + "<Share Version=\"3\"><Directory Name=\"..\"><File Name=\"top.bin\"/>" +
               "</Directory><Directory Name=\".\"/><Directory Name=\"a/b\"/>" + deep +
               "<File Name=\"../top.bin\"/><File Name=\"top.bin\"/></Share>");
    ASSERT_TRUE(env.share().loadCache(nullptr));
    const auto root = env.share().findDirectory(env.path("Share/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getFiles().size(), 1u);
    int levels = 0;
    for (auto directory = root; !directory->getDirectories().empty(); directory = directory->getDirectories().front())
        ++levels;
    EXPECT_EQ(levels, ShareManager::MAX_DIRECTORY_DEPTH);
    EXPECT_FALSE(root->findDirectoryByName(".."));
}

TEST_F(ShareCacheTest, FilesWithoutAHashAreLeftToTheHasherAndReported) {
    shareTree();
    env.writeFile("Share/Music/unhashed.bin", 3072);
    writeCache(std::string(declaration) +
               "<Share Version=\"3\"><Directory Name=\"Music\"><File Name=\"unhashed.bin\"/><File Name=\"B.bin\"/>"
               "</Directory></Share>");
    const auto hashedBefore = env.hashedCount();
    ASSERT_TRUE(env.share().loadCache(nullptr));
    EXPECT_TRUE(env.logged("3.00 KiB of shared files have been added for hashing as no previous hash information was "
                           "found for them"))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_EQ(env.findFile(env.path("Share/Music/unhashed.bin")), nullptr);
    ASSERT_TRUE(env.waitForHashed(hashedBefore + 1));
    EXPECT_NE(env.findFile(env.path("Share/Music/unhashed.bin")), nullptr);
}

// A hasher already at work on a file when the load paused it reports the file while the cached trees
// are read; the loaded tree, which replaces the one the file joined, must not leave it out. The
// root then differs from its file, which is written again.
TEST_F(ShareCacheTest, AFileHashedWhileTheCacheLoadsStaysShared) {
    shareTree();
    env.share().saveCache();
    env.writeFile("Share/Music/late.bin");
    const auto late = env.path("Share/Music/late.bin");
    const auto reportLateHash = [&late](float) {
        HashManager::getInstance()->fire(
            HashManagerListener::FileHashed(), late,
            HashedFile(TTHValue("KU3M7HQ6YBFBAZFSMKSCLUOZ7OJZEXCUWZBWP5I"),
                       static_cast<int64_t>(vesk::File::getLastModified(late)), vesk::File::getSize(late)));
    };

    ASSERT_TRUE(env.share().loadCache(reportLateHash));
    EXPECT_NE(env.findFile(late), nullptr);
    env.share().saveCache();
    EXPECT_NE(readCache().find("late.bin"), std::string::npos);
}

// A write that fails keeps the old file whole and the root dirty, so a later pass writes it.
TEST_F(ShareCacheTest, AFailedWriteKeepsTheOldFileAndTriesAgain) {
    shareTree();
    env.share().saveCache();
    const auto before = readCache();
    env.writeFile("Share/Music/later.bin");
    env.refreshAndHash(1);

    ASSERT_TRUE(vesk::File::createDirectory(cachePath() + ".tmp/"));
    env.share().saveCache();
    EXPECT_TRUE(env.loggedStartingWith("Failed to save the file " + cachePath() + ": "))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_EQ(readCache(), before);

    vesk::File::removeDirectory(cachePath() + ".tmp/");
    env.share().saveCache();
    EXPECT_NE(readCache().find("later.bin"), std::string::npos);
}

// A settings file may hold any buffer size; one of 0 or less writes without a buffer.
TEST_F(ShareCacheTest, ANegativeBufferSizeStillWritesTheCache) {
    shareTree();
    env.settings().setInt(SettingsManager::BufferSize, -1);
    env.share().saveCache();
    EXPECT_NE(readCache().find("top.bin"), std::string::npos) << ::testing::PrintToString(env.logTexts());
}

// A refresh still running when the share shuts down applies its tree; the cache written at
// shut-down holds that tree, not the one before it.
TEST_F(ShareCacheTest, TheShutDownSavesTheTreeOfARefreshStillRunning) {
    shareTree();
    ASSERT_TRUE(vesk::File::deleteFile(env.path("Share/top.bin")));
    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    const test::OnNthFile hold{1, [&entered, released] {
                                   entered.set_value();
                                   released.wait();
                               }};
    auto& hooks = env.share().getValidator().fileValidationHook;
    ASSERT_TRUE(hooks.addSubscriber({"hold", "Hold", nullptr}, &test::OnNthFile::file, &hold));
    env.share().refresh(REFRESH_ALL, PRIORITY_MANUAL);
    entered.get_future().wait();

    // The refresh goes on once a save has written the root, or after a moment when none does.
    std::promise<void> saved;
    auto savedFuture = saved.get_future();
    auto shuttingDown = shutDownOnAThread(saved);
    savedFuture.wait_for(std::chrono::milliseconds(300));
    release.set_value();
    shuttingDown.join();
    hooks.removeSubscriber("hold");

    EXPECT_EQ(readCache().find("top.bin"), std::string::npos) << readCache();
    EXPECT_NE(readCache().find("B.bin"), std::string::npos);
}

// A task that never ends (a walk stuck on a dead disk) leaves the shut-down waiting until it is
// given up; the cache is written before that wait.
TEST_F(ShareCacheTest, TheShutDownSavesTheCacheBeforeItWaitsForTheSharesTasks) {
    shareTree();
    std::promise<void> entered;
    std::promise<void> release;
    env.share().addAsyncTask([&entered, released = release.get_future().share()] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();

    std::promise<void> saved;
    auto savedFuture = saved.get_future();
    auto shuttingDown = shutDownOnAThread(saved);
    EXPECT_EQ(savedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(readCache().find("top.bin"), std::string::npos);
    release.set_value();
    shuttingDown.join();
}

TEST_F(ShareCacheTest, RemovingARootDeletesItsCacheFile) {
    shareTree();
    env.share().saveCache();
    ASSERT_TRUE(Util::fileExists(cachePath()));
    const auto path = cachePath();
    EXPECT_TRUE(env.share().removeRootDirectory(env.path("Share/")));
    EXPECT_FALSE(Util::fileExists(path));
    EXPECT_FALSE(env.share().removeRootDirectory(env.path("Share/")));
}

} // namespace
} // namespace vesk
