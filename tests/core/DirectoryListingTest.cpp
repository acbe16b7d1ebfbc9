/*
 * Checks the tree of DirectoryListing directly, without tasks, files or events: finding
 * directories and files, totals, duplicate marks, virtual directories, and how long file handles
 * stay valid. The fixture holds one unloaded full listing, and tests build directories under its
 * root through add() or Directory::create. Totals depend on the directory type, because an
 * incomplete directory answers with the numbers stated for it while a complete one adds up its
 * content. The last tests construct listings of their own, since they look at what the constructor
 * arguments decide.
 */
#include <torvane/DirectoryListing.h>
#include <torvane/Exception.h>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Directory = DirectoryListing::Directory;

// Only the first byte is set. Different seeds give different hashes, and the numbers up to 199
// used below fit into the byte.
TTHValue tthOf(uint8_t seed) {
    uint8_t bytes[TTHValue::BYTES] = {seed};
    return TTHValue(bytes);
}

// The listing is declared before root because the initializer of root reads from it. The raw
// pointer is good for as long as the listing keeps that root.
class DirectoryListingTest : public ::testing::Test {
protected:
    DirectoryListing listing{HintedUser{}, false, "/lists/nick.CID.xml.bz2", false, false};
    Directory* root = listing.getRoot().get();

    // create() also attaches the new directory to its parent, so the result may be ignored; it
    // throws if the name is taken there.
    Directory::Ptr add(Directory* parent, const std::string& name, Directory::Type type = Directory::TYPE_COMPLETE) {
        return Directory::create(parent, name, type, 0);
    }
};

TEST_F(DirectoryListingTest, FindsDirectoriesIgnoringLetterCase) {
    auto music = add(root, "Music");
    auto rock = add(music.get(), "Rock");
    EXPECT_EQ(listing.getRoot(), listing.findDirectory("/"));
    // "/" is the root whatever the start.
    EXPECT_EQ(listing.getRoot(), listing.findDirectory("/", *rock));
    EXPECT_EQ(rock, listing.findDirectory("/music/ROCK/"));
    // The path is taken from the given start, although it begins with a slash like an absolute
    // one.
    EXPECT_EQ(rock, listing.findDirectory("/Rock/", *music));
    // The path is put together from the names as stored, not as they were typed in the search.
    EXPECT_EQ("/Music/Rock/", rock->getAdcPath());

    // A path must begin and end with a slash and have no empty level; "/Music" and "/Music//Rock/"
    // miss although the directories exist. The last two are well formed but name nothing.
    for (const std::string path : {"", "/Music", "Music/", "//", "/Music//Rock/", "/Jazz/", "/Music/Rock/Punk/"})
        EXPECT_FALSE(listing.findDirectory(path)) << path;
}

TEST_F(DirectoryListingTest, OverlongPathsAreRefused) {
    std::string path = "/";
    // Two characters are added at a time, so the loop ends just past the limit and not far beyond
    // it.
    while (path.size() <= DirectoryListing::MAX_PATH_LENGTH)
        path += "a/";
    EXPECT_FALSE(listing.findDirectory(path));
    EXPECT_THROW(listing.createBaseDirectory(path, 0), Exception);
    // The length is checked before anything is created, so no first levels are left behind by the
    // refused path.
    EXPECT_TRUE(root->getDirectories().empty());

    // One within the limit is built, missing levels as incomplete.
    auto* base = listing.createBaseDirectory("/a/b/", 5);
    EXPECT_EQ("/a/b/", base->getAdcPath());
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_CHILDREN, base->getType());
    EXPECT_EQ(5, base->getUpdateDate());
}

TEST_F(DirectoryListingTest, SiblingsDifferingInLetterCaseAreRefused) {
    auto foo = add(root, "foo", Directory::TYPE_COMPLETE);
    // The same name one level further down is no conflict; only siblings are compared.
    add(foo.get(), "foo");
    try {
        add(foo.get(), "Foo");
        FAIL() << "no exception";
    } catch (const AbortException& e) {
        // The message gives the path of the refused directory and then both names, the new one
        // first.
        EXPECT_STREQ("The directory /foo/Foo/ contains items with duplicate names (Foo, foo)", e.what());
    }
    // The refused directory was not attached, so the parent still has its one child.
    EXPECT_EQ(1u, foo->getDirectories().size());
}

