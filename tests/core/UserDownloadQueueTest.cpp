#include <torvane/ConnectionManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/UserDownloadQueue.h>

#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk {
namespace {

const std::string hub = "adc://hub:1";

class UserDownloadQueueTest : public ::testing::Test {
protected:
    BundlePtr makeBundle(const std::string& target, Priority priority = Priority::NORMAL) {
        auto bundle = std::make_shared<Bundle>(target, ++added, priority, 0, 0, false, false);
        bundle->setStatus(Bundle::STATUS_QUEUED);
        return bundle;
    }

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

    test::ScopedInstances<SettingsManager, ConnectionManager> instances;
    UserPtr user{new User(CID::generate())};
    UserDownloadQueue queue;
    int64_t added = 0;
    QueueItemList made;
};

TEST_F(UserDownloadQueueTest, UnknownUserGetsNothing) {
    bool hasDownload = false;
    std::string error = "old";
    EXPECT_EQ(nullptr, next(hasDownload, error));
    EXPECT_FALSE(hasDownload);
    EXPECT_EQ("", error);
}

TEST_F(UserDownloadQueueTest, HighestFilesComeFirstThenBundlesByPriorityAndAge) {
    auto older = makeBundle("/dl/Older/");
    auto newer = makeBundle("/dl/Newer/");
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
    EXPECT_EQ(nullptr, next(hasDownload, error, {1, 2}));
    EXPECT_TRUE(hasDownload);
    EXPECT_EQ("Maximum number of bundles running already", error);

    auto running = makeBundle("/dl/Running/");
    auto runningFile = addFile(running, "r");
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
    EXPECT_EQ(2000, user->getQueued());

    queue.setFilePriority(file, Priority::PAUSED);
    EXPECT_EQ(other, next(hasDownload, error));

    queue.removeFile(other, false);
    EXPECT_TRUE(bundle->isSource(user));
    queue.removeFile(file, false);
    EXPECT_FALSE(bundle->isSource(user));
    EXPECT_EQ(0, user->getQueued());
    QueueItemList files;
    queue.getUserFiles(user, files);
    EXPECT_TRUE(files.empty());
}

TEST_F(UserDownloadQueueTest, FileListsAreReachedThroughTheHighestList) {
    auto list = addFile(nullptr, "files", Priority::HIGHEST, -1);
    QueueItemList files;
    queue.getUserFiles(user, files);
    EXPECT_EQ(QueueItemList{list}, files);
    EXPECT_EQ(0, user->getQueued());
}

} // namespace
} // namespace vesk
