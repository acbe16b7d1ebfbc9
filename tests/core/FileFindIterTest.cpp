/*
 * Builds small trees in a temporary directory and checks how iteration, file items, size totals,
 * removal and moving treat hidden entries, symbolic links and a name that is not UTF-8.
 * FileTreeTest rebuilds its tree for every case, so a case may delete or move parts of it, and its
 * files differ in length so that a total shows which were counted. NeighbourDirectoryTest runs its
 * cases once with and once without a trailing slash. The volume cases at the end need no tree:
 * they read the host's mounts or look paths up in sets written by hand.
 */
#include <torvane/File.h>
#include <torvane/FileFindIter.h>
#include <torvane/FileItem.h>

#include "support/RunTogether.h"
#include "support/TempDirectory.h"
#include "support/UndeletableDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using test::TempDirectory;

// Walks until the iterator equals a default-constructed one, which stands for the end. Collecting
// into a set makes the result independent of directory order; a missing directory gives an empty
// set.
std::set<std::string> names(const std::string& path, const std::string& pattern) {
    std::set<std::string> found;
    for (FileFindIter i(path, pattern), end; i != end; ++i)
        found.insert(i->getFileName());
    return found;
}

std::set<std::string> asSet(const std::vector<std::string>& paths) {
    return {paths.begin(), paths.end()};
}

// share/
//   a.txt (3 bytes), b.log (5), .hidden (7), a file whose name is not UTF-8 (11)
//   sub/ c.txt (13), deep/ d.txt (17)
//   .cache/ e.txt (19)
//   outside-link -> a directory outside the tree holding keep.txt (23)
class FileTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("share/a.txt", "aaa");
        dir.write("share/b.log", "bbbbb");
        dir.write("share/.hidden", "hhhhhhh");
        dir.write("share/\xff\xfe.bin", std::string(11, 'x'));
        dir.write("share/sub/c.txt", std::string(13, 'c'));
        dir.write("share/sub/deep/d.txt", std::string(17, 'd'));
        dir.write("share/.cache/e.txt", std::string(19, 'e'));
        dir.write("outside/keep.txt", std::string(23, 'k'));
        // The link comes last because symlink makes no parent directories: share/ exists only once
        // the writes have run. A failed assertion here keeps the test body from running.
        ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("share/outside-link").c_str()), 0);
    }

    std::string share() const { return dir.file("share/"); }

    TempDirectory dir;
};

TEST_F(FileTreeTest, PatternsSelectEntries) {
    EXPECT_EQ(names(share(), "*.txt"), std::set<std::string>{"a.txt"});
    // share/ holds seven entries and six come back: hidden ones and the link are included, the
    // name that is not UTF-8 is left out, and so are . and .. themselves.
    EXPECT_EQ(names(share(), "*"),
              (std::set<std::string>{"a.txt", "b.log", ".hidden", "sub", ".cache", "outside-link"}));
    EXPECT_EQ(names(share(), "?.log"), std::set<std::string>{"b.log"});
    EXPECT_EQ(names(share(), "[ab].*"), (std::set<std::string>{"a.txt", "b.log"}));
    // Case-sensitive.
    EXPECT_TRUE(names(share(), "*.TXT").empty());
}

TEST_F(FileTreeTest, MissingAndEmptyDirectoriesGiveNoEntries) {
    EXPECT_TRUE(FileFindIter(dir.file("missing/"), "*") == FileFindIter());
    File::createDirectory(dir.file("empty/"));
    EXPECT_TRUE(FileFindIter(dir.file("empty/"), "*") == FileFindIter());
    // The empty pattern is only noticed on a directory that exists.
    EXPECT_NO_THROW(FileFindIter(dir.file("missing/"), ""));
    try {
        FileFindIter(share(), "");
        FAIL() << "an empty pattern was accepted";
    } catch (const FileException& e) {
        EXPECT_STREQ(e.what(), "Invalid use of FileFindIter (pattern missing)");
    }
}

