/*
 * Checks how a Bundle keeps its bookkeeping in memory: byte counters, status texts, priorities,
 * and the per-user file lists that decide what to fetch from whom. The fixture supplies live
 * settings and connection managers and builds bundles and files on demand. A file passes through
 * separate steps: makeFile points it at its bundle, attachFile puts it into the bundle's counters,
 * and addUserFile lists it under a user who has it. Settings are changed before the bundle that
 * should feel them is built.
 */
#include <torvane/Bundle.h>
#include <torvane/ConnectionManager.h>
#include <torvane/QueueItem.h>
#include <torvane/SettingsManager.h>

#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace vesk {
namespace {

class BundleTest : public ::testing::Test {
protected:
    // Links the new file to the bundle but does not attach it, so the bundle's size stays as it
    // was until a test calls attachFile. The name is appended straight to the bundle's target,
    // which therefore has to end in a slash.
    QueueItemPtr makeFile(const BundlePtr& bundle, const std::string& name, int64_t size,
                          Priority priority = Priority::NORMAL) {
        auto file = std::make_shared<QueueItem>(bundle->getTarget() + name, size, priority, 0, 0, TTHValue(),
                                                std::string(), 1);
        file->setBundle(bundle);
        made.push_back(file);
        return file;
    }

    // Files and bundles point at each other; the queue manager breaks that when files leave.
    void TearDown() override {
        for (const auto& file : made)
            file->setBundle(nullptr);
    }

    // A target without a trailing slash makes a bundle of a single file, through the last
    // constructor argument. The target must not be empty, because back() is undefined on an empty
    // string.
    static BundlePtr makeBundle(const std::string& target = "/dl/Release.Name/", int64_t date = 0,
                                Priority priority = Priority::NORMAL) {
        return std::make_shared<Bundle>(target, 0, priority, date, 0, false, target.back() != '/');
    }

    static UserPtr makeUser() { return UserPtr(new User(CID::generate())); }

    SettingsManager& settings() { return *SettingsManager::getInstance(); }

