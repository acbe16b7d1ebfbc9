/*
 * Exercises the bundle queue through its public calls, without any network or files on disk. The
 * fixture builds bundles and files whose hashes come from a counter, puts the files in with
 * addBundleItem, and usually hands the bundle over with addBundle afterwards, because the bundle's
 * status and its search entries depend on the files it already holds. The tests then compare
 * directory infos, byte totals, duplicate codes, search draws and saving with figures worked out
 * by hand or recounted from scratch. Each test gets a fresh fixture, so the counters and the queue
 * start empty every time.
 */
#include <torvane/BundleQueue.h>
#include <torvane/ConnectionManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/Exception.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Puts the four bytes of the seed at the front of a zeroed hash, so different seeds give different
// hashes and the same seed gives the same hash.
TTHValue tthOf(uint32_t seed) {
    uint8_t bytes[TTHValue::BYTES] = {};
    std::memcpy(bytes, &seed, sizeof(seed));
    return TTHValue(bytes);
}

// Member order matters here: the clock and the singleton instances are declared before the queue,
// so they exist when the queue is constructed and are still there when it is destroyed.
class BundleQueueTest : public ::testing::Test {
protected:
    // The body runs after the members are constructed, so init() finds the singleton instances
    // already in place.
    BundleQueueTest() { CoreUtil::init(); }

    // A trailing slash decides the kind of bundle: "/dl/Rel/" is a directory, "/dl/file.iso" a
    // single file. The target must not be empty, since back() is called on it. The counter gives
    // each bundle made here a different number.
    BundlePtr makeBundle(const std::string& target, Priority priority = Priority::NORMAL) {
        return std::make_shared<Bundle>(target, ++added, priority, 0, 0, false, target.back() != '/');
    }

    // Adds an unfinished file to both queue and bundle. One counter supplies the hash seed and the
    // token, so neither repeats within a test; tests that build files by hand use 99 and up to
    // stay clear of it. The file is also kept in made, so TearDown reaches it even after the queue
    // has dropped it.
    QueueItemPtr addFile(const BundlePtr& bundle, const std::string& target, int64_t size = 100) {
        const uint32_t token = ++files;
        auto file = std::make_shared<QueueItem>(target, size, Priority::NORMAL, 0, 0, tthOf(token), std::string(),
                                                token);
        queue.addBundleItem(file, bundle);
        made.push_back(file);
        return file;
    }

    // Files and bundles point at each other; the queue manager breaks that when files leave.
    void TearDown() override {
        for (const auto& file : made)
            file->setBundle(nullptr);
    }

    // Changes only the status of the file. Moving it between the queued and finished counts is up
    // to the caller, through removeBundleItem or addBundleItem.
    static void finish(const QueueItemPtr& file) { file->setStatus(QueueItem::STATUS_COMPLETED); }

    test::TestTimerClock clock;
    test::ScopedInstances<SettingsManager, LogManager, ConnectionManager> instances;
    BundleQueue queue;
    int64_t added = 0;
    uint32_t files = 0;
    QueueItemList made;
};