TEST_F(FileTreeTest, EntriesDescribeThemselves) {
    // Counts the four names checked below; without it, an iterator that yielded nothing would
    // pass. b.log and .cache take the continue.
    int seen = 0;
    for (FileFindIter i(share(), "*"), end; i != end; ++i) {
        const std::string name = i->getFileName();
        if (name == "a.txt") {
            EXPECT_FALSE(i->isDirectory());
            EXPECT_FALSE(i->isHidden());
            EXPECT_EQ(i->getSize(), 3);
            EXPECT_GT(i->getLastWriteTime(), 0);
        } else if (name == ".hidden") {
            EXPECT_TRUE(i->isHidden());
        } else if (name == "outside-link") {
            // Both hold for a link to a directory: isLink describes the entry itself, isDirectory
            // what it points to.
            EXPECT_TRUE(i->isLink());
            EXPECT_TRUE(i->isDirectory());
        } else if (name == "sub") {
            EXPECT_TRUE(i->isDirectory());
            EXPECT_FALSE(i->isLink());
        } else {
            continue;
        }
        ++seen;
    }
    EXPECT_EQ(seen, 4);
    EXPECT_TRUE(FileFindIter()->getFileName().empty());
}

TEST_F(FileTreeTest, FileItemByPath) {
    FileItem link(dir.file("share/outside-link"));
    EXPECT_TRUE(link.isLink());
    EXPECT_TRUE(link.isDirectory());
    FileItem hidden(dir.file("share/.hidden"));
    EXPECT_TRUE(hidden.isHidden());
    EXPECT_EQ(hidden.getSize(), 7);
    EXPECT_FALSE(hidden.isDirectory());
    // Unlike the iterator on a missing directory, an item for a missing path throws from its
    // constructor.
    EXPECT_THROW(FileItem(dir.file("share/missing")), FileException);
}

TEST_F(FileTreeTest, ForEachFileAndFindFiles) {
    std::set<std::string> visited;
    // Leaves hidden entries out, where the plain iterator returned .hidden and .cache for the same
    // pattern.
    File::forEachFile(share(), "*", [&](const FilesystemItem& item) { visited.insert(item.name); });
    EXPECT_EQ(visited, (std::set<std::string>{"a.txt", "b.log", "sub", "outside-link"}));

    // Results are full paths, directories with a slash at the end, and a link to a directory is
    // counted among the directories.
    EXPECT_EQ(asSet(File::findFiles(share(), "*", File::TYPE_DIRECTORY)),
              (std::set<std::string>{share() + "sub/", share() + "outside-link/"}));
    EXPECT_EQ(asSet(File::findFiles(share(), "*", File::TYPE_FILE)),
              (std::set<std::string>{share() + "a.txt", share() + "b.log"}));
    EXPECT_EQ(asSet(File::findFiles(share(), "*",
                                    File::TYPE_FILE | File::TYPE_DIRECTORY | File::FLAG_HIDDEN)),
              (std::set<std::string>{share() + "a.txt", share() + "b.log", share() + ".hidden",
                                     share() + "sub/", share() + ".cache/",
                                     share() + "outside-link/"}));
    // FLAG_HIDDEN widens a selection made by the type flags; with neither type set nothing is
    // selected, hidden or not.
    EXPECT_TRUE(File::findFiles(share(), "*", File::FLAG_HIDDEN).empty());
}

// lstat reads the link itself, whose size is the length of the target path it stores. A missing
// entry gives -1, so cases also use this to ask whether a link is still there, even one whose
// target is gone.
int64_t linkSize(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST_F(FileTreeTest, DirSizeStaysInsideTheTree) {
    const int64_t subEntry = File::getSize(share() + "sub");
    const int64_t linkEntry = linkSize(share() + "outside-link");
    // Without recursion sub contributes the size of its directory entry and the link its own. The
    // 7 bytes of .hidden, the 11 of the undecodable name, and .cache are absent.
    EXPECT_EQ(File::getDirSize(share(), false, "*"), 3 + 5 + subEntry + linkEntry);
    // Recursion counts the contents of real subdirectories only, never what a link points to.
    const int64_t deepEntry = File::getSize(share() + "sub/deep");
    // With recursion sub and deep stand for their contents, 13 and 17, and their own entry sizes
    // drop out: 38 plus the link. The 23 bytes behind the link are absent.
    EXPECT_EQ(File::getDirSize(share(), true, "*"), 3 + 5 + 13 + 17 + linkEntry);
    EXPECT_NE(deepEntry, -1);
    // Gives 3 and not 3 + 13 + 17 = 33, because the pattern is applied to directory names too: sub
    // does not match *.txt and is not entered.
    EXPECT_EQ(File::getDirSize(share(), true, "*.txt"), 3);
}

TEST_F(FileTreeTest, ForcedRemovalDeletesLinksNotTheirTargets) {
    File::removeDirectoryForced(share());
    EXPECT_EQ(dir.read("outside/keep.txt"), std::string(23, 'k'));
    // Only the entry the iterator never yields is left, so the directory itself stays.
    EXPECT_EQ(names(share(), "*"), std::set<std::string>{});
    // The 11-byte file is still there, since removal did not see it. Deleting it by name leaves
    // share/ empty, and the second removal can then take the directory.
    EXPECT_EQ(File::getSize(share() + "\xff\xfe.bin"), 11);
    File::deleteFile(share() + "\xff\xfe.bin");
    File::removeDirectoryForced(share());
    EXPECT_FALSE(File::isDirectory(share()));
}

// The directory named may itself be a link, as an extension directory linked to its author's own
// copy is: the link goes, and what it points to stays, as it does for a link inside the tree.
TEST_F(FileTreeTest, ForcedRemovalOfALinkRemovesTheLinkOnly) {
    // Both spellings matter because the system resolves a path ending in a slash through the link
    // to the directory behind it, while without the slash the link itself can be meant.
    for (const char* spelling : {"share/outside-link/", "share/outside-link"}) {
        SCOPED_TRACE(spelling);
        // SetUp made the link for the first round; that round removes it, so the second has to
        // make it again.
        if (linkSize(share() + "outside-link") == -1) {
            ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("share/outside-link").c_str()), 0);
        }
        File::removeDirectoryForced(dir.file(spelling));
        EXPECT_EQ(dir.read("outside/keep.txt"), std::string(23, 'k'));
        EXPECT_EQ(linkSize(share() + "outside-link"), -1);
    }
    EXPECT_EQ(dir.read("share/a.txt"), "aaa");
}

