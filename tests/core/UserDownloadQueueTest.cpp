/*
 * Checks which file a user's download queue hands out next, and that the answer stays right as
 * files, priorities, sources and running downloads change. Highest files are listed apart from
 * those reached through their bundle, and getNext gives a file, an error text and whether there
 * was anything to download. The last tests ask a bundle directly, where files at their segment
 * limit are passed over.
 */
#include <torvane/ConnectionManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/UserDownloadQueue.h>

#include "support/ScopedInstances.h"
#include "support/TestDownload.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

const std::string hub = "adc://hub:1";

class UserDownloadQueueTest : public ::testing::Test {
protected:
    // The rising counter makes a bundle created earlier the older one, which decides between
    // bundles of equal priority.
    BundlePtr makeBundle(const std::string& target, Priority priority = Priority::NORMAL) {
        auto bundle = std::make_shared<Bundle>(target, ++added, priority, 0, 0, false, false);
        bundle->setStatus(Bundle::STATUS_QUEUED);
        return bundle;
    }

    // Without a bundle the file gets a path under /l/ and is attached to nothing, as for a file
    // list. The source is added before the file is queued, because this call names no user and the
    // queue has to find the source in the file.
    QueueItemPtr addFile(const BundlePtr& bundle, const std::string& name, Priority priority = Priority::NORMAL,
                         int64_t size = 1000) {
        auto file = std::make_shared<QueueItem>((bundle ? bundle->getTarget() : "/l/") + name, size, priority, 0, 0,
                                                TTHValue(), std::string(), 1);
        if (bundle) {
            file->setBundle(bundle);
            bundle->attachFile(file);
        }
        file->addSource(HintedUser(user, hub));
        queue.addFile(file);
        made.push_back(file);
        return file;
    }

    // Files and bundles point at each other; the queue manager breaks that when files leave.
    void TearDown() override {
        for (const auto& file : made)
            file->setBundle(nullptr);
    }

    QueueItemPtr next(bool& hasDownload, std::string& error, const UserDownloadQueue::BundleTokens& running = {}) {
        return queue.getNext(user, running, {hub}, error, hasDownload);
    }

    // The bundle's pick without overlapping, and what asking each of the user's files in turn gives.
    using Pick = std::pair<QueueItemPtr, std::string>;
    Pick pickFrom(const BundlePtr& bundle) const {
        std::string error;
        auto file = bundle->getNextFile(user, {hub}, error, Priority::LOWEST, 0, 0, SLOT_ANY, false);
        return {file, error};
    }
    // The plain answer that the quick pick is held against: the first file with a segment wins,
    // and the error is what the last file asked left behind.
    Pick askEveryFile(const BundlePtr& bundle) const {
        QueueItemList files;
        bundle->getUserFiles(user, files);
        std::string error;
        for (const auto& file : files)
            if (file->hasSegment(user, {hub}, error, 0, 0, SLOT_ANY, false))
                return {file, error};
        return {nullptr, error};
    }

    // A download of the file from the user, listed in it the way the queue lists a started one.
    void start(const QueueItemPtr& file) {
        // The token is numbered by the downloads made so far, which keeps it unique for
        // removeDownload. The list holds the object until the fixture goes.
        running.push_back(std::make_unique<test::TestDownload>(HintedUser(user, hub), "d" + std::to_string(running.size())));
        queue.addDownload(file, running.back()->get());
    }
    static void blockHub(const QueueItemPtr& file, const UserPtr& source) {
        // The one hub the user is asked on is blocked for this file, so it can give no segment
        // though the source is still listed.
        file->findSource(source)->getBlockedHubs().insert(hub);
    }

    test::ScopedInstances<SettingsManager, ConnectionManager> instances;
    UserPtr user{new User(CID::generate())};
    UserDownloadQueue queue;
    int64_t added = 0;
    QueueItemList made;
    std::vector<std::unique_ptr<test::TestDownload>> running;
};

TEST_F(UserDownloadQueueTest, UnknownUserGetsNothing) {
    bool hasDownload = false;
    // Starts filled, to show that the error is cleared even when nothing is found.
    std::string error = "old";
    EXPECT_EQ(nullptr, next(hasDownload, error));
    EXPECT_FALSE(hasDownload);
    EXPECT_EQ("", error);
}

