/*
 * Small share trees are built in memory through env.tree, mostly with paths that need not exist on
 * disk, and then read back through the directories themselves and through env.share(). The tests
 * follow how one change keeps sizes, the TTH index, the directory name index, parent links and
 * events in step, so most counts are worked out from the few entries a test adds. Separate tests
 * cover the CoreUtil helpers for comparing paths, building identifiers and shortening file names.
 * The last two check how a root's path turns into the name of its cache file.
 */
#include "support/ShareTestEnvironment.h"

#include <torvane/CoreUtil.h>
#include <torvane/File.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using test::ShareTestEnvironment;

// A new fixture is made for each test, so sizes and index counts start from an empty share and can
// be compared with exact numbers.
class ShareTreeTest : public ::testing::Test {
protected:
    // Tokens 0 and 5 are the ones that name a profile. Tests use 7 and 9 where they need a token
    // that no root has.
    ShareTreeTest() { env.addProfiles({ { 0, "Default" }, { 5, "Music" } }); }

    ShareTestEnvironment env;
};

TEST(CoreUtilPathTest, PrefixPredicatesEndAtSeparators) {
    // Mind the argument order: isSubPath takes the inner path first, isParentOrExactPath the outer
    // one. Equal paths count for the second but not for the first.
    EXPECT_FALSE(CoreUtil::isSubPath("/a/b/", "/a/b/"));
    EXPECT_TRUE(CoreUtil::isSubPath("/A/b/c/", "/a/B/"));
    EXPECT_TRUE(CoreUtil::isSubPath("/a/b", "/a"));
    // "/a/b" is a plain prefix of "/a/bc/", but the match ends inside the name "bc", so it is no
    // parent.
    EXPECT_FALSE(CoreUtil::isSubPath("/a/bc/", "/a/b"));
    EXPECT_TRUE(CoreUtil::isParentOrExactPath("/a/b/", "/a/b/"));
    EXPECT_FALSE(CoreUtil::isParentOrExactPath("/a/b", "/a/bc/"));
    EXPECT_TRUE(CoreUtil::isParentOrExactPath("/A/", "/a/x/"));
    // The Lower variant compares without folding case, so its callers must pass paths that are
    // already in lower case.
    EXPECT_FALSE(CoreUtil::isParentOrExactLower("/A/", "/a/x/"));
    // An empty parent has no name that could be cut in the middle, and it counts as a parent.
    EXPECT_TRUE(CoreUtil::isParentOrExactLower("", "/a/"));
    EXPECT_FALSE(CoreUtil::isParentOrExactPath("/a/b/c/", "/a/b/"));
}

// The Kelvin sign is three bytes and lowers to the one-byte "k".
TEST(CoreUtilPathTest, PrefixPredicatesFollowLettersOfAnotherLength) {
    // "/srv/K/" has 7 bytes and the same path with the Kelvin sign has 9. The byte length of one
    // path therefore does not show where the matching part of the other ends.
    const std::string kelvin = "\xE2\x84\xAA";
    // The sign followed by "x" lowers to the name "kx", which is not "k", so the secret file lies
    // outside the directory.
    EXPECT_FALSE(CoreUtil::isParentOrExactPath("/srv/K/", "/srv/" + kelvin + "x/secret"));
    EXPECT_FALSE(CoreUtil::isSubPath("/srv/" + kelvin + "x/secret", "/srv/K/"));
    EXPECT_TRUE(CoreUtil::isParentOrExactPath("/srv/" + kelvin + "/", "/srv/k/a"));
    EXPECT_TRUE(CoreUtil::isSubPath("/srv/k/a", "/srv/" + kelvin + "/"));
    // The two spellings are the same path, so this direction holds as an exact match, while
    // isSubPath on the next line must refuse it.
    EXPECT_TRUE(CoreUtil::isParentOrExactPath("/srv/K/", "/srv/" + kelvin + "/"));
    EXPECT_FALSE(CoreUtil::isSubPath("/srv/" + kelvin + "/", "/srv/K/"));
    // Broken sequences match only themselves.
    EXPECT_FALSE(CoreUtil::isParentOrExactPath("/a\x80/", "/a\xFF/x"));
    EXPECT_TRUE(CoreUtil::isParentOrExactPath("/a\x80/", "/A\x80/x"));
}

