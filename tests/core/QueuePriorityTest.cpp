#include <torvane/Bundle.h>
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using P = Priority;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;

class QueuePriorityTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = hub.join("alice");
        bob = hub.join("bob");
        carol = hub.join("carol");
        env.settings().setBool(S::DLAutoDetect, false);
        env.settings().setBool(S::AutoSearch, false);
    }

    QueueManager& queue() { return env.queue(); }
    BundlePtr addBundle(const std::string& name, const std::vector<OnlineUserPtr>& sources, int64_t size = BLOCK) {
        return downloads.addBundle(name, {"f.bin"}, size, sources).front()->getBundle();
    }
    // Makes the bundle's only file the given share downloaded.
    void setProgress(const BundlePtr& bundle, int64_t doneBlocks) {
        const auto file = bundle->getQueuedFiles().front();
        queue().resetFileDownloaded(file);
        if (doneBlocks > 0)
            queue().addDoneSegment(file, Segment(0, doneBlocks * BLOCK));
    }

    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    OnlineUserPtr alice, bob, carol;
};

TEST(QueueBalancedRankingTest, RanksDistinctPointsInThreeGroupsFromTheFewestSources) {
    struct Case {
        std::vector<double> sources;
        std::vector<P> expected;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3}, {P::HIGH, P::NORMAL, P::LOW}},
        {{3, 1, 2}, {P::LOW, P::HIGH, P::NORMAL}},
        {{1, 2}, {P::HIGH, P::NORMAL}},
        {{1, 2, 3, 4, 5, 6}, {P::HIGH, P::HIGH, P::NORMAL, P::NORMAL, P::LOW, P::LOW}},
        {{1, 2, 3, 4, 5, 6, 7}, {P::HIGH, P::HIGH, P::NORMAL, P::NORMAL, P::LOW, P::LOW, P::LOW}},
        // Equal points share a priority and count once.
        {{1, 1, 2, 3}, {P::HIGH, P::HIGH, P::NORMAL, P::LOW}},
        // Nothing to rank: no change.
        {{4}, {}},
        {{2, 2, 2}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<QueueManager::BalanceInfo> candidates;
        for (const auto sources : c.sources)
            candidates.emplace_back(0, sources);
        EXPECT_EQ(c.expected, QueueManager::rankBalanced(candidates)) << ::testing::PrintToString(c.sources);
    }
}

TEST(QueueBalancedRankingTest, SpeedAndSourcesWeighEquallyOnTheirOwnScales) {
    // Points: 100 + 50, 50 + 100, 0 + 25: the slow bundle with few sources comes first.
    const std::vector<QueueManager::BalanceInfo> candidates = {{1000, 2}, {500, 4}, {0, 1}};
    const auto ranked = QueueManager::rankBalanced(candidates);
    // The first two have equal points.
    EXPECT_EQ((std::vector<P>{P::NORMAL, P::NORMAL, P::HIGH}), ranked);
}

TEST_F(QueuePriorityTest, BalancedModeGivesTheBundleWithTheFewestSourcesTheHighestPriority) {
    env.settings().setInt(S::AutoprioType, 1);
    const auto few = addBundle("Few", {alice});
    const auto some = addBundle("Some", {alice, bob});
    const auto many = addBundle("Many", {alice, bob, carol});
    ASSERT_TRUE(few->getAutoPriority());

    queue().calculateAutoPriorities(1000);
    EXPECT_EQ(P::HIGH, few->getPriority());
    EXPECT_EQ(P::NORMAL, some->getPriority());
    EXPECT_EQ(P::LOW, many->getPriority());
    EXPECT_TRUE(few->getAutoPriority());
    EXPECT_TRUE(many->getAutoPriority());

    // A bundle set by hand leaves the calculation.
    queue().setBundlePriority(many, P::HIGHEST, false, 0);
    EXPECT_FALSE(many->getAutoPriority());
    queue().calculateAutoPriorities(100000);
    EXPECT_EQ(P::HIGHEST, many->getPriority());
}

