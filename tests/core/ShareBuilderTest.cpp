#include "support/ShareDiskEnvironment.h"
#include "support/ShareTreeEditor.h"

#include <torvane/File.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

namespace vesk {
namespace {

using test::ShareDiskEnvironment;

class ShareBuilderTest : public ::testing::Test {
protected:
    int deepestLevel(const ShareManager::Directory& directory, int level = 0) {
        int deepest = level;
        for (const auto& child : directory.getDirectories())
            deepest = std::max(deepest, deepestLevel(*child, level + 1));
        return deepest;
    }

    ShareDiskEnvironment env;
};

// The hash store keys paths exactly: each listed file carries the hash of the file at its own path,
// whichever of two case twins the tree keeps.
TEST_F(ShareBuilderTest, CaseTwinsNeverLendEachOtherTheirHashes) {
    env.writeFile("Share/Rock/x.bin", 3000);
    env.writeFile("Share/rock/x.bin", 5000);
    env.writeFile("Share/a/Same.bin", 1000);
    env.writeFile("Share/a/same.bin", 1500);
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(4));
    env.refreshBlocking();

    const auto root = env.share().findDirectory(env.path("Share/"));
    ASSERT_TRUE(root);
    ASSERT_EQ(root->getDirectories().size(), 2u) << "one of the twin directories";
    std::function<void(const ShareManager::Directory&)> check = [&](const ShareManager::Directory& directory) {
        for (const auto& file : directory.getFiles()) {
            HashedFile stored;
            env.hasher().getIndexedFileInfo(file->getRealPath(), stored);
            EXPECT_EQ(file->tth, stored.root) << file->getRealPath();
            EXPECT_EQ(file->size, vesk::File::getSize(file->getRealPath())) << file->getRealPath();
        }
        for (const auto& child : directory.getDirectories())
            check(*child);
    };
    check(*root);
    const auto twins = env.share().findDirectory(env.path("Share/a/"));
    ASSERT_TRUE(twins);
    EXPECT_EQ(twins->getFiles().size(), 1u);
}

TEST_F(ShareBuilderTest, RefusedEntriesAreReportedPerDirectoryAndCounted) {
    env.writeFile("Share/a/keep.bin");
    env.writeFile("Share/a/skip.log");
    env.writeFile("Share/a/other.log");
    env.writeFile("Share/b.log/inside.bin");
    env.addRoot("Share/", "Stuff");
    const auto added = env.completions().front();
    EXPECT_EQ(added.stats.skippedFileCount, 2);
    EXPECT_EQ(added.stats.skippedDirectoryCount, 1);
    EXPECT_TRUE(env.loggedStartingWith("Some of the files from directory " + env.path("Share/a/") + " won't be shared: "))
        << ::testing::PrintToString(env.logTexts());
    EXPECT_TRUE(env.loggedStartingWith("Directory " + env.path("Share/b.log/") + " won't be shared: "));

    env.settings().setBool(SettingsManager::ReportBlockedShare, false);
    env.log.clear();
    env.refreshBlocking();
    EXPECT_FALSE(env.loggedStartingWith("Directory "));
    EXPECT_FALSE(env.loggedStartingWith("Some of the files"));
}

// Deeper, a full list would hold more open elements than list readers accept, and its cache file
// would fail at every start.
TEST_F(ShareBuilderTest, DirectoriesNestedTooDeeplyStayOut) {
    std::string deep = "Share/";
    for (int level = 1; level <= 31; ++level)
        deep += "d" + std::to_string(level) + "/";
    env.writeFile(deep + "file.bin");
    env.writeFile("Share/d1/top.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1));

    const auto root = env.share().findDirectory(env.path("Share/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(deepestLevel(*root), 1) << "levels below 29 hold no files of their own and are pruned";
    std::string level30 = "Share/";
    for (int level = 1; level <= 30; ++level)
        level30 += "d" + std::to_string(level) + "/";
    EXPECT_TRUE(env.logged("Directory " + env.path(level30) + " won't be shared: Directory nested too deeply"))
        << ::testing::PrintToString(env.logTexts());

    env.settings().setBool(SettingsManager::SkipEmptyDirsShare, false);
    env.refreshBlocking();
    EXPECT_EQ(deepestLevel(*env.share().findDirectory(env.path("Share/"))), ShareManager::MAX_DIRECTORY_DEPTH);
}

// Links back up the tree would make the walk endless (two of them grow it without bound).
TEST_F(ShareBuilderTest, TheWalkNeverEntersItsOwnAncestors) {
    env.writeFile("Share/a/file.bin");
    env.files.write("Other/real.bin", "data");
    ASSERT_EQ(symlink("..", env.path("Share/a/loop").c_str()), 0);
    ASSERT_EQ(symlink(env.path("Share/").c_str(), env.path("Share/a/top").c_str()), 0);
    ASSERT_EQ(symlink(env.path("Other").c_str(), env.path("Share/a/other").c_str()), 0);
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    env.refreshBlocking();

    const auto a = env.share().findDirectory(env.path("Share/a/"));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->findDirectoryByName("loop"));
    EXPECT_FALSE(a->findDirectoryByName("top"));
    EXPECT_TRUE(a->findDirectoryByName("other")) << "a link elsewhere is followed";
}

// The directories above a refreshed subfolder are its ancestors too: a link back to one of them
// would share a second copy of that directory below the subfolder.
TEST_F(ShareBuilderTest, ARefreshedSubfolderNeverEntersTheDirectoriesAboveIt) {
    env.writeFile("Share/a/b/file.bin");
    env.writeFile("Share/a/beside.bin");
    env.writeFile("Share/top.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(3));
    ASSERT_EQ(symlink("..", env.path("Share/a/b/up").c_str()), 0);
    ASSERT_EQ(symlink(env.path("Share/").c_str(), env.path("Share/a/b/root").c_str()), 0);
    env.settings().setBool(SettingsManager::SkipEmptyDirsShare, false);

    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/a/b/")}, nullptr);
    ASSERT_TRUE(env.waitForCompletions(2));
    EXPECT_EQ(env.completions().back().stats.hashSize, 0) << "nothing new was found to hash";
    const auto b = env.share().findDirectory(env.path("Share/a/b/"));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->findDirectoryByName("up"));
    EXPECT_FALSE(b->findDirectoryByName("root"));
    EXPECT_NE(env.findFile(env.path("Share/a/b/file.bin")), nullptr);
    EXPECT_EQ(env.share().getSharedSize(), 3 * 2048);
}

// A refreshed path that is, or lies below, a link back to a directory above it is left out, as the
// walk from above leaves it out, and shares no second copy of that directory.
TEST_F(ShareBuilderTest, ARefreshedLinkBackUpTheTreeIsLeftOut) {
    env.writeFile("Share/a/b/file.bin");
    env.writeFile("Share/top.bin");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2));
    ASSERT_EQ(symlink(env.path("Share/").c_str(), env.path("Share/a/root").c_str()), 0);
    ASSERT_EQ(symlink("..", env.path("Share/a/b/up").c_str()), 0);

    const ShareManager::StringList through = {env.path("Share/a/root/"), env.path("Share/a/b/up/"), env.path("Share/a/root/a/b/")};
    env.share().refreshPaths(PRIORITY_BLOCKING, through, nullptr);
    ASSERT_TRUE(env.waitForCompletions(2));
    EXPECT_EQ(env.completions().back().stats.hashSize, 0) << "nothing new was found to hash";
    for (const auto& path : through)
        EXPECT_FALSE(env.share().findDirectory(path)) << path;
    EXPECT_EQ(env.share().getSharedSize(), 2 * 2048);
    EXPECT_EQ(env.share().getRealPaths(env.findFile(env.path("Share/top.bin"))->tth).size(), 1u);
}

// Judged by what the entry is, as the walk found it, not by the path that leads to it.
TEST_F(ShareBuilderTest, TheDaemonsOwnFilesStayOutWhicheverPathLeadsToThem) {
    const auto configDirectory = env.config.file("");
    const auto key = env.settings().getStr(SettingsManager::TLSPrivateKeyFile);
    ASSERT_EQ(key.compare(0, configDirectory.size(), configDirectory), 0) << key;
    env.config.write(key.substr(configDirectory.size()), "private key");
    env.config.write("web-users.json", "{}");
    env.writeFile("Share/a/keep.bin");
    ASSERT_EQ(link(key.c_str(), env.path("Share/a/key.bin").c_str()), 0);
    ASSERT_EQ(symlink(configDirectory.c_str(), env.path("Share/config").c_str()), 0);
    // Not refreshed yet, so that the configuration's subdirectories can be left out first.
    test::ShareTreeEditor(env.share()).addRoot(env.path("Share/"), "Stuff", {env.defaultProfile()});
    int configFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(configDirectory)) {
        if (entry.is_directory())
            env.share().addExcludedPath(env.path("Share/config/" + entry.path().filename().string() + "/"));
        else
            ++configFiles;
    }

