/*
 * Checks how a GroupedSearchResult merges search results from several users and turns them into
 * downloads. Each test builds a group from one base result, adds further sources with
 * addChildResult(), and then reads the totals or calls downloadFile() or downloadDirectory().
 * Outcomes are read from the return value and from the QueueManager and DirectoryListingManager
 * singletons, which the calls change. Where a test sets the source limit, it does so and calls
 * setMatchers() before it picks or downloads.
 */
#include <torvane/ClientManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/GroupedSearchResult.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"
#include "support/RemoteResults.h"
#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using test::RemoteResult;

// Holds the environment that the managers and users of each test live in. GoogleTest builds a new
// fixture object for every test, so these members are never shared between two tests.
class GroupedSearchResultTest : public ::testing::Test {
protected:
    // The base becomes the group's first child, so a new group already has one hit. The fixed
    // relevance values let a test predict the total: 0.5 for the match and 0.01 for each hit.
    static GroupedSearchResultPtr group(const RemoteResult& base) {
        return std::make_shared<GroupedSearchResult>(base.make(), SearchResult::RelevanceInfo{0.5, 0.01});
    }

    // Members are built in this order and destroyed in reverse, so the directory listing manager
    // comes after the environment and goes before it.
    test::HubClientEnvironment env;
    test::ScopedInstances<DirectoryListingManager> lists;
};

TEST_F(GroupedSearchResultTest, AggregatesOverOneChildPerUser) {
    // Passing true makes an NMDC user and the default an ADC one, which decides the unit of the
    // connection speed checked at the end.
    const auto user = test::makeRemoteUser(true);
    const auto grouped = group({user, "/a/x.bin", "", {}, 0, 1, 3});
    EXPECT_EQ(grouped->getHits(), 1u);
    EXPECT_EQ(grouped->getSlots(), std::make_pair(size_t{1}, size_t{3}));
    // With no dated source the oldest date stays 0.
    EXPECT_EQ(grouped->getOldestDate(), 0);

    // A second result from a user already in the group is refused, even under another path, and
    // must leave the totals as they were.
    EXPECT_FALSE(grouped->addChildResult(RemoteResult{user, "/a/other.bin"}.make()));
    EXPECT_EQ(grouped->getHits(), 1u);

    RemoteResult counted{test::makeRemoteUser(), "/b/x.bin", "", {}, 1700000000, 2, 4};
    counted.content = DirectoryContentInfo(3, 10);
    ASSERT_TRUE(grouped->addChildResult(counted.make()));
    ASSERT_TRUE(grouped->addChildResult(RemoteResult{test::makeRemoteUser(), "/c/x.bin", "", {}, 1600000000}.make()));
    EXPECT_EQ(grouped->getHits(), 3u);
    // Free and total slots are summed apart: 1 + 2 + 1 free and 3 + 4 + 2 in all. The last source
    // names no slots, so it brings the defaults of 1 free out of 2.
    EXPECT_EQ(grouped->getSlots(), std::make_pair(size_t{4}, size_t{9}));
    // The first source's date of 0 means unknown and must not win as the smallest; the older of
    // the two real dates does.
    EXPECT_EQ(grouped->getOldestDate(), 1600000000);
    // Just one of the three sources carries content information, so the group has to show that
    // one's counts.
    EXPECT_EQ(grouped->getContentInfo().directories, 3);
    EXPECT_EQ(grouped->getContentInfo().files, 10);
    // 0.5 plus three hits at 0.01 each.
    EXPECT_DOUBLE_EQ(grouped->getTotalRelevance(), 0.53);
    // The NMDC user's "100" is Mbit/s, the ADC users' bytes/s.
    EXPECT_DOUBLE_EQ(grouped->getConnectionSpeed(), 100.0 * 1024 * 1024 / 8 + 2 * 100);
}