TEST_F(DirectoryListingTest, SizesAndCountsFollowCompleteness) {
    auto complete = add(root, "Complete");
    complete->addFile("a", 10, tthOf(1));
    // States 2 directories, 7 files and a size of 1000 for content that is not loaded.
    auto incomplete = Directory::create(complete.get(), "Incomplete", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                                        DirectoryContentInfo(2, 7), "1000", 0);
    // Its own files do not count while it is incomplete.
    incomplete->addFile("b", 5, tthOf(2));
    EXPECT_EQ(1000, incomplete->getTotalSize(false));
    // Its own file of 10 plus the 1000 stated for the child.
    EXPECT_EQ(1010, complete->getTotalSize(false));
    auto unknown = Directory::create(complete.get(), "Unknown", Directory::TYPE_INCOMPLETE_NO_CHILDREN, 0);
    const auto info = complete->getContentInfo(false);
    // Two children, one file, plus the stated counts of the one that has them.
    EXPECT_EQ(4, info.directories);
    EXPECT_EQ(8, info.files);
    // -1 stands for "not known". It must not enter the sums of the parent, which would come out
    // one too low.
    EXPECT_EQ(-1, unknown->getContentInfo(false).files);
    EXPECT_TRUE(root->findIncomplete());

    // The flag of the two getters decides whether virtual directories count. With it the file of 1
    // makes 1011 and the directory itself makes 5; without it the sums stay at 1010 and 4.
    auto virtualDirectory = add(complete.get(), "Results");
    virtualDirectory->setType(Directory::TYPE_VIRTUAL);
    virtualDirectory->addFile("c", 1, tthOf(3));
    EXPECT_EQ(1010, complete->getTotalSize(false));
    EXPECT_EQ(1011, complete->getTotalSize(true));
    EXPECT_EQ(4, complete->getContentInfo(false).directories);
    EXPECT_EQ(5, complete->getContentInfo(true).directories);
}

TEST_F(DirectoryListingTest, VirtualDirectoriesTakeTheFirstFreeName) {
    add(root, "Results");
    // "results" collides with the existing "Results", as case is ignored, and becomes "results
    // (0)". The second request finds both "Results" and "Results (0)" taken and gets (1). The
    // spelling asked for is kept.
    auto first = DirectoryListing::VirtualDirectory::create("/Music/Rock/", root, "results");
    auto second = DirectoryListing::VirtualDirectory::create("/Video/", root, "Results");
    EXPECT_EQ("results (0)", first->getName());
    EXPECT_EQ("Results (1)", second->getName());
    EXPECT_EQ(Directory::TYPE_VIRTUAL, first->getType());
    EXPECT_EQ(first, listing.findDirectory("/Results (0)/"));
    // The path of the directory it was created for, not its own place under the root.
    EXPECT_EQ("/Music/Rock/", first->getFullAdcPath());
    EXPECT_EQ(3u, root->getDirectories().size());
}

TEST_F(DirectoryListingTest, TotalsSaturateInsteadOfOverflowing) {
    auto huge = add(root, "Huge");
    // Two sizes that cannot be added in 64 bits. The sum has to stop at the maximum, since signed
    // overflow is undefined and could turn the total negative.
    huge->addFile("a", std::numeric_limits<int64_t>::max(), tthOf(1));
    huge->addFile("b", std::numeric_limits<int64_t>::max(), tthOf(2));
    Directory::create(huge.get(), "Stated", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                      DirectoryContentInfo(INT_MAX, INT_MAX), "9223372036854775807", 0);
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), huge->getTotalSize(false));
    const auto info = huge->getContentInfo(false);
    // One child plus INT_MAX stated directories, and two files plus INT_MAX stated files: both
    // counts stop at INT_MAX too.
    EXPECT_EQ(INT_MAX, info.directories);
    EXPECT_EQ(INT_MAX, info.files);
}

// Children are taken before files, each in the order listed, and the order is part of the case.
struct DupeCase {
    const char* name;
    std::vector<DupeType> children;
    std::vector<std::pair<int64_t, DupeType>> files;
    DupeType expected;
};

class DirectoryDupeTest : public DirectoryListingTest, public ::testing::WithParamInterface<DupeCase> {};

TEST_P(DirectoryDupeTest, AggregatesTheContent) {
    const auto& param = GetParam();
    auto directory = add(root, "Dir");
    // Counts on across children and files, so the names in the directory are unique.
    int n = 0;
    for (auto dupe : param.children) {
        auto child = add(directory.get(), "child" + std::to_string(n++));
        // A child without content keeps the mark it was given.
        child->setDupe(dupe);
    }
    for (const auto& [size, dupe] : param.files)
        directory->addFile("f" + std::to_string(n++), size, tthOf(1)).setDupe(dupe);
    EXPECT_EQ(param.expected, directory->checkDupes());
}