    const auto built = env.refreshBlocking();
    ASSERT_TRUE(env.waitForHashed(1));
    EXPECT_NE(env.findFile(env.path("Share/a/keep.bin")), nullptr);
    EXPECT_EQ(env.findFile(env.path("Share/a/key.bin")), nullptr) << "a hard link to the key";
    EXPECT_EQ(env.findFile(env.path("Share/config/web-users.json")), nullptr) << "a file of the configuration directory";
    EXPECT_EQ(built.stats.skippedFileCount, configFiles + 1);
}

TEST_F(ShareBuilderTest, HashedFilesRecreateThePrunedDirectoriesTheyBelongTo) {
    env.writeFile("Share/new/deeper/one.bin");
    env.addRoot("Share/", "Stuff");
    const auto added = env.completions().front();
    EXPECT_EQ(added.stats.newDirectoryCount, 0) << "their only file waits for hashing";
    ASSERT_TRUE(env.waitForHashed(1));
    EXPECT_NE(env.findFile(env.path("Share/new/deeper/one.bin")), nullptr);

    // A changed file drops out until it is hashed again.
    env.writeFile("Share/new/deeper/one.bin", 4000);
    const auto changed = env.refreshBlocking();
    EXPECT_EQ(changed.stats.hashSize, 4000);
    EXPECT_EQ(env.findFile(env.path("Share/new/deeper/one.bin")), nullptr);
    ASSERT_TRUE(env.waitForHashed(2));
    EXPECT_EQ(env.findFile(env.path("Share/new/deeper/one.bin"))->size, 4000);
}