TEST_F(FileTreeTest, ForcedRemovalNamesTheFileItCouldNotDelete) {
    test::UndeletableDirectory locked(share() + "sub/deep");
    if (!locked.active())
        GTEST_SKIP() << "cannot lock a directory here";
    try {
        File::removeDirectoryForced(share());
        FAIL() << "removal reported success";
    } catch (const FileException& e) {
        const std::string suffix = "(" + share() + "sub/deep/d.txt)";
        const std::string message = e.getError();
        // Guards the subtraction below: sizes are unsigned, so with a message shorter than the
        // suffix it would wrap round to a huge position and substr would throw.
        ASSERT_GE(message.size(), suffix.size());
        EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
    }
}

TEST_F(FileTreeTest, MoveDirectoryMovesLinksAsLinks) {
    const std::string target = dir.file("moved/");
    File::moveDirectory(share(), target, "*");
    EXPECT_EQ(dir.read("moved/a.txt"), "aaa");
    EXPECT_EQ(dir.read("moved/sub/deep/d.txt"), std::string(17, 'd'));
    EXPECT_TRUE(FileItem(target + "outside-link").isLink());
    EXPECT_EQ(dir.read("outside/keep.txt"), std::string(23, 'k'));
    // Hidden entries stay, and so do the emptied source directories.
    EXPECT_EQ(dir.read("share/.hidden"), "hhhhhhh");
    EXPECT_TRUE(File::isDirectory(share() + "sub/"));
    EXPECT_EQ(File::getSize(share() + "a.txt"), -1);
}

TEST(FileDirectorySizeTest, CountsALinkAsALinkWhereverItPoints) {
    TempDirectory dir;
    dir.write("list/big.bin", std::string(1000, 'b'));
    // A size that followed links would add another 1000 for to-big and fail on dangling and on
    // loop, which points to itself. Counted as links, each adds the length of its stored path.
    const std::vector<std::pair<std::string, std::string>> links{
        {"to-big", dir.file("list/big.bin")}, {"dangling", dir.file("list/gone")}, {"loop", dir.file("list/loop")}};
    int64_t expected = 1000;
    for (const auto& [name, target] : links) {
        ASSERT_EQ(::symlink(target.c_str(), dir.file("list/" + name).c_str()), 0) << name;
        expected += linkSize(dir.file("list/" + name));
    }
    EXPECT_EQ(File::getDirSize(dir.file("list/"), true, "*"), expected);
    EXPECT_EQ(File::getDirSize(dir.file("list/"), false, "*"), expected);
}

// cache/ top.txt, s/ x.txt; beside it caches/ keep.txt, which a helper given "cache" must leave alone.
class NeighbourDirectoryTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir.write("cache/top.txt", "top");
        // Joining "cache" and "s/" without a separator gives "caches/", the neighbour, so a helper
        // that relied on the caller's slash would be caught by this subdirectory.
        dir.write("cache/s/x.txt", "xx");
        dir.write("caches/keep.txt", "keep");
    }

    std::string spelled(const std::string& name) const {
        const std::string path = dir.file(name);
        return std::string(GetParam()).empty() ? path : path + GetParam();
    }

    void expectNeighbourUntouched() const {
        EXPECT_EQ(names(dir.file("caches"), "*"), std::set<std::string>{"keep.txt"});
        EXPECT_EQ(dir.read("caches/keep.txt"), "keep");
    }

    TempDirectory dir;
};