TEST(CoreUtilPathTest, IdentifiersAndDupeKinds) {
    EXPECT_EQ(CoreUtil::getPathId("/Share/File.TXT"), CoreUtil::getPathId("/share/file.txt"));
    EXPECT_NE(CoreUtil::getPathId("/share/a"), CoreUtil::getPathId("/share/b"));
    // The identifier is that of the lowered name with the size appended in decimal, so "Album" and
    // 42 give the path identifier of "album42".
    EXPECT_EQ(CoreUtil::getNameSizeId("Album", 42), CoreUtil::getPathId("album42"));

    const TTHValue tth = CoreUtil::getPathId("x");
    // The separator in the peer's name becomes an underscore, so the result is one file name and
    // does not lead into a directory.
    EXPECT_EQ(CoreUtil::makeTthFileName("a/b.txt", tth), tth.toBase32() + "_a_b.txt");
    // A viewed file's name is the TTH before the peer's name, which may be 255 bytes itself.
    const auto viewed = CoreUtil::makeTthFileName(std::string(251, 'v') + ".txt", tth);
    // The TTH takes 39 characters in base32 and the underscore one more. Of 255 bytes, 215 remain
    // for the name: 211 letters and the 4 bytes of ".txt", so 40 of the 251 letters go.
    EXPECT_EQ(size_t(255), viewed.size());
    EXPECT_EQ(tth.toBase32() + "_" + std::string(211, 'v') + ".txt", viewed);

    // The pairs must not overlap, and the values 0 and 7 on either side belong to none of the
    // three kinds.
    for (int value = 0; value <= 7; ++value) {
        const auto type = static_cast<DupeType>(value);
        EXPECT_EQ(CoreUtil::isShareDupe(type), value == 1 || value == 2) << value;
        EXPECT_EQ(CoreUtil::isQueueDupe(type), value == 3 || value == 4) << value;
        EXPECT_EQ(CoreUtil::isFinishedDupe(type), value == 5 || value == 6) << value;
    }
}

TEST(CoreUtilPathTest, ShortenFileNameKeepsWholeCharactersAndTheExtension) {
    // Three bytes in UTF-8, so a limit of 10 bytes often falls inside a character.
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"short.txt", "short.txt"},
        {"abcdefghij.txt", "abcdef.txt"},
        {euro + euro + euro + ".txt", euro + euro + ".txt"},
        {euro + euro + euro + euro, euro + euro + euro},
        // An extension that leaves no room for the name is given up.
        {"ab.extension", "ab.extensi"},
        // So is one that leaves room for less than the name's first character.
        {euro + euro + ".extensio", euro + euro + ".ext"},
        // Bytes of no whole character are cut where they must be.
        {std::string(12, '\x80'), std::string(10, '\x80')},
    };
    // The limit of 10 counts bytes. "abcdefghij.txt" keeps its 4-byte extension and 6 letters.
    // Four euro signs take 12 bytes and are cut to three, 9 bytes, because a tenth byte would
    // split the fourth.
    for (const auto& c : cases)
        EXPECT_EQ(CoreUtil::shortenFileName(c.input, 10), c.expected) << c.input;
}

TEST(CoreUtilPathTest, ShortenFileNameCutsBeforeAKeptPart) {
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"short.ID.x", "short.ID.x"},
        {"abcdefgh.ID.x", "abcde.ID.x"},
        {euro + euro + ".ID.x", euro + ".ID.x"},
        // The last occurrence is the one kept.
        {"a.ID.bcdefgh.ID", "a.ID.bc.ID"},
        // A kept part that leaves no room before it is cut as any name.
        {"ab.IDxxxxxxxx", "ab.IDxxxxx"},
        {"abcdefghijk", "abcdefghij"},
    };
    // The name is cut in front of ".ID", and what follows the mark stays. In "abcdefgh.ID.x" the
    // kept part takes 5 bytes, which leaves 5 for "abcde". Two euro signs before it shrink to one,
    // since 5 bytes hold one whole sign. Without the mark the plain cut applies.
    for (const auto& c : cases)
        EXPECT_EQ(CoreUtil::shortenFileName(c.input, 10, ".ID"), c.expected) << c.input;
}