TEST_F(QueuePriorityTest, ProgressModeFollowsTheDownloadedTenthsWithinTheInterval) {
    env.settings().setInt(S::AutoprioType, 2);
    env.settings().setInt(S::AutoprioInterval, 10);
    const auto bundle = addBundle("Rel", {alice}, 20 * BLOCK);

    struct Step {
        int64_t doneBlocks;
        uint64_t tick;
        P expected;
    };
    // 25 %, 45 %, 65 %, then 45 % again too early for the next pass.
    const std::vector<Step> steps = {
        {5, 1000, P::LOW}, {9, 11001, P::NORMAL}, {13, 22002, P::HIGH}, {9, 30000, P::HIGH}};
    for (const auto& step : steps) {
        setProgress(bundle, step.doneBlocks);
        queue().calculateAutoPriorities(step.tick);
        EXPECT_EQ(step.expected, bundle->getPriority()) << step.doneBlocks << " blocks at " << step.tick;
        EXPECT_TRUE(bundle->getAutoPriority());
    }

    // Switching a bundle's automatic flag lets the next pass run at once.
    const auto other = addBundle("Other", {alice}, 20 * BLOCK);
    queue().toggleBundleAutoPriority(other);
    queue().toggleBundleAutoPriority(other);
    queue().calculateAutoPriorities(30001);
    EXPECT_EQ(P::NORMAL, bundle->getPriority());
}

// API threads switch a bundle's flag while the queue's task thread runs a pass; ThreadSanitizer
// shows a race on the time of the last pass.
TEST_F(QueuePriorityTest, SwitchingAnAutomaticFlagDuringAPassLetsTheNextPassRunAtOnce) {
    env.settings().setInt(S::AutoprioType, 2);
    env.settings().setInt(S::AutoprioInterval, 10);
    const auto bundle = addBundle("Rel", {alice}, 20 * BLOCK);
    const auto other = addBundle("Other", {alice}, 20 * BLOCK);
    queue().calculateAutoPriorities(1000);
    ASSERT_EQ(P::LOW, bundle->getPriority());
    setProgress(bundle, 13);

    // Too early for a pass of its own, unless a switch came first.
    std::thread pass([this] { queue().calculateAutoPriorities(2000); });
    queue().toggleBundleAutoPriority(other);
    queue().toggleBundleAutoPriority(other);
    pass.join();
    queue().calculateAutoPriorities(3000);
    EXPECT_EQ(P::HIGH, bundle->getPriority());
    EXPECT_TRUE(other->getAutoPriority());
}

// The file's progress is read while downloads of its other segments finish on their own threads.
TEST_F(QueuePriorityTest, SwitchingAFilesAutomaticFlagInProgressModeReadsItsSegmentsUnderTheLock) {
    env.settings().setInt(S::AutoprioType, 2);
    const auto file = downloads.addBundle("Rel", {"a.bin", "b.bin"}, 64 * BLOCK, {alice}).front();
    const bool automatic = file->getAutoPriority();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread segments([&] {
        while (!stop) {
            for (int block = 0; block < 32; block += 2)
                queue().addDoneSegment(file, Segment(block * BLOCK, BLOCK));
            queue().resetFileDownloaded(file);
            ++rounds;
        }
    });
    while (rounds == 0)
        std::this_thread::yield();
    for (int i = 0; i < 10000; ++i)
        queue().setFileAutoPriority(file->getTarget());
    const int roundsBefore = rounds;
    while (rounds == roundsBefore)
        std::this_thread::yield();
    stop = true;
    segments.join();
    EXPECT_EQ(automatic, file->getAutoPriority());
}