TEST_F(BundleQueueTest, DirectoriesCountTheirFilesUpToTheBundle) {
    auto bundle = makeBundle("/dl/Rel/");
    auto file = addFile(bundle, "/dl/Rel/CD1/a.rar", 300);
    queue.addBundle(bundle);
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());

    // The lookup ignores case, but the infos keep the spelling of the target. The root comes
    // first, then CD1, and the one file of 300 bytes counts in both.
    const auto* paths = queue.findBundlePaths("/DL/rel/");
    ASSERT_NE(nullptr, paths);
    ASSERT_EQ(2u, paths->size());
    EXPECT_EQ("/dl/Rel/", paths->at(0)->path);
    EXPECT_EQ("/dl/Rel/CD1/", paths->at(1)->path);
    for (const auto* info : *paths) {
        EXPECT_EQ(1, info->queuedFileCount);
        EXPECT_EQ(300, info->size.get());
    }
    EXPECT_EQ(300, queue.getQueuedBytes());
    EXPECT_EQ(bundle, queue.findBundleByDirectory("/dl/rel/cd1/"));
    // The share path has nothing in common with the target but its last directory name, which is
    // what matches. While the file is queued, an equal size gives 4 and another size 3; once it is
    // finished these become 6 and 5, and 0 means no match.
    EXPECT_EQ(4, queue.getDirectoryDupe("/share/Rel/", 300));
    EXPECT_EQ(3, queue.getDirectoryDupe("/share/Rel/", 299));

    // With true the file goes from the queued to the finished count and stays in the bundle, so
    // the directory infos must survive. The lookup below is dereferenced without a check for that
    // reason.
    queue.removeBundleItem(file, true);
    finish(file);
    for (const auto* info : *queue.findBundlePaths("/dl/Rel/")) {
        EXPECT_EQ(0, info->queuedFileCount);
        EXPECT_EQ(1, info->finishedFileCount);
    }
    EXPECT_EQ(0, queue.getQueuedBytes());
    EXPECT_EQ(6, queue.getDirectoryDupe("/share/Rel/", 300));
    EXPECT_EQ(5, queue.getDirectoryDupe("/share/Rel/", 1));
    EXPECT_EQ(0, queue.getDirectoryDupe("/share/Other/", 300));

    // With false the file leaves altogether. It was the last one in both directories, so their
    // infos go too and the lookup returns null.
    queue.removeBundleItem(file, false);
    EXPECT_EQ(nullptr, queue.findBundlePaths("/dl/Rel/"));
    EXPECT_EQ(0, queue.getDirectoryDupe("/share/Rel/", 300));
}

// A bundle may be a directory named as the parts of a release are ("Season 01", "CD1", "Sample"):
// its directories are found by their own path all the same.
TEST_F(BundleQueueTest, DirectoriesOfABundleNamedAsAReleasePartAreFound) {
    auto season = makeBundle("/dl/Season 01/");
    addFile(season, "/dl/Season 01/e01.mkv");
    addFile(season, "/dl/Season 01/Subs/e01.srt");
    queue.addBundle(season);
    auto cd = makeBundle("/dl/Album/CD1/");
    addFile(cd, "/dl/Album/CD1/01.flac");
    queue.addBundle(cd);

    EXPECT_EQ(season, queue.findBundleByDirectory("/dl/Season 01/"));
    EXPECT_EQ(season, queue.findBundleByDirectory("/dl/season 01/subs/"));
    EXPECT_EQ(cd, queue.findBundleByDirectory("/dl/Album/CD1/"));
    // The parent of a bundle belongs to no bundle, even though one lies inside it.
    EXPECT_EQ(nullptr, queue.findBundleByDirectory("/dl/Album/"));
    EXPECT_EQ(nullptr, queue.findBundleByDirectory("/dl/Season 02/"));
}