// The mark is folded step by step, so the order matters. Shared then queued gives
// DUPE_SHARE_PARTIAL, and a further queued file turns that into DUPE_SHARE_QUEUE. Queued then
// shared gives DUPE_QUEUE_PARTIAL. A plain child in first place makes a later shared one partial,
// while a plain child after a shared one changes nothing. Files of size 0 are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryDupeTest,
    ::testing::Values(
        DupeCase{"AllShared", {}, {{1, DUPE_SHARE_FULL}, {1, DUPE_SHARE_FULL}}, DUPE_SHARE_FULL},
        DupeCase{"SharedWithPlainChild", {DUPE_NONE}, {{1, DUPE_SHARE_FULL}, {1, DUPE_SHARE_FULL}}, DUPE_SHARE_PARTIAL},
        DupeCase{"SharedQueued", {}, {{1, DUPE_SHARE_FULL}, {1, DUPE_QUEUE_FULL}}, DUPE_SHARE_PARTIAL},
        DupeCase{"SharedQueuedQueued", {}, {{1, DUPE_SHARE_FULL}, {1, DUPE_QUEUE_FULL}, {1, DUPE_QUEUE_FULL}},
                 DUPE_SHARE_QUEUE},
        DupeCase{"QueuedShared", {}, {{1, DUPE_QUEUE_FULL}, {1, DUPE_SHARE_FULL}}, DUPE_QUEUE_PARTIAL},
        DupeCase{"FinishedCountsAsQueued", {}, {{1, DUPE_FINISHED_FULL}}, DUPE_QUEUE_FULL},
        DupeCase{"ShareFullChildThenPlainChild", {DUPE_SHARE_FULL, DUPE_NONE}, {{1, DUPE_SHARE_FULL}},
                 DUPE_SHARE_FULL},
        DupeCase{"PlainChildThenShared", {DUPE_NONE, DUPE_SHARE_FULL}, {}, DUPE_SHARE_PARTIAL},
        DupeCase{"QueueChildThenShareChild", {DUPE_QUEUE_FULL, DUPE_SHARE_FULL}, {}, DUPE_SHARE_QUEUE},
        DupeCase{"ShareFullThenSharePartial", {DUPE_SHARE_FULL, DUPE_SHARE_PARTIAL}, {}, DUPE_SHARE_PARTIAL},
        DupeCase{"EmptyFilesChangeNothing", {}, {{0, DUPE_QUEUE_FULL}, {1, DUPE_SHARE_FULL}, {0, DUPE_NONE}},
                 DUPE_SHARE_FULL},
        DupeCase{"NoDupes", {DUPE_NONE}, {{1, DUPE_NONE}}, DUPE_NONE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectoryListingTest, FindsFilesByExpressionOwnFilesFirst) {
    root->setType(Directory::TYPE_COMPLETE);
    // The file in Sub is added first and still comes second in the result, because a directory's
    // own files are searched before its children.
    auto sub = add(root, "Sub");
    sub->addFile("track01.flac", 1, tthOf(1));
    root->addFile("cover.jpg", 1, tthOf(2));
    root->addFile("track02.FLAC", 1, tthOf(3));
    std::vector<DirectoryListing::File::Ptr> found;
    root->findFiles(boost::regex("\\.flac$", boost::regex::icase), found);
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("track02.FLAC", found[0]->getName());
    EXPECT_EQ("track01.flac", found[1]->getName());
    found.clear();
    // A match anywhere in the name.
    root->findFiles(boost::regex("ove"), found);
    ASSERT_EQ(1u, found.size());
}

// A file handed out (to a list view, a search's results) keeps its name, size, TTH and parent
// whatever later happens to its directory's files; the directory shows only the change.
TEST_F(DirectoryListingTest, HandedOutFilesOutliveChangesOfTheirDirectory) {
    auto album = add(root, "Album");
    const auto nameOf = [](int i) { return "track " + std::to_string(i) + " & more.flac"; };
    // Number i gives the name, size, hash and date of a file, so a mixed-up entry can be
    // recognized by any of them. trimFiles runs at the end of every fill to include its effect on
    // handles already given out.
    const auto fill = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            album->addFile(nameOf(i), i, tthOf(static_cast<uint8_t>(i)), 1000 + i);
        album->trimFiles();
    };
    // The index into the held files equals their number, which makes the expected values
    // computable at any step.
    const auto expectHeld = [&](const std::vector<DirectoryListing::File::Ptr>& held, const std::string& step) {
        for (size_t i = 0; i < held.size(); ++i) {
            const auto& file = *held[i];
            EXPECT_EQ(nameOf(static_cast<int>(i)), file.getName()) << step;
            EXPECT_EQ(static_cast<int64_t>(i), file.getSize()) << step;
            EXPECT_EQ(tthOf(static_cast<uint8_t>(i)), file.getTTH()) << step;
            EXPECT_EQ(album.get(), file.getParent()) << step;
            EXPECT_EQ("/Album/" + nameOf(static_cast<int>(i)), file.getAdcPath()) << step;
        }
    };
    const auto namesNow = [&] {
        std::vector<std::string> names;
        for (const auto& file : album->getFiles())
            names.emplace_back(file->getName());
        return names;
    };

    fill(0, 4);
    std::vector<DirectoryListing::File::Ptr> held;
    for (const auto& file : album->getFiles())
        held.push_back(file);
    // Set through the handle and read from the directory further down: while the file belongs to
    // the directory, both show the same mark.
    held.front()->setDupe(DUPE_QUEUE_FULL);

    // Enough new files to move the storage many times over.
    fill(4, 200);
    expectHeld(held, "after adding");
    ASSERT_EQ(200u, album->getFiles().size());
    EXPECT_EQ(nameOf(199), album->getFiles().back()->getName());
    EXPECT_EQ(DUPE_QUEUE_FULL, album->getFiles().front()->getDupe());

    // Removes one file that is held and one that is not. The held file 1 must keep its values
    // although the directory no longer lists it.
    album->filterList({tthOf(1), tthOf(150)});
    expectHeld(held, "after filtering");
    const auto filtered = namesNow();
    ASSERT_EQ(198u, filtered.size());
    // Without file 1 the numbers behind it move down by one, so index 1 is file 2. Index 148 is
    // file 149, and as 150 is gone too, index 149 is file 151.
    EXPECT_EQ(nameOf(2), filtered[1]);
    EXPECT_EQ(nameOf(151), filtered[149]);

    album->clearContent();
    expectHeld(held, "after clearing");
    EXPECT_TRUE(album->getFiles().empty());

    // Filled again while nothing holds the old files.
    held.clear();
    fill(0, 3);
    EXPECT_EQ((std::vector<std::string>{nameOf(0), nameOf(1), nameOf(2)}), namesNow());
    album->filterList({tthOf(0)});
    EXPECT_EQ((std::vector<std::string>{nameOf(1), nameOf(2)}), namesNow());
}