// A pass applies what it found after the lock: a priority the user gave a file in between, which
// turns its automatic flag off, must stay. The user's request here comes with the pass's first
// bundle change, which goes before every file's.
TEST_F(QueuePriorityTest, AFilePriorityGivenDuringAnAutomaticPassIsKept) {
    for (const int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        env.settings().setInt(S::AutoprioType, mode);
        const auto name = "Rel" + std::to_string(mode);
        const auto files = downloads.addBundle(name, {"a.bin", "b.bin"}, 20 * BLOCK, {alice});
        const auto& file = files.at(0);
        const auto& sibling = files.at(1);
        // Above any automatic priority, so that the pass changes the bundle.
        queue().setBundlePriority(file->getBundle(), P::HIGHEST, true, 0);
        ASSERT_TRUE(file->getBundle()->getAutoPriority());
        // The sibling waits paused, so that the download is the file's; with another source it
        // ranks apart from the file in the balanced mode.
        queue().setFilePriority(sibling, P::PAUSED, false);
        queue().attachSourceToFiles(downloads.onHub(bob), {sibling}, 0);
        for (const auto& each : files) {
            if (!each->getAutoPriority())
                queue().setFileAutoPriority(each->getTarget());
            queue().setFilePriority(each, P::HIGHEST, true);
            ASSERT_TRUE(each->getAutoPriority());
        }
        queue().setFilePriority(sibling, P::PAUSED, true);
        queue().addDoneSegment(file, Segment(0, 10 * BLOCK));
        auto* download = downloads.take(alice, name);
        ASSERT_TRUE(download);
        ASSERT_EQ(file->getTarget(), download->getPath());
        // Ranked apart from the bundle in the balanced mode.
        const auto other = addBundle(name + "Other", {alice, bob, carol});

        struct GiveOnFirstChange : QueueManagerListener {
            explicit GiveOnFirstChange(QueueItemPtr file) : file(std::move(file)) {}
            void on(BundlePriority, const BundlePtr&) noexcept override {
                if (!given.exchange(true))
                    QueueManager::getInstance()->setFilePriority(file, P::LOWEST, false);
            }
            QueueItemPtr file;
            std::atomic<bool> given{false};
        } user(file);
        queue().addListener(&user);
        queue().calculateAutoPriorities(1000000 * (3 - mode));
        queue().removeListener(&user);
        queue().putDownload(download, false, false, false);

        ASSERT_TRUE(user.given);
        EXPECT_EQ(P::LOWEST, file->getPriority());
        EXPECT_FALSE(file->getAutoPriority());
        queue().removeBundle(other, false);
        queue().removeBundle(file->getBundle(), false);
    }
}

TEST_F(QueuePriorityTest, LeavingAPauseAsksForConnections) {

    // A bundle queued paused gets no connection until it is raised.
    BundleAddData data("Waiting", P::PAUSED, 0);
    BundleFileAddDataList files = {{"f.bin", test::makeTTH(200), BLOCK, P::DEFAULT}};
    std::string error;
    const auto dave = hub.join("dave");
    ASSERT_TRUE(queue().createDirectoryBundleHooked({env.config.path() + "dl/", downloads.onHub(dave), nullptr}, data,
                                                    files, error))
        << error;
    const auto waiting = queue().findFile(downloads.target("Waiting", "f.bin"))->getBundle();
    const auto requestsTo = [&](const OnlineUserPtr& user) {
        const auto requests = env.connectionRequests();
        return std::count_if(requests.begin(), requests.end(),
                             [&](const auto& r) { return r.user.user == user->getUser(); });
    };
    EXPECT_EQ(0, requestsTo(dave));
    queue().setBundlePriority(waiting, P::NORMAL, false, 0);
    EXPECT_EQ(1, requestsTo(dave));
    EXPECT_EQ(P::NORMAL, waiting->getPriority());
}

TEST_F(QueuePriorityTest, SwitchingAutomaticPriorityOnAPausedBundleSetsLow) {
    for (const bool startsAuto : {true, false}) {
        const auto bundle = addBundle(startsAuto ? "On" : "Off", {alice});
        if (!startsAuto)
            queue().toggleBundleAutoPriority(bundle);
        queue().setBundlePriority(bundle, P::PAUSED, true, 0);
        ASSERT_EQ(startsAuto, bundle->getAutoPriority());
        queue().toggleBundleAutoPriority(bundle);
        EXPECT_EQ(P::LOW, bundle->getPriority());
        EXPECT_EQ(!startsAuto, bundle->getAutoPriority());
    }
}

TEST_F(QueuePriorityTest, TheFileOfASingleFileBundleSetsTheBundlesPriority) {
    BundleFileAddData file("single.bin", test::makeTTH(201), BLOCK, P::DEFAULT, 0);
    auto outcome = queue().createFileBundleHooked({env.config.path() + "dl/", downloads.onHub(alice), nullptr}, file);
    const auto queued = queue().findFile(env.config.path() + "dl/single.bin");
    ASSERT_TRUE(queued);
    queue().setFilePriority(queued, P::HIGH, false);
    EXPECT_EQ(P::HIGH, queued->getBundle()->getPriority());
    EXPECT_EQ(P::HIGH, queued->getPriority());
    EXPECT_FALSE(queued->getBundle()->getAutoPriority());
}