// Adding runs of files of one directory reuses the infos of the last add; whatever comes between
// (another directory or bundle, a finish, a removal that takes an info out) the counts must be
// those of counting the files anew.
TEST_F(BundleQueueTest, DirectoryCountsStayThoseOfItsFilesThroughAddsAndRemovals) {
    auto first = makeBundle("/dl/A/");
    auto second = makeBundle("/dl/B/");
    std::vector<std::pair<QueueItemPtr, BundlePtr>> queued;
    // Keeps a list of what should be in the queue beside the queue itself, so that the expected
    // counts never come from the code under test.
    const auto add = [&](const BundlePtr& bundle, const std::string& target) {
        queued.emplace_back(addFile(bundle, target, 10), bundle);
    };
    // Indexes refer to the current list, so they shift down after each removal.
    const auto remove = [&](size_t index) {
        queue.removeBundleItem(queued[index].first, false);
        queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // Recounts every listed file in its own directory and each parent up to the bundle's target,
    // then compares the maps whole, so a leftover info fails as surely as a missing one. A bundle
    // without infos gives a null lookup and an empty map.
    const auto expectRecounted = [&](const char* step) {
        for (const auto& bundle : {first, second}) {
            const auto* paths = queue.findBundlePaths(bundle->getTarget());
            std::map<std::string, std::pair<int, int64_t>> expected;
            for (const auto& [file, owner] : queued) {
                if (owner != bundle)
                    continue;
                // The length test ends the climb at the target, as all files lie below it. For
                // /dl/A/x/1 with target /dl/A/ (6 characters) it visits /dl/A/x/ (8) and /dl/A/
                // (6) and stops at /dl/ (4).
                for (std::string dir = Util::getFilePath(file->getTarget()); dir.size() >= bundle->getTarget().size();
                     dir = Util::getParentDir(dir)) {
                    ++expected[dir].first;
                    expected[dir].second += file->getSize();
                }
            }
            std::map<std::string, std::pair<int, int64_t>> counted;
            if (paths)
                for (const auto* info : *paths)
                    counted[info->path] = {info->queuedFileCount, info->size.get()};
            EXPECT_EQ(expected, counted) << step << ", bundle " << bundle->getTarget();
        }
    };

    for (const char* name : {"x/1", "x/2", "y/1", "x/3"})
        add(first, std::string("/dl/A/") + name);
    add(second, "/dl/B/x/1");
    // Back to the first bundle after a file of the second, whose directory is also called x.
    // Expected now: 5 files and 50 bytes in /dl/A/, 4 in its x/, 1 in its y/, and 1 in each
    // directory of /dl/B/.
    add(first, "/dl/A/x/4");
    expectRecounted("adds across directories and bundles");

    remove(2); // the only file of /dl/A/y/: its info goes
    add(first, "/dl/A/x/5");
    add(first, "/dl/A/y/2");
    add(first, "/dl/A/y/3");
    expectRecounted("adds after an info was taken out");

    // Runs backwards because remove erases from the list, which would shift entries not yet
    // visited. The bundle check spares /dl/B/x/1, which also contains "/x/".
    for (size_t i = queued.size(); i-- > 0;)
        if (queued[i].second == first && queued[i].first->getTarget().find("/x/") != std::string::npos)
            remove(i);
    // The info of /dl/A/x/ went with its last file, so this add needs a new one. Afterwards x/ and
    // y/ hold 2 files each and /dl/A/ holds 4.
    add(first, "/dl/A/x/6");
    add(first, "/dl/A/x/7");
    expectRecounted("a directory emptied and filled again");
}

TEST_F(BundleQueueTest, SubDirectoriesMatchOnlyWhenTheBundleHasThem) {
    auto withDisc = makeBundle("/dl/Rel/");
    addFile(withDisc, "/dl/Rel/CD1/a.rar");
    auto withoutDisc = makeBundle("/other/Rel/");
    addFile(withoutDisc, "/other/Rel/a.rar");
    queue.addBundle(withDisc);
    queue.addBundle(withoutDisc);

    // Both bundles are named Rel, but only the first has a CD1, so the longer path gives one
    // result and the plain name gives two.
    EXPECT_EQ((std::vector<std::string>{"/dl/Rel/CD1/"}), queue.getLocalPaths("/share/Rel/CD1/"));
    EXPECT_EQ(2u, queue.getLocalPaths("/share/Rel/").size());
}

TEST_F(BundleQueueTest, MergeAndSubBundles) {
    auto directory = makeBundle("/dl/Rel/");
    addFile(directory, "/dl/Rel/a");
    auto single = makeBundle("/dl/file.iso");
    addFile(single, "/dl/file.iso");
    auto inner = makeBundle("/dl/Rel/Sub/");
    for (const auto& bundle : {directory, single})
        queue.addBundle(bundle);

    // The inner bundle has been made but not queued yet, so the path falls to the directory around
    // it.
    EXPECT_EQ(directory, queue.findMergeBundle("/dl/Rel/Sub/x"));
    EXPECT_EQ(single, queue.findMergeBundle("/DL/FILE.iso"));
    // "/dl/Rel" is a prefix of this path as text, but the match has to end at a directory
    // boundary.
    EXPECT_EQ(nullptr, queue.findMergeBundle("/dl/Relx/a"));

    addFile(inner, "/dl/Rel/Sub/b");
    queue.addBundle(inner);
    std::vector<BundlePtr> subs;
    // Returns bundles below the directory, not the one whose target is the directory itself.
    queue.findSubBundles("/dl/Rel/", subs);
    EXPECT_EQ((std::vector<BundlePtr>{inner}), subs);
    EXPECT_EQ(3u, queue.getFileCount());

    queue.removeBundle(inner);
    EXPECT_EQ(nullptr, queue.findBundle(inner->getToken()));
    EXPECT_EQ(nullptr, queue.findBundleByTarget("/dl/Rel/Sub/"));
}

TEST_F(BundleQueueTest, CompletedBundleEntersAsCompleted) {
    auto bundle = makeBundle("/dl/Done/");
    // Built by hand because the status must be completed before the file enters the bundle;
    // addFile would put it in as unfinished.
    auto file = std::make_shared<QueueItem>("/dl/Done/a", 10, Priority::NORMAL, 0, 0, tthOf(99), std::string(), 99);
    finish(file);
    queue.addBundleItem(file, bundle);
    made.push_back(file);
    queue.addBundle(bundle);
    EXPECT_EQ(Bundle::STATUS_COMPLETED, bundle->getStatus());
}

TEST_F(BundleQueueTest, SearchTimesFollowTheNumberOfSearchableBundles) {
    SettingsManager::getInstance()->setInt(SettingsManager::SearchTime, 15);
    const uint64_t tick = TimerManager::getTick();
    std::vector<BundlePtr> bundles;
    for (int i = 0; i < 4; ++i) {
        bundles.push_back(makeBundle("/dl/B" + std::to_string(i) + "/"));
        addFile(bundles.back(), bundles.back()->getTarget() + "f");
        queue.addBundle(bundles.back());
    }
    // The same tick is passed each time, so the result depends only on the bundle count. Four
    // bundles wait 15 minutes, two wait 30, and none gives 0, meaning no search is planned.
    queue.recalculateSearchTimes(false, true, tick);
    EXPECT_EQ(tick + 15 * 60000, queue.getNextSearch());

    queue.removeSearchPrio(bundles[0]);
    queue.removeSearchPrio(bundles[1]);
    queue.recalculateSearchTimes(false, true, tick);
    EXPECT_EQ(tick + 30 * 60000, queue.getNextSearch());

    queue.removeSearchPrio(bundles[2]);
    queue.removeSearchPrio(bundles[3]);
    queue.recalculateSearchTimes(false, true, tick);
    EXPECT_EQ(0u, queue.getNextSearch());
    EXPECT_EQ(nullptr, queue.findSearchItem());
}

TEST_F(BundleQueueTest, ABundleIsInItsSearchListOnceHoweverOftenItIsAdded) {
    auto bundle = makeBundle("/dl/Rel/");
    addFile(bundle, "/dl/Rel/f");
    queue.addBundle(bundle);
    // As a bundle reopened while it still downloads is.
    queue.addSearchQueue(bundle);
    EXPECT_EQ(bundle, queue.findSearchItem());

    // One removal has to be enough: with a second entry in the list the bundle would still be
    // drawn here.
    queue.removeSearchPrio(bundle);
    EXPECT_EQ(nullptr, queue.findSearchItem());
    queue.recalculateSearchTimes(false, true, TimerManager::getTick());
    EXPECT_EQ(0u, queue.getNextSearch());
}

TEST_F(BundleQueueTest, SearchDrawWeighsPriorities) {
    auto low1 = makeBundle("/dl/L1/", Priority::LOW);
    auto low2 = makeBundle("/dl/L2/", Priority::LOW);
    auto highest = makeBundle("/dl/H/", Priority::HIGHEST);
    auto paused = makeBundle("/dl/P/", Priority::PAUSED);
    for (const auto& bundle : {low1, low2, highest, paused}) {
        addFile(bundle, bundle->getTarget() + "f");
        queue.addBundle(bundle);
    }

    int lowPicks = 0;
    const int rounds = 9000;
    for (int i = 0; i < rounds; ++i) {
        auto picked = queue.findSearchItem();
        ASSERT_TRUE(picked == low1 || picked == low2 || picked == highest);
        lowPicks += picked != highest;
    }
    // Expects shares as if each low bundle weighed 2 and the highest 5, so 4 of 9, or about 4000
    // picks. An even draw over the three would give 0.67 and an even choice between the two
    // priorities 0.5, both outside the tolerance, while chance alone strays by only about 0.005.
    EXPECT_NEAR(4.0 / 9.0, static_cast<double>(lowPicks) / rounds, 0.03);
}

// A bundle file may carry any date up to the largest number; such a bundle is recent, and the
// rotation of the recent searches checks that again.
TEST_F(BundleQueueTest, FarFutureDateKeepsABundleRecentThroughTheRecentSearches) {
    // Built directly, since makeBundle would pass its small counter as the date. Adding any
    // positive span to this date would overflow.
    auto bundle = std::make_shared<Bundle>("/dl/Future/", 1, Priority::NORMAL, std::numeric_limits<int64_t>::max(), 0,
                                           false, false);
    addFile(bundle, "/dl/Future/f");
    ASSERT_TRUE(bundle->isRecent());
    queue.addBundle(bundle);
    EXPECT_EQ(bundle, queue.findRecentSearchItem());
    EXPECT_TRUE(bundle->checkRecent());
    // The second draw shows that neither the first one nor the check took the bundle out of the
    // recent searches.
    EXPECT_EQ(bundle, queue.findRecentSearchItem());
}

TEST_F(BundleQueueTest, SearchItemsOnePerDirectoryWithoutRepeatedTTHs) {
    auto bundle = makeBundle("/dl/Big/");
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 2; ++f)
            addFile(bundle, "/dl/Big/D" + std::to_string(d) + "/f" + std::to_string(f));
    queue.addBundle(bundle);
    // 24 files with different hashes give at least one and at most five items, and the set shows
    // that no hash is picked twice.
    const auto items = queue.getSearchItems(bundle);
    EXPECT_GE(items.size(), 1u);
    EXPECT_LE(items.size(), 5u);
    std::set<std::string> tths;
    for (const auto& item : items)
        tths.insert(item->getTTH().toBase32());
    EXPECT_EQ(items.size(), tths.size());

    auto single = makeBundle("/dl/One/");
    auto only = addFile(single, "/dl/One/x");
    queue.addBundle(single);
    EXPECT_EQ(QueueItemList{only}, queue.getSearchItems(single));
}