// Single-threaded tests read the tree without the share's lock.
TEST_F(ShareTreeTest, PathsOfDirectoriesAndFiles) {
    // The directory on disk is "m" and the virtual name is "Music". ADC paths must start with the
    // virtual name and real paths with the path on disk.
    auto root = env.tree.addRoot("/srv/m/", "Music", { 0 });
    auto rock = env.tree.addDirectory(root, "Rock");
    auto file = env.tree.addFile(rock, "A.mp3", 10);

    EXPECT_EQ(root->getAdcPath(), "/Music/");
    EXPECT_EQ(rock->getAdcPath(), "/Music/Rock/");
    // The name is appended as given and not looked up: the file in the tree is "A.mp3", yet the
    // lower-case spelling comes back.
    EXPECT_EQ(rock->getRealPath("a.mp3"), "/srv/m/Rock/a.mp3");
    EXPECT_EQ(file->getRealPath(), "/srv/m/Rock/A.mp3");
    EXPECT_EQ(file->getAdcPath(), "/Music/Rock/A.mp3");
    EXPECT_EQ(root->getVirtualName(), "Music");
    EXPECT_EQ(root->getName().getOriginal(), "m");

    // A directory with neither parent nor root must still answer: its ADC path is a lone separator
    // and its real path is just the name passed in.
    ShareManager::Directory loose("loose", nullptr, 0, nullptr);
    EXPECT_EQ(loose.getAdcPath(), "/");
    EXPECT_EQ(loose.getRealPath("x"), "x");
}

TEST_F(ShareTreeTest, ChildrenAreFoundWithoutCaseAndStayUnique) {
    auto root = env.tree.addRoot("/srv/m/", "Music", { 0 });
    auto rock = env.tree.addDirectory(root, "Rock");
    auto live = env.tree.addDirectory(rock, "Live");
    env.tree.addDirectory(root, "Jazz");
    env.tree.addDirectory(root, "blues");

    EXPECT_EQ(root->findDirectoryByName("ROCK"), rock);
    // A name that differs only in case is refused with null, and the directory added first stays.
    EXPECT_EQ(env.tree.addDirectory(root, "rock"), nullptr);
    // A path is followed one name at a time, and the final separator makes no difference.
    EXPECT_EQ(root->findDirectoryByPath("Rock/Live/"), live);
    EXPECT_EQ(root->findDirectoryByPath("Rock/Live"), live);
    EXPECT_EQ(root->findDirectoryByPath("Rock/"), rock);
    EXPECT_EQ(root->findDirectoryByPath("Rock"), rock);
    EXPECT_EQ(root->findDirectoryByPath("Rock/Missing/"), nullptr);

    std::vector<std::string> names;
    for (const auto& child : root->getDirectories())
        names.push_back(child->getName().getOriginal());
    // Children are sorted without regard to case. They were added as Rock, Jazz, blues, and
    // sorting by bytes would put "blues" last.
    EXPECT_EQ(names, (std::vector<std::string>{ "blues", "Jazz", "Rock" }));
}

TEST_F(ShareTreeTest, NamesThatWouldLeaveTheTreeAreRefused) {
    auto root = env.tree.addRoot("/srv/m/", "Music", { 0 });
    // These names would stand for the directory itself, its parent, nothing at all, or a path of
    // two levels, so none of them can be one child.
    for (const auto* name : { ".", "..", "", "a/b" })
        EXPECT_EQ(env.tree.addDirectory(root, name), nullptr) << name;
    EXPECT_TRUE(root->getDirectories().empty());
}