TEST_F(GroupedSearchResultTest, DownloadsTakeTheBestSources) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxAutoMatchSource, 5);
    SettingsManager::getInstance()->setStr(SettingsManager::SkiplistDownload, "");
    QueueManager::getInstance()->setMatchers();
    const auto grouped = group({nullptr, "/d/x.bin"});
    // Sources 1, 3 and 5 get a free slot, and the base has one by default: four of the eight
    // results, one fewer than the limit of 5.
    for (int i = 0; i < 7; ++i)
        grouped->addChildResult(RemoteResult{test::makeRemoteUser(), "/d/x.bin", "", {}, 0, uint8_t(i % 2)}.make());
    const auto picked = grouped->pickDownloadResults();
    ASSERT_EQ(picked.size(), 5u);
    // The four with a free slot come first.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_GT(picked[i]->getFreeSlots(), 0) << i;

    // A group smaller than the limit is returned whole and unsorted, so the result equals the list
    // of children.
    const auto few = group({});
    few->addChildResult(RemoteResult{}.make());
    EXPECT_EQ(few->pickDownloadResults(), few->getChildren()) << "all, in arrival order";

    const auto outcome = grouped->downloadFile("/tmp/downloads/", "x.bin", Priority::DEFAULT, nullptr);
    ASSERT_TRUE(outcome.bundle);
    const auto downloads = grouped->downloadDirectory("/tmp/downloads/", "d", Priority::DEFAULT, nullptr);
    // A directory download is made for each picked source, not one for the whole group, so the
    // limit of 5 shows here too.
    ASSERT_EQ(downloads.size(), 5u);
    EXPECT_EQ(downloads[0]->getListData().listPath, "/d/") << "the directory holding a file";
    EXPECT_EQ(DirectoryListingManager::getInstance()->getDirectoryDownloads().size(), 5u);
}

// A limit of 0 only turns off matching the queue's files to results; a download asked for
// still takes the best source.
TEST_F(GroupedSearchResultTest, DownloadsTakeTheBestSourceWhenAutomaticMatchingIsOff) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxAutoMatchSource, 0);
    SettingsManager::getInstance()->setStr(SettingsManager::SkiplistDownload, "");
    QueueManager::getInstance()->setMatchers();
    // The base arrives first but has no free slot, so taking sources by arrival would pick the
    // wrong one.
    const auto grouped = group({test::makeRemoteUser(), "/d/x.bin", "", {}, 0, 0});
    const auto best = RemoteResult{test::makeRemoteUser(), "/e/x.bin", "", {}, 0, 1}.make();
    ASSERT_TRUE(grouped->addChildResult(best));
    EXPECT_EQ(grouped->pickDownloadResults(), SearchResultList{best});

    EXPECT_TRUE(grouped->downloadFile("/tmp/downloads/", "x.bin", Priority::DEFAULT, nullptr).bundle);
    const auto downloads = grouped->downloadDirectory("/tmp/downloads/", "e", Priority::DEFAULT, nullptr);
    ASSERT_EQ(downloads.size(), 1u);
    // The path proves which source was used: /e/ belongs to the one with the free slot.
    EXPECT_EQ(downloads[0]->getListData().listPath, "/e/");
}

// A target named by the remote date must not name another directory for each source's date.
TEST_F(GroupedSearchResultTest, AllSourcesOfAFileJoinOneBundle) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxAutoMatchSource, 5);
    SettingsManager::getInstance()->setBool(SettingsManager::FormatDirRemoteTime, true);
    SettingsManager::getInstance()->setStr(SettingsManager::SkiplistDownload, "");
    QueueManager::getInstance()->setMatchers();
    const auto grouped = group({test::makeRemoteUser(), "/d/x.bin", "", {}, 1000000000});
    ASSERT_TRUE(grouped->addChildResult(RemoteResult{test::makeRemoteUser(), "/e/x.bin", "", {}, 1300000000}.make()));
    ASSERT_TRUE(grouped->addChildResult(RemoteResult{test::makeRemoteUser(true), "/f/x.bin"}.make()));

    // The two dates given fall in 2001 and 2011, so expanding %Y for each source would split the
    // file over two directories.
    const auto outcome = grouped->downloadFile("/tmp/downloads/%Y/", "x.bin", Priority::DEFAULT, nullptr);
    ASSERT_TRUE(outcome.bundle);
    EXPECT_EQ(outcome.bundle->getTarget(), "/tmp/downloads/2001/x.bin");
    EXPECT_EQ(QueueManager::getInstance()->getBundles().size(), 1u) << "the file queued once";
    // All three sources must end up in the one bundle, including the one that gives no date.
    EXPECT_EQ(QueueManager::getInstance()->getBundleSources(outcome.bundle).size(), 3u);
}

// The queue takes one size per TTH: the first source's must not decide it when most disagree.
TEST_F(GroupedSearchResultTest, AFileIsQueuedWithTheSizeMostSourcesGive) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxAutoMatchSource, 5);
    SettingsManager::getInstance()->setStr(SettingsManager::SkiplistDownload, "");
    QueueManager::getInstance()->setMatchers();
    RemoteResult liar{test::makeRemoteUser(), "/d/x.bin"};
    // The other two sources keep the default size of 100, so 999 is outvoted two to one although
    // it came first.
    liar.size = 999;
    const auto grouped = group(liar);
    ASSERT_TRUE(grouped->addChildResult(RemoteResult{test::makeRemoteUser(), "/e/x.bin"}.make()));
    ASSERT_TRUE(grouped->addChildResult(RemoteResult{test::makeRemoteUser(true), "/f/x.bin"}.make()));

    const auto outcome = grouped->downloadFile("/tmp/downloads/", "x.bin", Priority::DEFAULT, nullptr);
    ASSERT_TRUE(outcome.bundle);
    EXPECT_EQ(outcome.bundle->getSize(), 100);
    // The source with the outvoted size is left out of the bundle.
    EXPECT_EQ(QueueManager::getInstance()->getBundleSources(outcome.bundle).size(), 2u);
    EXPECT_EQ(grouped->pickDownloadResults().size(), 3u) << "directories of any size still take every source";
}