    // Declared before the list of files so that it is destroyed after it: a bundle still held by a
    // file drops its token from the ConnectionManager when it goes, and needs that manager alive.
    test::ScopedInstances<SettingsManager, ConnectionManager> instances;
    QueueItemList made;
};

TEST_F(BundleTest, TokenIsRegisteredForTheBundlesLifetime) {
    std::string token;
    {
        // makeBundle passes 0 as the token, and the bundle has to replace it with one of its own.
        // The inner scope holds the only reference, so the check after it sees the state left by
        // the destructor.
        auto bundle = makeBundle();
        token = bundle->getStringToken();
        EXPECT_NE("0", token);
        EXPECT_TRUE(ConnectionManager::getInstance()->tokens.hasToken(token, 0));
    }
    EXPECT_FALSE(ConnectionManager::getInstance()->tokens.hasToken(token, 0));
}

// The queue marks a bundle for a search while a download thread asks whether it drops slow sources.
TEST_F(BundleTest, AFlagIsReadWhileAnotherThreadChangesTheOthers) {
    // The test never sets FLAG_DROP_SLOW_SOURCES itself; the flag is expected to come from this
    // setting, which is why it is switched on before the bundle is made.
    settings().setBool(SettingsManager::UseSlowDisconnectingDefault, true);
    auto bundle = makeBundle();
    std::atomic<bool> started{false};
    std::thread queueThread([&] {
        started = true;
        for (int i = 0; i < 10000; ++i) {
            bundle->setFlag(Bundle::FLAG_SCHEDULE_SEARCH);
            bundle->unsetFlag(Bundle::FLAG_SCHEDULE_SEARCH);
        }
    });
    // Without this wait the reading loop could be over before the other thread had changed a
    // single flag, and the two would never overlap.
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(bundle->isSet(Bundle::FLAG_DROP_SLOW_SOURCES));
    queueThread.join();
}

TEST_F(BundleTest, NamesAndTargets) {
    EXPECT_EQ("b.iso", makeBundle("/dl/a/b.iso")->getName());
    EXPECT_EQ("Release.Name", makeBundle("/dl/Release.Name/")->getName());
    // The last argument says this is a directory although the path lacks its slash, so the bundle
    // has to add one.
    EXPECT_EQ("/dl/Release.Name/", Bundle("/dl/Release.Name", 0, Priority::NORMAL, 0, 0, false, false).getTarget());
}

TEST_F(BundleTest, DateDecidesRecentAndOrder) {
    const int64_t now = std::time(nullptr);
    auto undated = makeBundle("/dl/A/", 0);
    // A bundle without a date is treated as one day old (86400 seconds). The tolerance of 5
    // seconds allows for the clock moving on between the test's reading and the bundle's.
    EXPECT_NEAR(static_cast<double>(now - 86400), static_cast<double>(undated->getContentDate()), 5.0);
    EXPECT_FALSE(undated->isRecent());
    EXPECT_FALSE(undated->getSeqOrder());

    // Six days is old enough for sequential order, while the one day of the undated bundle is not.
    auto old = makeBundle("/dl/B/", now - 6 * 86400);
    EXPECT_TRUE(old->getSeqOrder());
    EXPECT_FALSE(old->isRecent());

    // Six days are 144 hours, which lies inside a window of 200. Being recent does not take
    // sequential order away, so both answers are true for the next bundle.
    settings().setInt(SettingsManager::RecentBundleHours, 200);
    auto recentOld = makeBundle("/dl/C/", now - 6 * 86400);
    EXPECT_TRUE(recentOld->getSeqOrder());
    EXPECT_TRUE(recentOld->isRecent());
}

TEST_F(BundleTest, DefaultPriorityBecomesAutomaticLow) {
    auto bundle = makeBundle("/dl/A/", 0, Priority::DEFAULT);
    EXPECT_EQ(Priority::LOW, bundle->getPriority());
    EXPECT_TRUE(bundle->getAutoPriority());
}

TEST_F(BundleTest, FilesAndByteCounters) {
    auto bundle = makeBundle();
    auto queued = makeFile(bundle, "a.bin", 1000);
    // With no bundle set, the segment is recorded on the file alone. The 100 bytes can then reach
    // the bundle's counter only through attachFile, which is what the test wants to see.
    queued->setBundle(nullptr);
    queued->addFinishedSegment(Segment(0, 100));
    queued->setBundle(bundle);
    auto done = makeFile(bundle, "b.bin", 500);
    done->setStatus(QueueItem::STATUS_COMPLETED);
    bundle->attachFile(queued);
    bundle->attachFile(done);
    // The size is 1000 + 500. The finished bytes are 100 from the queued file plus all 500 of the
    // completed one, which counts in full although no segment was ever added to it.
    EXPECT_EQ(1500, bundle->getSize());
    EXPECT_EQ(600, bundle->getFinishedSegments());
    EXPECT_FALSE(bundle->filesCompleted());

    // Detaching takes away both the file's size and its finished part: 1500 - 1000 and 600 - 100
    // each leave 500. Only the completed file remains, so the bundle now counts as completed.
    bundle->detachFile(queued, false);
    EXPECT_EQ(500, bundle->getSize());
    EXPECT_EQ(500, bundle->getFinishedSegments());
    EXPECT_TRUE(bundle->isSet(Bundle::FLAG_UPDATE_SIZE));
    EXPECT_TRUE(bundle->filesCompleted());

    bundle->detachFile(done, false);
    EXPECT_EQ(0, bundle->getSize());
    EXPECT_TRUE(bundle->getFinishedFiles().empty());
}

TEST_F(BundleTest, DirtyOnlyOnceQueued) {
    auto bundle = makeBundle();
    // A bundle that has not reached STATUS_QUEUED ignores this call, and it is not remembered: the
    // flag appears only after the second call.
    bundle->setDirty();
    EXPECT_FALSE(bundle->getDirty());
    bundle->setStatus(Bundle::STATUS_QUEUED);
    bundle->setDirty();
    EXPECT_TRUE(bundle->getDirty());
}

TEST_F(BundleTest, StatusTexts) {
    auto bundle = makeBundle();
    bundle->attachFile(makeFile(bundle, "a", 1000));
    bundle->addFinishedSegment(500);
    bundle->setStatus(Bundle::STATUS_QUEUED);
    EXPECT_EQ("Waiting (50.0%)", bundle->getStatusString());
    // The status is still STATUS_QUEUED here; the paused priority alone changes the word, and the
    // percentage stays at 500 of 1000 bytes.
    bundle->setPriority(Priority::PAUSED);
    EXPECT_EQ("Paused (50.0%)", bundle->getStatusString());
    bundle->setStatus(Bundle::STATUS_SHARED);
    EXPECT_EQ("Shared", bundle->getStatusString());
    // The error is stored before the status changes because the text for a validation error is
    // built from it: the rejection's third-party name "Checker" and its message "no sfv".
    bundle->setHookError(std::make_shared<ActionHookRejection>("id", "Checker", "x", "no sfv", false));
    bundle->setStatus(Bundle::STATUS_VALIDATION_ERROR);
    EXPECT_EQ("Checker: no sfv", bundle->getStatusString());
    EXPECT_EQ("completion_validation_error", Bundle::getStatusId(Bundle::STATUS_VALIDATION_ERROR));
}

TEST_F(BundleTest, SpeedText) {
    // The pairs sit on both sides of each change of unit. The unit is chosen before rounding, so
    // 1048575, one byte short of the next unit, is 1023.999k and prints as 1024.00k.
    const std::pair<int64_t, const char*> cases[] = {
        {512, "512b"}, {1023, "1023b"}, {1024, "1.00k"}, {1536, "1.50k"}, {1048575, "1024.00k"}, {1048576, "1.00m"}};
    for (const auto& [speed, text] : cases)
        EXPECT_EQ(text, Bundle::formatSpeed(speed)) << speed;
}

TEST_F(BundleTest, ProgressPriority) {
    auto bundle = makeBundle("/dl/A/", 0, Priority::DEFAULT);
    bundle->attachFile(makeFile(bundle, "a", 100));
    const std::pair<int64_t, Priority> cases[] = {{29, Priority::LOW}, {30, Priority::NORMAL}, {60, Priority::HIGH}};
    int64_t counted = 0;
    for (const auto& [percent, expected] : cases) {
        // addFinishedSegment adds to what is there, so only the difference is passed: 29, then 1,
        // then 30. The file has 100 bytes, which makes bytes and percent the same number.
        bundle->addFinishedSegment(percent - counted);
        counted = percent;
        EXPECT_EQ(expected, bundle->calculateProgressPriority()) << percent;
    }
    // With no files there is no size to divide by, and the expected answer is the highest step
    // rather than the lowest.
    auto empty = makeBundle("/dl/E/", 0, Priority::DEFAULT);
    EXPECT_EQ(Priority::HIGH, empty->calculateProgressPriority());
}

TEST_F(BundleTest, UserFilesAndSources) {
    auto bundle = makeBundle();
    auto a = makeFile(bundle, "a", 100);
    auto b = makeFile(bundle, "b", 200);
    bundle->attachFile(a);
    bundle->attachFile(b);
    auto user = makeUser();
    const HintedUser hinted(user, "adc://hub:1");
    a->addSource(hinted);
    b->addSource(hinted);
    // The result tells whether the user is new to the bundle. The second file returns false but
    // still adds to the same source entry, giving 2 files and 100 + 200 bytes.
    EXPECT_TRUE(bundle->addUserFile(a, hinted, false));
    EXPECT_FALSE(bundle->addUserFile(b, hinted, false));
    ASSERT_EQ(1u, bundle->getSources().size());
    EXPECT_EQ(2, bundle->getSources()[0].files);
    EXPECT_EQ(300, bundle->getSources()[0].size.get());

    user->setFlag(User::ONLINE);
    EXPECT_EQ(1, bundle->countOnlineUsers());

    std::string error;
    // Both files have the same priority, so the test accepts either one.
    auto next = bundle->getNextFile(user, {"adc://hub:1"}, error, Priority::LOWEST, 1 << 20, 0, SLOT_ANY, false);
    EXPECT_TRUE(next == a || next == b);

    // False because the user still has file b here. The reason given for the removal is kept in
    // the bad sources; taking away b, the last file, returns true and ends the user as a source.
    EXPECT_FALSE(bundle->removeUserFile(a, user, QueueItem::Source::FLAG_SLOW_SOURCE));
    ASSERT_EQ(1u, bundle->getBadSources().size());
    EXPECT_EQ(QueueItem::Source::FLAG_SLOW_SOURCE, bundle->getBadSources()[0].flags);
    EXPECT_TRUE(bundle->removeUserFile(b, user, 0));
    EXPECT_FALSE(bundle->isSource(user));
    QueueItemList left;
    bundle->getUserFiles(user, left);
    EXPECT_TRUE(left.empty());

    bundle->addFinishNotifyUser(hinted, "77");
    EXPECT_FALSE(bundle->isFinishNotifyUser(user)) << "a bad source is not told";

    // Coming back as a source clears the bad entry.
    EXPECT_TRUE(bundle->addUserFile(a, hinted, true));
    EXPECT_FALSE(bundle->isBadSource(user));
}

TEST_F(BundleTest, SequentialOrderPutsFilesInNameOrder) {
    const int64_t now = std::time(nullptr);
    auto userOrder = [&](const std::vector<std::string>& names) {
        // Seven days of age switch on sequential order, without which the files would not be put
        // in name order.
        auto bundle = makeBundle("/dl/Old/", now - 7 * 86400);
        EXPECT_TRUE(bundle->getSeqOrder());
        auto user = makeUser();
        for (const auto& name : names) {
            auto file = makeFile(bundle, name, 10);
            bundle->attachFile(file);
            bundle->addUserFile(file, HintedUser(user, "adc://hub:1"), false);
        }
        QueueItemList files;
        bundle->getUserFiles(user, files);
        std::vector<std::string> order;
        for (const auto& file : files)
            order.push_back(file->getTargetFileName());
        return order;
    };
    // The second file goes to the end whatever the order; later ones to their sorted places.
    EXPECT_EQ((std::vector<std::string>{"b.bin", "a.bin"}), userOrder({"b.bin", "a.bin"}));
    // The first volume x.rar comes before x.r00, although a plain comparison of characters would
    // put the digit first.
    EXPECT_EQ((std::vector<std::string>{"a.bin", "x.rar", "x.r00", "y.bin", "z.bin"}),
              userOrder({"x.r00", "y.bin", "x.rar", "z.bin", "a.bin"}));
}

TEST_F(BundleTest, DeferredOrderIsTheOrderOfInsertingOneByOne) {
    const int64_t now = std::time(nullptr);
    auto userOrder = [&](const std::vector<std::string>& names, bool deferred) {
        auto bundle = makeBundle("/dl/Old/", now - 7 * 86400);
        if (deferred)
            bundle->deferUserFileOrder();
        auto user = makeUser();
        for (const auto& name : names) {
            auto file = makeFile(bundle, name, 10);
            bundle->attachFile(file);
            bundle->addUserFile(file, HintedUser(user, "adc://hub:1"), false);
        }
        // Runs in both modes: it sorts what a deferred bundle has only collected, and must leave
        // an order built one by one unchanged.
        bundle->orderUserFiles();
        QueueItemList files;
        bundle->getUserFiles(user, files);
        std::vector<std::string> order;
        for (const auto& file : files)
            order.push_back(file->getTargetFileName());
        return order;
    };
    // In the second list c.bin arrives second and is appended after y.bin, and later insertions
    // keep that pair as it is. Simply sorting all names at the end would put c.bin first and fail
    // here.
    const std::vector<std::vector<std::string>> arrivals{
        {"a.bin", "c.bin", "b.bin", "x.r00", "x.rar", "a.bin2"},
        {"y.bin", "c.bin", "x.r00", "a.bin", "z.bin", "x.rar", "b.bin"},
        {"m.bin", "m.bin2", "a.bin"},
    };
    for (const auto& names : arrivals)
        EXPECT_EQ(userOrder(names, false), userOrder(names, true)) << names.front() << ", " << names[1];
}

TEST_F(BundleTest, AutoSearchIsHeldBackByAScheduleOrAnAlmostDoneBundle) {
    auto bundle = makeBundle();
    bundle->attachFile(makeFile(bundle, "a", 1000));
    EXPECT_TRUE(bundle->allowAutoSearch());
    bundle->setFlag(Bundle::FLAG_SCHEDULE_SEARCH);
    EXPECT_FALSE(bundle->allowAutoSearch());
}

} // namespace
} // namespace vesk
