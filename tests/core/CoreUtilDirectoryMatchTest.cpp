#include <torvane/CoreUtil.h>
#include <torvane/File.h>
#include <torvane/Util.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(CoreUtilDirectoryMatchTest, CommonDirectoriesAreFoundFromTheEnd) {
    struct Case {
        std::string main;
        std::string sub;
        size_t position;
    };
    const std::vector<Case> cases = {
        {"/d/Release/CD1/", "/s/Movies/Release/CD1/", 10},
        {"/d/release/cd1/", "/s/Movies/Release/CD1/", 10},
        {"/d/Other/", "/s/Movies/Release/", 18},
        {"/x/a/b/", "/a/b/", 0},
        {"/b/", "/a/b/", 3},
        {"/d/", "/", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.position, CoreUtil::compareFromEnd(c.main, c.sub, '/')) << c.main << " " << c.sub;

    EXPECT_EQ("/s/Movies/", CoreUtil::subtractCommonDirectories("/d/Release/CD1/", "/s/Movies/Release/CD1/"));
    EXPECT_EQ("/s/Movies/Release/", CoreUtil::getAdcMatchPath("/d/Release/CD1/", "/s/Movies/Release/CD1/", '/', 11));
    EXPECT_EQ("/s/Movies/Release/",
              CoreUtil::getMatchPath("/s/Movies/Release/CD1/a.rar", "/d/Release/CD1/a.rar", "/d/Release/", false));
    EXPECT_EQ("/d/Release/", CoreUtil::getMatchPath("\\s\\RELEASE\\a.rar", "/d/Release/a.rar", "/d/Release/", true));
    EXPECT_EQ("/", CoreUtil::getMatchPath("\\s\\Other\\a.rar", "/d/Release/a.rar", "/d/Release/", true));
}

TEST(CoreUtilDirectoryMatchTest, SubPathsAreListedBelowTheirBase) {
    EXPECT_EQ("a/", CoreUtil::listSubPaths("/q/", {"/q/a/", "/q/"}));
    EXPECT_EQ("[a/, b/]", CoreUtil::listSubPaths("/q/", {"/q/a/", "/q/b/"}));
    EXPECT_EQ("[]", CoreUtil::listSubPaths("/q/", {"/q/"}));
}

TEST(CoreUtilDirectoryMatchTest, EmptyDirectoriesAreRemovedAndAFileKeepsItsDirectory) {
    test::TempDirectory root;
    File::ensureDirectory(root.file("empty/a/b/"));
    File::ensureDirectory(root.file("empty/c/"));
    EXPECT_TRUE(CoreUtil::removeDirectoryIfEmpty(root.file("empty/"), 10));
    EXPECT_FALSE(File::isDirectory(root.file("empty/")));

    File::ensureDirectory(root.file("kept/a/"));
    root.write("kept/file.bin", "x");
    EXPECT_FALSE(CoreUtil::removeDirectoryIfEmpty(root.file("kept"), 10));
    EXPECT_TRUE(Util::fileExists(root.file("kept/file.bin")));

    // A temporary download file is waited for, then counts as a file.
    root.write("temp/x.dctmp", "x");
    EXPECT_FALSE(CoreUtil::removeDirectoryIfEmpty(root.file("temp/"), 1));
    EXPECT_TRUE(Util::fileExists(root.file("temp/x.dctmp")));
}

// A link is content of its own folder: removing what it points to would reach outside the bundle.
TEST(CoreUtilDirectoryMatchTest, ALinkKeepsItsDirectoryAndItsTargetIsLeftAlone) {
    test::TempDirectory root;
    File::ensureDirectory(root.file("outside/inner/"));
    File::ensureDirectory(root.file("bundle/sub/"));
    ASSERT_EQ(::symlink(root.file("outside/").c_str(), root.file("bundle/sub/link").c_str()), 0);
    EXPECT_FALSE(CoreUtil::removeDirectoryIfEmpty(root.file("bundle/"), 10));
    EXPECT_TRUE(File::isDirectory(root.file("outside/inner/")));
    EXPECT_TRUE(File::isDirectory(root.file("bundle/sub/")));

    // Nor is a link to its own folder followed.
    File::ensureDirectory(root.file("loop/"));
    ASSERT_EQ(::symlink(".", root.file("loop/self").c_str()), 0);
    EXPECT_FALSE(CoreUtil::removeDirectoryIfEmpty(root.file("loop/"), 10));
    EXPECT_TRUE(File::isDirectory(root.file("loop/")));
}

// Entries the listing leaves out, such as a name that is not UTF-8, still keep the directory.
TEST(CoreUtilDirectoryMatchTest, ADirectoryThatCouldNotBeRemovedIsNotReportedRemoved) {
    test::TempDirectory root;
    root.write("odd/\xff.bin", "x");
    EXPECT_FALSE(CoreUtil::removeDirectoryIfEmpty(root.file("odd/"), 10));
    EXPECT_TRUE(File::isDirectory(root.file("odd/")));
    // Nothing there is nothing left to remove.
    EXPECT_TRUE(CoreUtil::removeDirectoryIfEmpty(root.file("never-made/"), 10));
}

} // namespace
} // namespace vesk