TEST_F(ShareTreeTest, FilesKeepSizesAndIndexesInStep) {
    auto root = env.tree.addRoot("/srv/m/", "Music", { 0 });
    auto rock = env.tree.addDirectory(root, "Rock");
    env.tree.addFile(rock, "b.mp3", 100);
    env.tree.addFile(rock, "a.mp3", 10);
    env.tree.addFile(root, "cover.jpg", 5);
    EXPECT_EQ(env.share().getSharedSize(), 115);
    EXPECT_EQ(env.tree.tthIndexSize(), 3u);

    // The later file of the same name wins.
    env.tree.addFile(rock, "B.MP3", 7, "other");
    EXPECT_EQ(rock->getFiles().size(), 2u);
    // Files are kept in name order, so the replacement follows "a.mp3" at index 1.
    EXPECT_EQ(rock->getFiles()[1]->name.getOriginal(), "B.MP3");
    EXPECT_EQ(rock->getSize(), 17);
    EXPECT_EQ(env.share().getSharedSize(), 22);
    EXPECT_EQ(env.tree.tthIndexSize(), 3u);
    // The old content must be gone from the index too, or the share would go on offering a file it
    // no longer has.
    EXPECT_FALSE(env.share().isFileShared(test::ShareTreeEditor::tthOf("/srv/m/Rock/b.mp3")));
    EXPECT_TRUE(env.share().isFileShared(test::ShareTreeEditor::tthOf("other")));

    EXPECT_EQ(root->getTotalSize(), 22);
    int64_t size = 0;
    size_t files = 0;
    size_t folders = 0;
    root->getContentInfo(size, files, folders);
    EXPECT_EQ(size, 22);
    EXPECT_EQ(files, 3u);
    // Rock is the one folder counted; the root itself is not.
    EXPECT_EQ(folders, 1u);

    // A Bloom filter can report a name that was not added but does not miss one that was. The
    // root's virtual name has to be in it as well as the file names.
    EXPECT_TRUE(env.tree.nameBloomMatches("cover"));
    EXPECT_TRUE(env.tree.nameBloomMatches("music"));
    EXPECT_FALSE(env.tree.nameBloomMatches("zzzzzz"));

    // Taking Rock out removes its 17 bytes and two TTH entries. What remains is the cover with 5
    // bytes, and the root's own entry in the directory name index.
    env.tree.remove(rock);
    EXPECT_EQ(env.share().getSharedSize(), 5);
    EXPECT_EQ(env.tree.tthIndexSize(), 1u);
    EXPECT_EQ(env.tree.dirNameIndexSize(), 1u);
    EXPECT_EQ(root->findDirectoryByName("Rock"), nullptr);
    EXPECT_EQ(rock->getParent(), nullptr);
}

TEST_F(ShareTreeTest, ProfilesOfTheEnclosingRoot) {
    auto root = env.tree.addRoot("/srv/m/", "Music", { 0, 5 });
    auto rock = env.tree.addDirectory(root, "Rock");
    // An empty token asks for no particular profile and matches.
    EXPECT_TRUE(rock->hasProfile(ShareManager::OptionalProfileToken()));
    EXPECT_TRUE(rock->hasProfile(ShareManager::OptionalProfileToken(5)));
    EXPECT_FALSE(rock->hasProfile(ShareManager::OptionalProfileToken(7)));
    // One shared token is enough: the root has 0 but not 7.
    EXPECT_TRUE(rock->hasProfile(ShareManager::ProfileTokenSet{ 7, 0 }));
    EXPECT_FALSE(rock->hasProfile(ShareManager::ProfileTokenSet{ 7 }));

    ShareManager::ProfileTokenSet collected;
    // The tokens come from the enclosing root, as Rock has none of its own. Passing true also
    // marks that root's cache as dirty, so it counts as changed.
    rock->copyRootProfiles(collected, true);
    EXPECT_EQ(collected, (ShareManager::ProfileTokenSet{ 0, 5 }));
    EXPECT_TRUE(root->getRoot()->cacheDirty);
}