TEST_F(UserDownloadQueueTest, HighestFilesComeFirstThenBundlesByPriorityAndAge) {
    auto older = makeBundle("/dl/Older/");
    auto newer = makeBundle("/dl/Newer/");
    // Queued newest first, so that insertion order cannot explain why the older bundle's file wins
    // later.
    auto newerFile = addFile(newer, "n");
    auto olderFile = addFile(older, "o");
    auto highest = addFile(older, "h", Priority::HIGHEST);

    bool hasDownload = false;
    std::string error;
    EXPECT_EQ(highest, next(hasDownload, error));
    EXPECT_TRUE(hasDownload);
    EXPECT_EQ(1000 * 3, user->getQueued());

    queue.removeFile(highest, false);
    EXPECT_EQ(olderFile, next(hasDownload, error));

    queue.setBundlePriority(newer, Priority::HIGH);
    EXPECT_EQ(newerFile, next(hasDownload, error));

    QueueItemList files;
    queue.getUserFiles(user, files);
    EXPECT_EQ((QueueItemList{newerFile, olderFile}), files);
}

// Neither kind of pause lets a file out, and hasDownload stays false, unlike at the bundle limit,
// where it is true.
TEST_F(UserDownloadQueueTest, PausedBundleEndsTheWalk) {
    auto paused = makeBundle("/dl/Paused/", Priority::PAUSED);
    auto later = makeBundle("/dl/Later/", Priority::PAUSED_FORCE);
    addFile(paused, "p");
    addFile(later, "l");
    bool hasDownload = false;
    std::string error;
    EXPECT_EQ(nullptr, next(hasDownload, error));
    EXPECT_FALSE(hasDownload);
}

TEST_F(UserDownloadQueueTest, RunningBundleLimit) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxRunningBundles, 2);
    auto idle = makeBundle("/dl/Idle/", Priority::HIGH);
    addFile(idle, "i");

    bool hasDownload = false;
    std::string error;
    // Two bundles run already and the limit is 2, so a third may not start; hasDownload is still
    // true, since there is something to fetch once one ends.
    EXPECT_EQ(nullptr, next(hasDownload, error, {1, 2}));
    EXPECT_TRUE(hasDownload);
    EXPECT_EQ("Maximum number of bundles running already", error);

    auto running = makeBundle("/dl/Running/");
    auto runningFile = addFile(running, "r");
    // This bundle is among the running ones and adds nothing to the count, so it is chosen
    // although the idle one has the higher priority.
    EXPECT_EQ(runningFile, next(hasDownload, error, {1, running->getToken()}));
}

TEST_F(UserDownloadQueueTest, PriorityChangesMoveFilesInAndOutOfTheHighestList) {
    auto bundle = makeBundle("/dl/B/");
    auto file = addFile(bundle, "f", Priority::HIGH);
    auto other = addFile(bundle, "g", Priority::NORMAL);

    queue.setFilePriority(file, Priority::HIGHEST);
    bool hasDownload = false;
    std::string error;
    EXPECT_EQ(file, next(hasDownload, error));
    // Still two files of 1000: the move to the highest list must not count the file twice.
    EXPECT_EQ(2000, user->getQueued());

    queue.setFilePriority(file, Priority::PAUSED);
    EXPECT_EQ(other, next(hasDownload, error));

    queue.removeFile(other, false);
    // The paused file is still queued, so the user stays a source of the bundle until that file
    // goes too.
    EXPECT_TRUE(bundle->isSource(user));
    queue.removeFile(file, false);
    EXPECT_FALSE(bundle->isSource(user));
    EXPECT_EQ(0, user->getQueued());
    QueueItemList files;
    queue.getUserFiles(user, files);
    EXPECT_TRUE(files.empty());
}

TEST_F(UserDownloadQueueTest, FileListsAreReachedThroughTheHighestList) {
    // The size of -1 must not be added to the user's queued bytes, which stay at 0.
    auto list = addFile(nullptr, "files", Priority::HIGHEST, -1);
    QueueItemList files;
    queue.getUserFiles(user, files);
    EXPECT_EQ(QueueItemList{list}, files);
    EXPECT_EQ(0, user->getQueued());
}

