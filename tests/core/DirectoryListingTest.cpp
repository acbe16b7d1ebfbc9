#include <torvane/DirectoryListing.h>
#include <torvane/Exception.h>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace vesk {
namespace {

using Directory = DirectoryListing::Directory;

TTHValue tthOf(uint8_t seed) {
    uint8_t bytes[TTHValue::BYTES] = {seed};
    return TTHValue(bytes);
}

class DirectoryListingTest : public ::testing::Test {
protected:
    DirectoryListing listing{HintedUser{}, false, "/lists/nick.CID.xml.bz2", false, false};
    Directory* root = listing.getRoot().get();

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
    EXPECT_EQ(rock, listing.findDirectory("/Rock/", *music));
    EXPECT_EQ("/Music/Rock/", rock->getAdcPath());

    for (const std::string path : {"", "/Music", "Music/", "//", "/Music//Rock/", "/Jazz/", "/Music/Rock/Punk/"})
        EXPECT_FALSE(listing.findDirectory(path)) << path;
}

TEST_F(DirectoryListingTest, OverlongPathsAreRefused) {
    std::string path = "/";
    while (path.size() <= DirectoryListing::MAX_PATH_LENGTH)
        path += "a/";
    EXPECT_FALSE(listing.findDirectory(path));
    EXPECT_THROW(listing.createBaseDirectory(path, 0), Exception);
    EXPECT_TRUE(root->getDirectories().empty());

    // One within the limit is built, missing levels as incomplete.
    auto* base = listing.createBaseDirectory("/a/b/", 5);
    EXPECT_EQ("/a/b/", base->getAdcPath());
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_CHILDREN, base->getType());
    EXPECT_EQ(5, base->getUpdateDate());
}

TEST_F(DirectoryListingTest, SiblingsDifferingInLetterCaseAreRefused) {
    auto foo = add(root, "foo", Directory::TYPE_COMPLETE);
    add(foo.get(), "foo");
    try {
        add(foo.get(), "Foo");
        FAIL() << "no exception";
    } catch (const AbortException& e) {
        EXPECT_STREQ("The directory /foo/Foo/ contains items with duplicate names (Foo, foo)", e.what());
    }
    EXPECT_EQ(1u, foo->getDirectories().size());
}

TEST_F(DirectoryListingTest, SizesAndCountsFollowCompleteness) {
    auto complete = add(root, "Complete");
    complete->addFile("a", 10, tthOf(1));
    auto incomplete = Directory::create(complete.get(), "Incomplete", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                                        DirectoryContentInfo(2, 7), "1000", 0);
    // Its own files do not count while it is incomplete.
    incomplete->addFile("b", 5, tthOf(2));
    EXPECT_EQ(1000, incomplete->getTotalSize(false));
    EXPECT_EQ(1010, complete->getTotalSize(false));
    auto unknown = Directory::create(complete.get(), "Unknown", Directory::TYPE_INCOMPLETE_NO_CHILDREN, 0);
    const auto info = complete->getContentInfo(false);
    // Two children, one file, plus the stated counts of the one that has them.
    EXPECT_EQ(4, info.directories);
    EXPECT_EQ(8, info.files);
    EXPECT_EQ(-1, unknown->getContentInfo(false).files);
    EXPECT_TRUE(root->findIncomplete());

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
    auto first = DirectoryListing::VirtualDirectory::create("/Music/Rock/", root, "results");
    auto second = DirectoryListing::VirtualDirectory::create("/Video/", root, "Results");
    EXPECT_EQ("results (0)", first->getName());
    EXPECT_EQ("Results (1)", second->getName());
    EXPECT_EQ(Directory::TYPE_VIRTUAL, first->getType());
    EXPECT_EQ(first, listing.findDirectory("/Results (0)/"));
    EXPECT_EQ("/Music/Rock/", first->getFullAdcPath());
    EXPECT_EQ(3u, root->getDirectories().size());
}

TEST_F(DirectoryListingTest, TotalsSaturateInsteadOfOverflowing) {
    auto huge = add(root, "Huge");
    huge->addFile("a", std::numeric_limits<int64_t>::max(), tthOf(1));
    huge->addFile("b", std::numeric_limits<int64_t>::max(), tthOf(2));
    Directory::create(huge.get(), "Stated", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                      DirectoryContentInfo(INT_MAX, INT_MAX), "9223372036854775807", 0);
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), huge->getTotalSize(false));
    const auto info = huge->getContentInfo(false);
    EXPECT_EQ(INT_MAX, info.directories);
    EXPECT_EQ(INT_MAX, info.files);
}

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

TEST(DirectoryListingNickTest, NickFromListFileName) {
    const std::string cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";
    EXPECT_EQ("nick", DirectoryListing::getNickFromFileName("/cfg/FileLists/nick." + cid + ".xml.bz2"));
    EXPECT_EQ("nick", DirectoryListing::getNickFromFileName("/cfg/FileLists/nick." + cid + ".XML.BZ2"));
    EXPECT_EQ("nick.with.dots", DirectoryListing::getNickFromFileName("nick.with.dots." + cid + ".xml"));
    EXPECT_EQ("Unknown", DirectoryListing::getNickFromFileName("/cfg/files.xml.bz2"));
    EXPECT_EQ("Unknown", DirectoryListing::getNickFromFileName("ml"));
}

TEST(DirectoryListingProfileTest, OwnListsNameTheirProfile) {
    DirectoryListing own(HintedUser{}, true, "7", false, true);
    EXPECT_EQ(std::optional<int>(7), own.getShareProfile());
    EXPECT_TRUE(own.isDownloaded());
    DirectoryListing other(HintedUser{}, true, "7", false, false);
    EXPECT_FALSE(other.getShareProfile());
}

TEST(DirectoryListingLocationTest, CurrentLocationCarriesItsTotals) {
    DirectoryListing listing(HintedUser{}, false, "", false, false);
    EXPECT_FALSE(listing.isLoaded());
    auto root = listing.getRoot();
    root->setType(Directory::TYPE_COMPLETE);
    root->addFile("a", 3, tthOf(1));
    Directory::create(root.get(), "Sub", Directory::TYPE_INCOMPLETE_NO_CHILDREN, 0, false, {}, "7", 0);
    listing.setCurrentLocation(root);
    const auto location = listing.getCurrentLocation();
    EXPECT_EQ(10, location.totalSize);
    EXPECT_EQ(1, location.files);
    EXPECT_EQ(1, location.directories);
    EXPECT_TRUE(listing.isLoaded());
    root->setLoading(LOAD_CHANGE);
    EXPECT_FALSE(listing.isLoaded());
}

} // namespace
} // namespace vesk