TEST_F(ShareTreeTest, RootDescriptionsAndGroups) {
    auto first = env.tree.addRoot("/srv/m/", "Music", { 0 });
    env.tree.addFile(env.tree.addDirectory(first, "Rock"), "a.mp3", 10);
    env.tree.addRoot("/srv/n/", "Music", { 5 });
    env.tree.addRoot("/srv/o/", "music", { 5 });

    // The root is found without regard to case, but the description gives the path in the spelling
    // it was added with.
    auto info = env.share().getRootInfo("/SRV/M/");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->path, "/srv/m/");
    EXPECT_EQ(info->virtualName, "Music");
    EXPECT_EQ(info->size, 10);
    EXPECT_EQ(info->fileCount, 1);
    EXPECT_EQ(info->folderCount, 1);
    EXPECT_EQ(info->profiles, (std::set<int>{ 0 }));
    EXPECT_EQ(info->id, CoreUtil::getPathId("/srv/m/"));
    EXPECT_FALSE(env.share().getRootInfo("/srv/x/"));
    EXPECT_EQ(env.share().getRootInfos().size(), 3u);

    const auto groups = env.share().getGroupedDirectories();
    // Roots are grouped by the exact virtual name, so "Music" and "music" are two groups although
    // the directory lookups ignore case.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at("Music"), (std::set<std::string>{ "/srv/m/", "/srv/n/" }));
    EXPECT_EQ(groups.at("music"), (std::set<std::string>{ "/srv/o/" }));

    EXPECT_EQ(env.share().getTotalShareSize(0), 10);
    EXPECT_EQ(env.share().getTotalShareSize(9), 0);
    EXPECT_EQ(ShareManager::validateVirtualName("a/b\\c"), "a_b_c");
    // The names "." and ".." have a meaning in paths, so their dots are replaced. Three dots or a
    // leading dot are ordinary names and stay.
    EXPECT_EQ(ShareManager::validateVirtualName(".."), "__");
    EXPECT_EQ(ShareManager::validateVirtualName("."), "_");
    EXPECT_EQ(ShareManager::validateVirtualName("..."), "...");
    EXPECT_EQ(ShareManager::validateVirtualName(".x"), ".x");
}

TEST_F(ShareTreeTest, RefreshStateIsSetOnTheRootAndAnnouncedForPathsInside) {
    env.tree.addRoot("/srv/m/", "Music", { 0 });
    // A refresh of a directory inside the root is announced with the root's path, but the root's
    // own state stays 0, because the root as a whole is not being refreshed.
    env.share().setRefreshState("/srv/m/Rock/", ShareManager::RootDirectory::STATE_RUNNING, false, 3);
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "RootRefreshState /srv/m/" }));
    EXPECT_EQ(env.share().getRootInfo("/srv/m/")->refreshState, 0);

    // With the root's exact path the state and the task token are stored. The third argument, true
    // here and false above, also sets the time of the last refresh.
    env.share().setRefreshState("/srv/m/", ShareManager::RootDirectory::STATE_PENDING, true, 3);
    auto info = env.share().getRootInfo("/srv/m/");
    EXPECT_EQ(info->refreshState, 1);
    EXPECT_EQ(info->refreshTaskToken, 3);
    EXPECT_GT(info->lastRefreshTime, 0);

    // Drops the events so far, so the next check sees just those of a path outside the roots, for
    // which there must be none.
    env.events.clear();
    env.share().setRefreshState("/elsewhere/", 1, false, std::nullopt);
    EXPECT_TRUE(env.events.events().empty());
}

TEST_F(ShareTreeTest, RemovingARootCleansItsTreeAndCacheFile) {
    auto root = env.tree.addRoot(env.files.path(), "Music", { 0, 5 });
    env.tree.addFile(env.tree.addDirectory(root, "Rock"), "a.mp3", 10);
    // The path is taken before the removal, since it is needed afterwards to check that the file
    // is gone.
    const auto cacheFile = root->getRoot()->getCacheXmlPath();
    // Puts a cache file in place first; without one, the check for its removal would pass even if
    // nothing were deleted.
    ASSERT_TRUE(File::writeFile(cacheFile, "<Share/>"));

    EXPECT_TRUE(env.share().removeRootDirectory(env.files.path()));
    // File::getSize gives a negative value for a file that cannot be found, so a size of 0 or more
    // would mean the cache file is still there.
    EXPECT_FALSE(File::getSize(cacheFile) >= 0);
    EXPECT_EQ(env.share().getSharedSize(), 0);
    EXPECT_EQ(env.tree.tthIndexSize(), 0u);
    EXPECT_EQ(env.tree.dirNameIndexSize(), 0u);
    // The removal of the root comes first and then one update for each of its profiles, here 0 and
    // 5.
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "RootRemoved " + env.files.path(),
                                                              "ProfileUpdated 0 true", "ProfileUpdated 5 true" }));
    EXPECT_TRUE(env.log.waitForText("The directory " + env.files.path() + " has been removed from the share"));
    EXPECT_FALSE(env.share().removeRootDirectory(env.files.path()));
}