// The own user is the group's sole source, so no other source can rescue the download and its
// refusal must reach the caller as an Exception.
TEST_F(GroupedSearchResultTest, DownloadsFailWithTheLastRefusal) {
    const auto own = ClientManager::getInstance()->getOwnUser();
    const auto grouped = group({own});
    std::string fileError, directoryError;
    try {
        grouped->downloadFile("/tmp/downloads/", "x.bin", Priority::DEFAULT, nullptr);
        // ADD_FAILURE() records the failure without leaving the test, so the directory half still
        // runs.
        ADD_FAILURE() << "queued from the own user";
    } catch (const Exception& e) {
        fileError = e.getError();
    }
    try {
        grouped->downloadDirectory("/tmp/downloads/", "x", Priority::DEFAULT, nullptr);
        ADD_FAILURE() << "a directory queued from the own user";
    } catch (const Exception& e) {
        directoryError = e.getError();
    }
    EXPECT_FALSE(fileError.empty());
    // Both kinds of download must pass on the same reason for the same source.
    EXPECT_EQ(directoryError, fileError);
    // The refused requests stay readable, failed, until they expire.
    for (const auto& download : DirectoryListingManager::getInstance()->getDirectoryDownloads()) {
        EXPECT_EQ(DirectoryDownload::STATE_FAILED, download->getState());
        EXPECT_EQ(fileError, download->getError());
    }
}

TEST_F(GroupedSearchResultTest, DupesAreLookedUpOnlyWithDupeSearch) {
    SettingsManager::getInstance()->setBool(SettingsManager::DupeSearch, false);
    EXPECT_EQ(group({})->getDupe(), DUPE_NONE);
}


// No file can be queued with a size of zero or less: sources naming one, however many or early,
// must not make the download fail while a source names a size the queue takes.
TEST_F(GroupedSearchResultTest, SizesTheQueueCannotTakeDoNotOutvoteAUsableOne) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxAutoMatchSource, 5);
    SettingsManager::getInstance()->setStr(SettingsManager::SkiplistDownload, "");
    QueueManager::getInstance()->setMatchers();
    int number = 0;
    // Two sources give the bad size and one gives 100, so a plain majority would choose a size
    // that the queue refuses.
    for (const int64_t bad : {int64_t{-1}, int64_t{0}, INT64_MIN}) {
        SCOPED_TRACE(bad);
        // Bundles of earlier rounds stay queued, so each round needs its own TTH and name to avoid
        // joining one of them.
        const auto tth = test::numberedTth(++number);
        const auto name = "x" + std::to_string(number) + ".bin";
        RemoteResult first{test::makeRemoteUser(), "/d/" + name, "", tth};
        first.size = bad;
        RemoteResult second{test::makeRemoteUser(true), "/e/" + name, "", tth};
        second.size = bad;
        const auto grouped = group(first);
        ASSERT_TRUE(grouped->addChildResult(second.make()));
        ASSERT_TRUE(grouped->addChildResult(RemoteResult{test::makeRemoteUser(), "/f/" + name, "", tth}.make()));

        const auto outcome = grouped->downloadFile("/tmp/downloads/", name, Priority::DEFAULT, nullptr);
        ASSERT_TRUE(outcome.bundle);
        EXPECT_EQ(outcome.bundle->getSize(), 100);
        // Just the source that gave 100 is queued; both with the bad size are dropped.
        EXPECT_EQ(QueueManager::getInstance()->getBundleSources(outcome.bundle).size(), 1u);
    }

    // With no usable size in the group there is nothing to fall back on, so the refusal has to
    // come through with a message.
    RemoteResult only{test::makeRemoteUser(), "/d/only.bin", "", test::numberedTth(++number)};
    only.size = -1;
    try {
        group(only)->downloadFile("/tmp/downloads/", "only.bin", Priority::DEFAULT, nullptr);
        ADD_FAILURE() << "queued with a negative size";
    } catch (const Exception& e) {
        EXPECT_FALSE(e.getError().empty()) << "the queue's own refusal";
    }
}

} // namespace
} // namespace vesk