// Files whose segments all run are passed over unasked; the pick and its last error must stay
// those of asking every file.
TEST_F(UserDownloadQueueTest, PassingOverFilesAtTheirSegmentLimitPicksAsAskingEveryFile) {
    struct Case {
        const char* name;
        std::vector<int> runningFiles;
        std::vector<int> blockedFiles;
    };
    // The numbers are positions in the order the bundle asks its files. With 0 and 2 running and 1
    // blocked, 0 and 2 are at their limit, 1 fails on its hub and 3 is picked. The mix matters for
    // the error, since a file that is asked can replace the text an earlier one left.
    const Case cases[] = {
        {"nothing running", {}, {}},
        {"the first two running", {0, 1}, {}},
        {"a running file after a blocked one", {0, 2}, {1}},
        {"a blocked file after a running one", {0}, {1}},
        {"everything running", {0, 1, 2, 3}, {}},
        {"everything running, the last also blocked", {0, 1, 2, 3}, {3}},
        {"a blocked file then running ones to the end", {2, 3}, {1}},
    };
    for (const auto& c : cases) {
        auto bundle = makeBundle(std::string("/dl/") + c.name + "/");
        for (int f = 0; f < 4; ++f)
            addFile(bundle, "f" + std::to_string(f));
        // Numbered in the user's order, which is random for such a bundle.
        QueueItemList files;
        bundle->getUserFiles(user, files);
        for (const int f : c.runningFiles)
            start(files[static_cast<size_t>(f)]);
        for (const int f : c.blockedFiles)
            blockHub(files[static_cast<size_t>(f)], user);

        const auto picked = pickFrom(bundle);
        const auto expected = askEveryFile(bundle);
        EXPECT_EQ(expected.first, picked.first) << c.name;
        EXPECT_EQ(expected.second, picked.second) << c.name;
        queue.removeFile(files.front(), true);
        queue.removeFile(files.back(), true);
    }
}

TEST_F(UserDownloadQueueTest, AFileIsPassedOverOnlyWhileItsSegmentsAllRun) {
    // Old enough to be fetched in name order.
    auto bundle = std::make_shared<Bundle>("/dl/B/", 1, Priority::NORMAL, std::time(nullptr) - 6 * 86400, 0, false,
                                           false);
    bundle->setStatus(Bundle::STATUS_QUEUED);
    // The expected picks rest on this: in a random order, a would not reliably come before b.
    ASSERT_TRUE(bundle->getSeqOrder());
    auto first = addFile(bundle, "a");
    auto second = addFile(bundle, "b");
    bool hasDownload = false;
    std::string error;

    start(first);
    EXPECT_TRUE(first->isAtSegmentLimit());
    EXPECT_EQ(second, pickFrom(bundle).first);
    queue.removeDownload(first, running.back()->get()->getConnectionToken());
    EXPECT_FALSE(first->isAtSegmentLimit());
    EXPECT_EQ(first, pickFrom(bundle).first);

    // A source removed with its running downloads.
    auto third = addFile(bundle, "c");
    start(third);
    EXPECT_TRUE(third->isAtSegmentLimit());
    // No removeDownload comes before this; removing the source must itself free the segment its
    // download held.
    queue.removeFile(third, user, true, 0);
    EXPECT_FALSE(third->isAtSegmentLimit());
    EXPECT_EQ(first, next(hasDownload, error));

    // A limit raised past the running downloads; lowered back onto them.
    start(first);
    // The download keeps running here, so the limit state has to follow the setting alone.
    first->setMaxSegments(2);
    EXPECT_FALSE(first->isAtSegmentLimit());
    first->setMaxSegments(1);
    EXPECT_TRUE(first->isAtSegmentLimit());

    // A file that leaves the bundle while running and comes back once it stopped.
    first->setBundle(nullptr);
    queue.removeDownload(first, running.back()->get()->getConnectionToken());
    first->setBundle(bundle);
    EXPECT_EQ(first, pickFrom(bundle).first);

    // Another user's running download counts against the limit too.
    UserPtr other(new User(CID::generate()));
    // start() is tied to the fixture's user, so the second source and its download are set up by
    // hand; the bundle is still asked for the first user.
    first->addSource(HintedUser(other, hub));
    queue.addFile(first, HintedUser(other, hub), false);
    running.push_back(std::make_unique<test::TestDownload>(HintedUser(other, hub), "other"));
    queue.addDownload(first, running.back()->get());
    EXPECT_EQ(second, pickFrom(bundle).first);
    first->removeDownloads(other);
    EXPECT_EQ(first, pickFrom(bundle).first);
}

} // namespace
} // namespace vesk