TEST_F(BundleQueueTest, SaveWritesDirtyBundlesAndLogsFailures) {
    auto clean = makeBundle("/dl/Clean/");
    auto dirty = makeBundle("/dl/Dirty/");
    auto failing = makeBundle("/dl/Failing/");
    for (const auto& bundle : {clean, dirty, failing}) {
        addFile(bundle, bundle->getTarget() + "f");
        queue.addBundle(bundle);
        // Cleared after queuing, so that only the flags set below decide what is saved.
        bundle->clearDirty();
    }
    dirty->setDirty();
    failing->setDirty();

    test::LogRecorder log;
    LogManager::getInstance()->addListener(&log);
    std::set<BundlePtr> written;
    // Throws before clearDirty for one bundle, which therefore stays dirty and is tried again at
    // the next save.
    auto write = [&](const BundlePtr& bundle) {
        if (bundle == failing)
            throw FileException("disk full");
        written.insert(bundle);
        bundle->clearDirty();
    };
    queue.saveQueue(false, write);
    EXPECT_EQ((std::set<BundlePtr>{dirty}), written);
    EXPECT_TRUE(failing->getDirty());
    // The recorder is a local object, so it is detached before the ASSERT below, which could leave
    // the test early. The forced save later fails for the same bundle again, but is no longer
    // recorded.
    LogManager::getInstance()->removeListener(&log);
    const auto messages = log.received();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Failed to save the file Failing: disk full", messages[0]->getText());
    EXPECT_EQ(LogMessage::SEV_ERROR, messages[0]->getSeverity());

    written.clear();
    // With true, clean bundles are written as well; the failing one throws again and stays out of
    // the set.
    queue.saveQueue(true, write);
    EXPECT_EQ((std::set<BundlePtr>{clean, dirty}), written);
}