// A priority comes from a request or a calculation that found the file or bundle before it was
// removed: it must not bring the file back into its sources' queues, nor touch the bundle.
TEST_F(QueuePriorityTest, APriorityArrivingAfterARemovalChangesNothing) {
    const auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    const auto& removed = files.at(0);
    const auto& kept = files.at(1);
    const auto nextFrom = [this](const OnlineUserPtr& user) {
        const auto next = queue().getNextDownloadInfo(HintedUser(user->getUser(), hubUrl));
        return next ? next->getTarget() : std::string();
    };
    // Below what the removed file is given next.
    queue().setFilePriority(kept, P::LOW, false);
    queue().removeFile(removed, false);
    ASSERT_EQ(kept->getTarget(), nextFrom(alice));
    for (const auto priority : {P::HIGH, P::HIGHEST}) {
        queue().setFilePriority(removed, priority, false);
        EXPECT_EQ(kept->getTarget(), nextFrom(alice)) << static_cast<int>(priority);
    }

    const auto gone = addBundle("Gone", {bob});
    const auto before = gone->getPriority();
    queue().removeBundle(gone, false);
    env.events.clear();
    queue().setBundlePriority(gone, P::HIGHEST, false, 0);
    EXPECT_EQ(before, gone->getPriority());
    EXPECT_FALSE(env.events.has("bundlePriority Gone"));
    EXPECT_EQ("", nextFrom(bob));
}

// The file of a single-file bundle leaves the store before its bundle does: a priority given in
// that moment, as by a listener of the removal, must not put the file back into its source's queue.
TEST_F(QueuePriorityTest, APriorityGivenWhileASingleFileBundleIsRemovedChangesNothing) {
    BundleFileAddData data("single.bin", test::makeTTH(202), BLOCK, P::DEFAULT, 0);
    queue().createFileBundleHooked({env.config.path() + "dl/", downloads.onHub(alice), nullptr}, data);
    const auto file = queue().findFile(env.config.path() + "dl/single.bin");
    ASSERT_TRUE(file);
    struct PrioritizeOnRemoval : QueueManagerListener {
        explicit PrioritizeOnRemoval(QueueItemPtr file) : file(std::move(file)) {}
        void on(ItemRemoved, const QueueItemPtr& removed, bool) noexcept override {
            if (removed == file)
                QueueManager::getInstance()->setFilePriority(removed, P::HIGHEST, false);
        }
        QueueItemPtr file;
    } prioritizer(file);
    queue().addListener(&prioritizer);
    queue().removeFile(file, false);
    queue().removeListener(&prioritizer);

    EXPECT_FALSE(queue().getNextDownloadInfo(HintedUser(alice->getUser(), hubUrl)));
}

TEST_F(QueuePriorityTest, ADownloadErrorBundleResumesOnceItsDiskHasRoom) {
    const auto fits = addBundle("Fits", {alice});
    // Larger than any disk of the test machine.
    const auto tooBig = addBundle("TooBig", {alice}, int64_t(1) << 50);
    for (const auto& bundle : {fits, tooBig}) {
        queue().onDownloadError(bundle, "Disk full");
        ASSERT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, bundle->getStatus());
        // The error pauses the bundle from the queue's task thread.
        ASSERT_TRUE(test::eventually([&] { return bundle->getPriority() == P::PAUSED_FORCE; }));
    }
    env.events.clear();

    queue().checkResumeBundles();
    EXPECT_EQ(Bundle::STATUS_QUEUED, fits->getStatus());
    EXPECT_EQ(P::LOW, fits->getPriority());
    EXPECT_TRUE(fits->getAutoPriority());
    EXPECT_TRUE(env.events.has("bundleStatus Fits"));
    EXPECT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, tooBig->getStatus());
    EXPECT_EQ(P::PAUSED_FORCE, tooBig->getPriority());
}

TEST_F(QueuePriorityTest, ABundleResumesWhenItsResumeTimeHasPassed) {
    const auto bundle = addBundle("Rel", {alice});
    queue().setBundlePriority(bundle, P::PAUSED, false, 0);
    // The same priority with another resume time only stores the time.
    queue().setBundlePriority(bundle, P::PAUSED, false, 1);
    EXPECT_EQ(1, bundle->getResumeTime());
    queue().checkResumeBundles();
    EXPECT_EQ(P::LOW, bundle->getPriority());
    EXPECT_TRUE(bundle->getAutoPriority());
}

} // namespace
} // namespace vesk