// Directories of one name inside and outside a subtree that leaves: only those inside lose their
// index entries, and the subtree comes apart as it goes.
TEST_F(ShareTreeTest, ASubtreeLeavesWithItsSameNamedDirectoriesOnly) {
    auto root = env.tree.addRoot("/srv/m/", "Music", { 0 });
    auto leaving = env.tree.addDirectory(root, "Old");
    std::vector<ShareManager::DirectoryPtr> inside;
    for (const auto* release : { "One", "Two", "Three" }) {
        auto directory = env.tree.addDirectory(leaving, release);
        // Three directories named Artwork leave and a fourth stays, so cleaning the index by name
        // alone would also take the one under Kept. The pointers are held so that the directories
        // can still be examined after the removal.
        inside.push_back(env.tree.addDirectory(directory, "Artwork"));
        env.tree.addFile(inside.back(), "s.mkv", 10);
    }
    auto kept = env.tree.addDirectory(env.tree.addDirectory(root, "Kept"), "Artwork");
    // A key of its own makes this file's TTH differ from those of the leaving files, so one index
    // entry must remain after the removal.
    env.tree.addFile(kept, "s.mkv", 5, "kept");
    const auto entriesBefore = env.tree.dirNameIndexSize();

    env.tree.remove(leaving);
    // Seven directories leave: Old, the three releases and the Artwork in each.
    EXPECT_EQ(env.tree.dirNameIndexSize(), entriesBefore - 7);
    // The lookup goes by the directory's name; no root called "any" exists here.
    EXPECT_EQ(env.share().getDirPaths("/any/Artwork/"), (ShareManager::StringList{ "/srv/m/Kept/Artwork/" }));
    EXPECT_TRUE(env.share().getDirPaths("/any/Two/").empty());
    EXPECT_EQ(env.tree.tthIndexSize(), 1u);
    EXPECT_EQ(env.share().getSharedSize(), 5);
    EXPECT_EQ(root->getDirectories().size(), 1u);
    EXPECT_EQ(leaving->getParent(), nullptr);
    EXPECT_TRUE(leaving->getDirectories().empty());
    // Although still held here, the directories inside must have lost their parent links and their
    // files' sizes, so a kept pointer does not lead back into the old tree.
    for (const auto& artwork : inside) {
        EXPECT_EQ(artwork->getParent(), nullptr);
        EXPECT_EQ(artwork->getSize(), 0);
    }
}

TEST(ShareCachePathTest, RootPathBecomesOneFileName) {
    // Has to stay alive through the test, because the expected path is built from the configured
    // cache directory.
    test::TempConfigDirectory config;
    auto root = ShareManager::RootDirectory::create("/home/user/Share/", "Share", { 0 }, false, 0);
    // Separators turn into underscores, including the first and the last, which explains the two
    // underscores after "ShareCache".
    EXPECT_EQ(root->getCacheXmlPath(), Util::getPath(Util::ShareCache) + "ShareCache__home_user_Share_.xml");
}

// The cut of a long path fell inside a character, which left the file name invalid UTF-8.
TEST(ShareCachePathTest, ALongPathIsCutAtAWholeCharacter) {
    test::TempConfigDirectory config;
    // With 150 letters of two bytes each the path comes to 303 bytes, more than the 255 that a
    // file name may take.
    std::string path = "/x";
    for (int i = 0; i < 150; ++i)
        path += "\xc3\xa4";
    auto root = ShareManager::RootDirectory::create(path + "/", "Share", { 0 }, false, 0);
    const auto name = Util::getFileName(root->getCacheXmlPath());
    EXPECT_TRUE(Utf8::isValid(name)) << name;
    // Leaves room for four more bytes after the name within the limit of 255.
    EXPECT_LE(name.size() + 4, 255u);
    // "ShareCache__x" takes 13 bytes, so the two-byte letters start at odd offsets and a cut after
    // an even number of bytes would split one. At least 108 whole letters must follow; substr
    // skips the "/x" already covered by the prefix.
    EXPECT_EQ(name.compare(0, 13 + 2 * 108, "ShareCache__x" + path.substr(2, 2 * 108)), 0);
}

} // namespace
} // namespace vesk