// Sizes come from peers and may be anything: the totals of files near the largest size must not
// overflow, read as the largest, and come back exact once a file leaves.
TEST_F(BundleQueueTest, TotalsOfHugeFilesSaturateAndComeBackExact) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    auto bundle = makeBundle("/dl/Huge/");
    auto queued = addFile(bundle, "/dl/Huge/a.bin", most);
    auto other = addFile(bundle, "/dl/Huge/b.bin", most - 1);
    auto doneFirst = std::make_shared<QueueItem>("/dl/Huge/c.bin", most, Priority::NORMAL, 0, 0, tthOf(100),
                                                 std::string(), 100);
    auto doneSecond = std::make_shared<QueueItem>("/dl/Huge/d.bin", most, Priority::NORMAL, 0, 0, tthOf(101),
                                                  std::string(), 101);
    for (const auto& file : {doneFirst, doneSecond}) {
        // The segment covers the whole file and is added before the file enters the bundle, so the
        // finished bytes are there to be counted.
        file->addFinishedSegment(Segment(0, most));
        finish(file);
        queue.addBundleItem(file, bundle);
        made.push_back(file);
    }
    queue.addBundle(bundle);
    const HintedUser user(UserPtr(new User(CID::generate())), "adc://hub:1");
    bundle->addUserFile(queued, user, false);
    bundle->addUserFile(other, user, false);

    // The true sums are far beyond the type: four files make 4 * most - 1, the two finished ones 2
    // * most, and the two queued ones 2 * most - 1. Each reads as most.
    EXPECT_EQ(most, bundle->getSize());
    EXPECT_EQ(most, bundle->getFinishedSegments());
    EXPECT_EQ(most, queue.getQueuedBytes());
    EXPECT_EQ(most, queue.findBundlePaths("/dl/Huge/")->front()->size.get());
    EXPECT_EQ(most, bundle->getSources().front().size.get());
    bundle->setCurrentDownloaded(1000);
    EXPECT_EQ(most, bundle->getDownloadedBytes());
    // Both sides are capped at the same value, so the difference is 0 and not negative.
    EXPECT_EQ(0, bundle->getSize() - bundle->getDownloadedBytes());
    {
        test::TestDownload running(user, "T1");
        running->setStart(1);
        test::setProgress(*running, clock, 6000, 1536);
        bundle->addDownload(running.get());
        Bundle::UbnList updates;
        EXPECT_TRUE(bundle->sendUBN(updates));
        EXPECT_EQ(most, bundle->getActual());
        EXPECT_EQ(0, bundle->getSecondsLeft());
        // Taken out before the download is destroyed at the end of this block, as the bundle was
        // given only a pointer to it.
        bundle->removeDownload(running.get());
    }

    bundle->removeUserFile(queued, user.user, 0);
    // Shows that the cap applies to reading alone. Queued bytes were 2 * most - 1, and less most
    // that leaves most - 1; subtracting from a capped total would give 0.
    queue.removeBundleItem(queued, false);
    queue.removeBundleItem(doneFirst, false);
    EXPECT_EQ(most - 1, queue.getQueuedBytes());
    EXPECT_EQ(most - 1, bundle->getSources().front().size.get());
    EXPECT_EQ(most, bundle->getFinishedSegments());
    // The directory still holds most - 1 queued and most finished, so it stays capped until the
    // second finished file leaves.
    EXPECT_EQ(most, queue.findBundlePaths("/dl/Huge/")->front()->size.get());
    EXPECT_EQ(4, queue.getDirectoryDupe("/share/Huge/", most));

    queue.removeBundleItem(doneSecond, false);
    EXPECT_EQ(most - 1, bundle->getSize());
    EXPECT_EQ(0, bundle->getFinishedSegments());
    EXPECT_EQ(most - 1, queue.findBundlePaths("/dl/Huge/")->front()->size.get());
    EXPECT_EQ(4, queue.getDirectoryDupe("/share/Huge/", most - 1));
}

} // namespace
} // namespace vesk