TEST(DirectoryListingNickTest, NickFromListFileName) {
    const std::string cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";
    EXPECT_EQ("nick", DirectoryListing::getNickFromFileName("/cfg/FileLists/nick." + cid + ".xml.bz2"));
    // The extension is recognized whatever its case.
    EXPECT_EQ("nick", DirectoryListing::getNickFromFileName("/cfg/FileLists/nick." + cid + ".XML.BZ2"));
    // Only the part directly before the extension is taken as the CID, so dots in the nick
    // survive.
    EXPECT_EQ("nick.with.dots", DirectoryListing::getNickFromFileName("nick.with.dots." + cid + ".xml"));
    EXPECT_EQ("Unknown", DirectoryListing::getNickFromFileName("/cfg/files.xml.bz2"));
    // Shorter than any list extension, so cutting a fixed length off the end would run past the
    // start of the name.
    EXPECT_EQ("Unknown", DirectoryListing::getNickFromFileName("ml"));
}

TEST(DirectoryListingProfileTest, OwnListsNameTheirProfile) {
    // With the own flag set, "7" is read as a profile number. The same name without the flag below
    // has no profile.
    DirectoryListing own(HintedUser{}, true, "7", false, true);
    EXPECT_EQ(std::optional<int>(7), own.getShareProfile());
    EXPECT_TRUE(own.isDownloaded());
    DirectoryListing other(HintedUser{}, true, "7", false, false);
    EXPECT_FALSE(other.getShareProfile());
}

TEST(DirectoryListingLocationTest, CurrentLocationCarriesItsTotals) {
    DirectoryListing listing(HintedUser{}, false, "", false, false);
    // Nothing was loaded and no location is set yet.
    EXPECT_FALSE(listing.isLoaded());
    auto root = listing.getRoot();
    root->setType(Directory::TYPE_COMPLETE);
    root->addFile("a", 3, tthOf(1));
    Directory::create(root.get(), "Sub", Directory::TYPE_INCOMPLETE_NO_CHILDREN, 0, false, {}, "7", 0);
    listing.setCurrentLocation(root);
    const auto location = listing.getCurrentLocation();
    // 3 for the file plus the 7 stated for Sub, which is not loaded.
    EXPECT_EQ(10, location.totalSize);
    EXPECT_EQ(1, location.files);
    EXPECT_EQ(1, location.directories);
    EXPECT_TRUE(listing.isLoaded());
    // The location is still set, but a directory being loaded takes the listing back to not
    // loaded.
    root->setLoading(LOAD_CHANGE);
    EXPECT_FALSE(listing.isLoaded());
}

} // namespace
} // namespace vesk