TEST_F(ShareBuilderTest, APathBelowARootFillsInTheDirectoriesBetween) {
    env.files.write("Share/.keep", "");
    env.addRoot("Share/", "Stuff");
    env.writeFile("Share/x/y/z/file.bin");
    env.refreshAndHash(1);
    env.refreshBlocking();
    EXPECT_NE(env.findFile(env.path("Share/x/y/z/file.bin")), nullptr);

    env.writeFile("Share/x/y/z/two.bin");
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/x/y/")}, nullptr);
    ASSERT_TRUE(env.waitForHashed(2));
    EXPECT_NE(env.findFile(env.path("Share/x/y/z/two.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("Share/x/y/z/file.bin")), nullptr);
}


// The names of a refreshed path are matched without case, but a case twin on the disk is another
// directory: its content, listed under the shared directory's path, would not be found there.
TEST_F(ShareBuilderTest, ARefreshedCaseTwinOfASharedDirectoryStaysOut) {
    env.writeFile("Share/music/own.bin", 1000);
    env.files.write("Share/music/sub/.keep", "");
    env.writeFile("Share/Music/sub/x.bin", 3000);
    env.addRoot("Share/music/", "Music");
    ASSERT_TRUE(env.waitForHashed(1));

    // The second time the twin's file has its hash and would be listed at once. The walk leaves it
    // no hashing, as no root holds it, so it is hashed here.
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/Music/sub/")}, nullptr);
    ASSERT_TRUE(env.hasher().queueFileForHashing(env.path("Share/Music/sub/x.bin"), 3000));
    ASSERT_TRUE(env.waitForHashed(2));
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/Music/sub/")}, nullptr);
    const auto root = env.share().findDirectory(env.path("Share/music/"));
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->getDirectories().empty());
    EXPECT_EQ(env.findFile(env.path("Share/music/sub/x.bin")), nullptr);
    EXPECT_EQ(env.share().getSharedSize(), 1000);
}

} // namespace
} // namespace vesk
