/*
 * Drives a queue through bundle additions, hub joins and parts, hand-fired second ticks and
 * shutdowns, then checks the recorded events, the connection requests and the files left on disk.
 * Time moves only by hand: some tests pass a chosen tick to the timer event, others advance the
 * test clock and fire the tick it then shows. Part of the work of a tick runs in a task after the
 * firing, so a marker file with a running download shows when that task is done. Expected events
 * are compared exactly, so tests clear the recorded ones after their setup where that setup would
 * add its own.
 */
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/Download.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TigerHash.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

// The user the first join of a fresh HubUserFactory puts online.
UserPtr firstFactoryUser() {
    // The seed must match what the factory hashes for its first join; with another seed the
    // joining user would not be the source that the bundles were given.
    const std::string seed = "user 2";
    TigerHash hash;
    hash.update(seed.data(), seed.size());
    return ClientManager::getInstance()->getUser(CID(hash.finalize()));
}

const std::string hubA = "adc://a.example:1511";
const std::string hubB = "adc://b.example:1511";

class QueueManagerLifecycleTest : public ::testing::Test {
protected:
    QueueManager& queue() { return env->queue(); }
    std::string downloads() const { return env->config.path() + "dl/"; }

    // Returns null when the queue refuses the bundle, and the error text is dropped. Adding under
    // a name already queued extends that bundle: the tests add b.bin to "Rel" this way and find it
    // in the first bundle's file.
    BundlePtr addBundle(const std::string& name, BundleFileAddDataList files, const HintedUser& user = HintedUser(),
                        Priority priority = Priority::DEFAULT) {
        std::string error;
        BundleAddData data(name, priority, 0);
        auto outcome = queue().createDirectoryBundleHooked({downloads(), user, nullptr}, data, files, error);
        return outcome ? outcome->bundleOutcome.bundle : nullptr;
    }

    // A second tick; returns once its task has run, seen by the progress tick of the marker file.
    void secondTick(uint64_t tick) {
        // Counted before firing, because the task may finish before the wait begins and its tick
        // would then be missed. Call addMarker() first: without a running download no progress
        // tick comes and the wait fails.
        const auto before = countTicks();
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), tick);
        ASSERT_TRUE(test::eventually([&] { return countTicks() > before; }));
    }
    // The total covers every file and grows until the events are cleared, so callers compare two
    // counts. rfind with position 0 matches at the start of the text only.
    size_t countTicks() {
        size_t count = 0;
        for (const auto& event : env->events.events())
            count += event.rfind("itemTick", 0) == 0 ? 1 : 0;
        return count;
    }
    // A file with a running download, so that each second task announces its progress.
    void addMarker() {
        // Hash number 200 stays clear of the small numbers that the tests give their own files.
        marker = addBundle("Marker", {{"m.bin", test::makeTTH(200), 10}});
        ASSERT_TRUE(marker);
        // Held by the fixture, since the queued file goes on using this download after the
        // function returns.
        markerDownload = std::make_unique<test::TestDownload>(HintedUser(), "1");
        marker->getQueuedFiles().front()->addDownload(markerDownload->get());
    }

    std::vector<std::string> eventsWith(const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& event : env->events.events())
            if (event.rfind(prefix, 0) == 0)
                found.push_back(event);
        return found;
    }

    // Declared before the environment, so the clock exists when the queue is built and is still
    // there when the queue is torn down.
    test::TestTimerClock clock;
    std::unique_ptr<test::QueueTestEnvironment> env = std::make_unique<test::QueueTestEnvironment>();
    BundlePtr marker;
    std::unique_ptr<test::TestDownload> markerDownload;
};

// The limit is strict: exactly 10000 ms after loading nothing is written, at 10001 ms the file
// appears. The ticks are passed in directly and the clock is not advanced.
TEST_F(QueueManagerLifecycleTest, DirtyBundlesAreSavedByTheFirstTickMoreThanTenSecondsAfterTheLastSave) {
    addMarker();
    auto bundle = addBundle("Rel", {{"a.bin", test::makeTTH(1), 10}});
    ASSERT_TRUE(bundle);
    const uint64_t loaded = TimerManager::getTick();

    secondTick(loaded + 10000);
    EXPECT_FALSE(Util::fileExists(bundle->getBundleFile()));
    secondTick(loaded + 10001);
    EXPECT_TRUE(Util::fileExists(bundle->getBundleFile()));

    // The next save is ten seconds after this one.
    addBundle("Rel", {{"b.bin", test::makeTTH(2), 10}});
    // Measured from the save at 10001, this tick is exactly 10000 ms later and still too early;
    // the next one, at 20002, is 10001 ms later and saves.
    secondTick(loaded + 20001);
    // The file exists since the first save, so its content has to show whether the second save
    // took place.
    EXPECT_EQ(std::string::npos, File(bundle->getBundleFile(), File::READ, 0).read().find("b.bin"));
    secondTick(loaded + 20002);
    EXPECT_NE(std::string::npos, File(bundle->getBundleFile(), File::READ, 0).read().find("b.bin"));
    // Four second ticks were fired, and the marker file announced its progress once for each.
    EXPECT_EQ(4u, eventsWith("itemTick " + downloads() + "Marker/m.bin").size());
}