TEST_P(NeighbourDirectoryTest, ForcedRemovalTakesOnlyTheDirectory) {
    File::removeDirectoryForced(spelled("cache"));
    EXPECT_FALSE(File::isDirectory(dir.file("cache")));
    expectNeighbourUntouched();
}

TEST_P(NeighbourDirectoryTest, MoveTakesOnlyTheDirectory) {
    File::moveDirectory(spelled("cache"), spelled("moved"), "*");
    EXPECT_EQ(dir.read("moved/top.txt"), "top");
    EXPECT_EQ(dir.read("moved/s/x.txt"), "xx");
    EXPECT_EQ(File::getSize(dir.file("cache/top.txt")), -1);
    // "moved" joined to "s/" without a slash would have made this directory.
    EXPECT_FALSE(File::isDirectory(dir.file("moveds")));
    expectNeighbourUntouched();
}

TEST_P(NeighbourDirectoryTest, SizeCountsOnlyTheDirectory) {
    // 3 bytes of top.txt and 2 of s/x.txt; entering caches/ in place of s/ would give 3 + 4 = 7.
    EXPECT_EQ(File::getDirSize(spelled("cache"), true, "*"), 5);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSlash, NeighbourDirectoryTest, ::testing::Values("", "/"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? "NoSlash" : "Slash";
                         });

TEST_F(FileTreeTest, FilesystemItemPaths) {
    EXPECT_EQ((FilesystemItem{"sub", 0, true}.getPath("/share/")), "/share/sub/");
    EXPECT_EQ((FilesystemItem{"a.txt", 3, false}.getPath("/share/")), "/share/a.txt");
}

TEST(FileVolumesTest, MountPointsAndDiskInfo) {
    const File::VolumeSet volumes = File::getVolumes();
    ASSERT_TRUE(volumes.count("/"));
    for (const auto& volume : volumes) {
        EXPECT_EQ(volume.back(), '/');
        // The mount table writes a space as \040, so finding it here would mean a name was passed
        // on undecoded.
        EXPECT_EQ(volume.find("\\040"), std::string::npos);
    }
    const auto info = File::getDiskInfo("/tmp/", volumes);
    EXPECT_GT(info.totalSpace, 0);
    EXPECT_GE(info.totalSpace, info.freeSpace);
}

// Web requests ask for disk information on several threads at once; a mount table entry shared
// between them mixes up their lists.
TEST(FileVolumesTest, ListsOnSeveralThreadsAtOnceAgree) {
    const File::VolumeSet expected = File::getVolumes();
    ASSERT_FALSE(expected.empty());
    const int agreeing = test::runTogether(4, [&expected] {
        bool same = true;
        // The call stands before && same, so each thread makes all 50 calls even after a mismatch.
        for (int i = 0; i < 50; ++i)
            same = File::getVolumes() == expected && same;
        return same;
    });
    EXPECT_EQ(agreeing, 4);
}

TEST(FileVolumesTest, MountPathOfAPath) {
    const File::VolumeSet both{"/", "/mnt/data/"};
    EXPECT_EQ(File::getMountPath("/mnt/data/x/", both), "/mnt/data/");
    // Lookup ignores letter case, yet the answer has the spelling of the path asked for, hence
    // DATA rather than the set's data.
    EXPECT_EQ(File::getMountPath("/mnt/DATA/x/", both), "/mnt/DATA/");
    EXPECT_EQ(File::getMountPath("/mnt/data/", both), "/mnt/data/");
    EXPECT_EQ(File::getMountPath("/mnt/data/x/", File::VolumeSet{"/"}), "/");
    EXPECT_EQ(File::getMountPath("/mnt/data/x/", File::VolumeSet{}), "");
    // With no mount point known for the path, both figures are -1, which cannot be mistaken for a
    // full disk's 0.
    const auto info = File::getDiskInfo("/mnt/data/x/", File::VolumeSet{});
    EXPECT_EQ(info.freeSpace, -1);
    EXPECT_EQ(info.totalSpace, -1);
    // Letter case does not make a second mount point.
    EXPECT_EQ((File::VolumeSet{"/Mnt/", "/mnt/"}).size(), 1u);
}

} // namespace
} // namespace vesk