// The additions come at 0 ms and 600 ms. At 1100 ms the first would be due, but the second has
// moved the time on, so nothing is announced. At 1601 ms, 1001 ms after the second, one update
// covers both, and 5000 ms later no other has followed.
TEST_F(QueueManagerLifecycleTest, ABundleUpdateAskedForTwiceRunsOnceAtTheLaterDueTime) {
    // A new bundle would otherwise wait for its first search, which takes longer.
    env->settings().setBool(S::AutoSearch, false);
    addMarker();
    auto bundle = addBundle("Rel", {{"a.bin", test::makeTTH(1), 10}});
    auto* timer = TimerManager::getInstance();
    const auto ticksFromNow = [](std::chrono::milliseconds by) {
        return TimerManager::getTick() + static_cast<uint64_t>(by.count());
    };

    addBundle("Rel", {{"b.bin", test::makeTTH(2), 10}});
    // Waits for the task before the clock moves on, so that the first request is in place when the
    // second arrives.
    secondTick(TimerManager::getTick());
    EXPECT_TRUE(bundle->isSet(Bundle::FLAG_UPDATE_SIZE));
    clock.advance(600ms);
    addBundle("Rel", {{"c.bin", test::makeTTH(3), 10}});
    secondTick(TimerManager::getTick());

    clock.advance(500ms);
    timer->fire(TimerManagerListener::Second(), ticksFromNow(0ms));
    EXPECT_TRUE(eventsWith("bundleContent").empty());
    clock.advance(501ms);
    timer->fire(TimerManagerListener::Second(), ticksFromNow(0ms));
    EXPECT_EQ(std::vector<std::string>{"bundleContent Rel"}, eventsWith("bundleContent"));
    clock.advance(5000ms);
    timer->fire(TimerManagerListener::Second(), ticksFromNow(0ms));
    EXPECT_EQ(1u, eventsWith("bundleContent").size());
}

TEST_F(QueueManagerLifecycleTest, AConnectingSourceIsAskedForAConnectionOnlyForWhatItMayDownload) {
    struct Case {
        const char* name;
        Priority priority;
        bool blockHub;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"queued", Priority::DEFAULT, false, 1},
        {"paused", Priority::PAUSED, false, 0},
        {"blocked on its hub", Priority::DEFAULT, true, 0},
    };
    for (const auto& c : cases) {
        // The old environment must be gone before the next is built. Assigning alone would
        // construct the new one while the old still lived, and both work with the same singletons.
        env.reset();
        env = std::make_unique<test::QueueTestEnvironment>();
        // The source is attached while the user is still offline, so the join below is what brings
        // it online.
        auto bundle = addBundle("Rel", {{"a.bin", test::makeTTH(1), 10}}, HintedUser(firstFactoryUser(), hubA), c.priority);
        ASSERT_TRUE(bundle) << c.name;
        if (c.blockHub)
            bundle->getQueuedFiles().front()->blockSourceHub(HintedUser(firstFactoryUser(), hubA));
        env->events.clear();

        test::HubUserFactory hub(hubA);
        hub.join("alice");
        const std::string file = downloads() + "Rel/a.bin";
        // The source change is announced in all three cases; they differ only in whether a
        // connection is requested.
        EXPECT_EQ((std::vector<std::string>{"itemSources " + file, "bundleSources Rel"}), env->events.events())
            << c.name;
        EXPECT_EQ(c.requests, env->connectionRequests().size()) << c.name;
    }
}

TEST_F(QueueManagerLifecycleTest, OnlyASourceGoingOfflineEverywhereIsAnnounced) {
    auto bundle = addBundle("Rel", {{"a.bin", test::makeTTH(1), 10}}, HintedUser(firstFactoryUser(), hubA));
    ASSERT_TRUE(bundle);
    // The first join of either factory gives the same user, so alice is one source online on two
    // hubs. Leaving hub A changes nothing for the queue; dropping the factory of hub B takes her
    // last connection away.
    auto onA = std::make_unique<test::HubUserFactory>(hubA);
    auto onB = std::make_unique<test::HubUserFactory>(hubB);
    auto alice = onA->join("alice");
    onB->join("alice");
    env->events.clear();

    onA->part(alice);
    EXPECT_TRUE(env->events.events().empty());
    onB.reset();
    EXPECT_EQ((std::vector<std::string>{"itemSources " + downloads() + "Rel/a.bin", "bundleSources Rel"}),
              env->events.events());
}

TEST_F(QueueManagerLifecycleTest, ShutdownDropsFileListsUnlessKept) {
    const std::string lists = Util::getPath(Util::FileLists);
    // A peer that cannot compress its list sends plain XML, saved under the queue's list name.
    const std::string plainList = "alice." + firstFactoryUser()->getCID().toBase32() + ".xml";
    for (const bool keep : {false, true}) {
        // Written anew in each round, because the first round's shutdown deletes the lists.
        env->config.write("FileLists/alice.ABC.xml.bz2", "x");
        env->config.write("FileLists/" + plainList, "<FileListing/>");
        for (const auto* other : {"notes.txt", "notes.xml", "alice.ABC.xml"})
            env->config.write(std::string("FileLists/") + other, "y");
        env->settings().setBool(S::KeepLists, keep);
        queue().shutdown();
        EXPECT_EQ(keep, Util::fileExists(lists + "alice.ABC.xml.bz2")) << keep;
        EXPECT_EQ(keep, Util::fileExists(lists + plainList)) << keep;
        for (const auto* other : {"notes.txt", "notes.xml", "alice.ABC.xml"})
            EXPECT_TRUE(Util::fileExists(lists + other)) << other;
    }
}

TEST_F(QueueManagerLifecycleTest, ShutdownRemovesFinishedBundlesWhenAskedAndSavesTheOthers) {
    const std::string dir = downloads() + "Done/";
    const std::string tth = test::makeTTH(9).toBase32();
    env->config.write("dl/Done/done.bin", "12345");
    // The size of 5 matches the "12345" on disk, and the token 41 is what findBundle() is asked
    // for below. With its single file finished, the bundle loads as completed.
    const std::string finished =
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
        "<Bundle Version=\"2\" Target=\"" + dir + "\" Token=\"41\" Added=\"1700000000\" Date=\"0\">\r\n"
        "\t<Finished\t Target=\"" + dir + "done.bin\" Size=\"5\" Added=\"1700000001\" TTH=\"" + tth +
        "\" TimeFinished=\"1700000100\"/>\r\n"
        "</Bundle>\r\n";
    for (const bool remove : {false, true}) {
        env->config.write("Bundles/Bundle41.xml", finished);
        // The bundle file is read when the queue starts, so it has to be in place before the
        // restart.
        env->restartQueue();
        auto done = queue().findBundle(41);
        ASSERT_TRUE(done);
        ASSERT_TRUE(done->isCompleted());
        auto queued = addBundle("Rel", {{"a.bin", test::makeTTH(1), 10}});

        env->settings().setBool(S::RemoveFinishedBundles, remove);
        queue().shutdown();
        // The pointer keeps the bundle object alive, so its file name can still be asked for after
        // the queue has dropped it.
        EXPECT_EQ(!remove, Util::fileExists(done->getBundleFile())) << remove;
        EXPECT_EQ(!remove, queue().isFileQueued(test::makeTTH(9))) << remove;
        // No second tick is fired in this test, so in the first round it is the shutdown that
        // writes this file.
        EXPECT_TRUE(Util::fileExists(queued->getBundleFile())) << remove;
        // Removing a finished bundle takes away its record, never the downloaded content.
        EXPECT_TRUE(Util::fileExists(dir + "done.bin"));
    }
}

TEST_F(QueueManagerLifecycleTest, MatchersCanBeReplacedWhileFilesAreBeingAdded) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::thread adder([&] {
        for (uint8_t i = 0; i < 40; ++i) {
            // The hashes run from 0 to 39 and from 100 to 139, so no file is a duplicate of
            // another.
            addBundle("Rel" + std::to_string(i), {{"x.nfo", test::makeTTH(i), 10}, {"thumbs.db", test::makeTTH(i + 100), 10}});
            started = true;
        }
        finished = true;
    });
    // Matchers are first replaced once a bundle has been added, so that the two threads overlap.
    while (!started)
        std::this_thread::yield();
    for (int i = 0; !finished; ++i) {
        // The pattern switches between one that matches x.nfo and one that does not, so the
        // matcher really changes on each pass.
        env->settings().setStr(S::HighPrioFiles, i % 2 ? "*.nfo" : "*.txt");
        queue().setMatchers();
    }
    adder.join();
    // Each of the 40 bundles was given two files, but thumbs.db is not queued, which leaves 40 and
    // not 80.
    EXPECT_EQ(40u, queue().getBundleFileCount());
}

} // namespace
} // namespace vesk
