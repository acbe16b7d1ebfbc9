#include "support/Eventually.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestCountryDatabase.h"
#include "support/TempConfigDirectory.h"

#include <torvane/ActivityManager.h>
#include <torvane/BufferedSocket.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/DebugManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/GeoManager.h>
#include <torvane/HashManager.h>
#include <torvane/HashValue.h>
#include <torvane/HttpDownload.h>
#include <torvane/MerkleTree.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShutdownSteps.h>
#include <torvane/Startup.h>
#include <torvane/TigerHash.h>
#include <torvane/TimerManager.h>
#include <torvane/UpdateManager.h>
#include <torvane/ViewFileManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The core's connectivity step detects from the machine's adapters and may look for a router, so
// the core starts in a network of the test's own.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateNetwork)
            GTEST_SKIP() << "no network namespace can be made here";
    }

    void start(const ModuleLoadFunction& moduleLoad = nullptr) {
        startup([this](const std::string& step) { steps.push_back(step); },
                [this](const std::string& message, bool, bool) {
                    messages.push_back(message);
                    return true;
                },
                nullptr, [](float) {}, nullptr, moduleLoad);
    }

    void stop(const ModuleStopFunction& moduleStop = nullptr, const ShutdownDeadlines& deadlines = {}) {
        shutdown([this](const std::string& step) { steps.push_back(step); }, [](float) {}, moduleStop,
                 [this] { moduleDestroyed = true; }, deadlines);
    }

    bool markerExists() const { return Util::fileExists(runningMarkerPath()); }

    bool stepReported(const std::string& step) const {
        return std::find(steps.begin(), steps.end(), step) != steps.end();
    }

    // The hash database's entry of a file outside the share; returns its path.
    std::string storeFileOutsideTheShare() {
        auto& hashes = *HashManager::getInstance();
        const auto outside = config.file("Elsewhere/gone.bin");
        TigerHash hash;
        hash.update(outside.data(), outside.size());
        const TTHValue root(hash.finalize());
        hashes.storeHashResult(outside, TigerTree(2048, 2048, root), 0, HashedFile(root, 1700000000, 2048), 0);
        hashes.flushHashResults(0);
        return outside;
    }

    // Stores a tree that no file entry uses, as a queued download's, and starts a maintenance run;
    // returns once the run asks the queue about that tree, which it then does when the returned
    // promise is kept.
    std::promise<void> startMaintenanceHeldAtTheQueue() {
        auto& hashes = *HashManager::getInstance();
        const std::string data(2048, 'q');
        TigerHash hash;
        hash.update(data.data(), data.size());
        hashes.storeTree(TigerTree(2048, 2048, TTHValue(hash.finalize())));
        std::promise<void> release;
        auto checks = hashes.getUsageChecks();
        checks.isFileQueued = [queued = checks.isFileQueued, released = release.get_future().share(),
                               this](const TTHValue& root) {
            if (!maintenanceAsked.exchange(true)) {
                maintenanceReached.set_value();
                released.wait();
            }
            queueExistedWhenAsked = QueueManager::getInstance() != nullptr;
            return queueExistedWhenAsked && queued(root);
        };
        hashes.setUsageChecks(std::move(checks));
        hashes.startOptimizer(false);
        maintenanceReached.get_future().wait();
        return release;
    }

    static bool coreExists() {
        return ResourceManager::getInstance() && SettingsManager::getInstance() && LogManager::getInstance() &&
               TimerManager::getInstance() && HashManager::getInstance() && ConnectivityManager::getInstance() &&
               DebugManager::getInstance() && GeoManager::getInstance() && UpdateManager::getInstance() &&
               ActivityManager::getInstance() && DirectoryListingManager::getInstance() &&
               ViewFileManager::getInstance();
    }

    static bool coreGone() {
        return !ResourceManager::getInstance() && !SettingsManager::getInstance() && !LogManager::getInstance() &&
               !TimerManager::getInstance() && !HashManager::getInstance() && !ConnectivityManager::getInstance() &&
               !DebugManager::getInstance() && !GeoManager::getInstance() && !UpdateManager::getInstance() &&
               !ActivityManager::getInstance() && !DirectoryListingManager::getInstance() &&
               !ViewFileManager::getInstance();
    }

    const bool privateNetwork = test::enterPrivateNetwork();
    test::TempConfigDirectory config;
    std::vector<std::string> steps;
    std::vector<std::string> messages;
    bool moduleDestroyed = false;
    std::atomic<bool> maintenanceAsked{false};
    std::promise<void> maintenanceReached;
    std::atomic<bool> queueExistedWhenAsked{false};
};

TEST_F(StartupTest, StartsAndStopsTheCoreInItsOrder) {
    std::vector<std::string> events;
    start([&](StartupLoader& loader) {
        loader.stepF("Module");
        loader.addPostLoadTask([&] { events.push_back("first task"); });
        loader.addPostLoadTask([&] { events.push_back("second task"); });
        events.push_back("module load");
    });
    EXPECT_EQ(events, (std::vector<std::string>{"module load", "first task", "second task"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"Hash database", "Download queue", "Shared files", "Country information",
                                               "Connectivity", "Module"}));
    EXPECT_TRUE(coreExists());
    // The hash database's maintenance asks both the share and the queue what they still use.
    const auto checks = HashManager::getInstance()->getUsageChecks();
    EXPECT_TRUE(checks.isRealPathShared);
    EXPECT_TRUE(checks.isFileQueued);
    EXPECT_TRUE(markerExists());

    steps.clear();
    stop([&](const StepFunction& stepF, const ProgressFunction&) {
        EXPECT_TRUE(coreExists());
        stepF("Stopping module");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"Saving hash data", "Saving the share cache", "Closing connections",
                                               "Saving settings", "Stopping module", "Shutting down."}));
    EXPECT_TRUE(moduleDestroyed);
    EXPECT_TRUE(coreGone());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(Util::fileExists(config.file("Veskline.xml")));
}

TEST_F(StartupTest, CountryDatabaseIsOpenedOnlyWhileCountriesAreShown) {
    if (!test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    ASSERT_TRUE(test::TestCountryDatabase::write(GeoManager::databasePath(), "FI"));
    start();
    EXPECT_EQ(GeoManager::getInstance()->lookupCountry("10.1.2.3"), "FI");
    stop();

    steps.clear();
    config.write("Veskline.xml", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Veskline>\r\n"
                                 "\t<Settings>\r\n<GetUserCountry>0</GetUserCountry>\t</Settings>\r\n</Veskline>\r\n");
    start();
    EXPECT_EQ(steps, (std::vector<std::string>{"Hash database", "Download queue", "Shared files", "Connectivity"}));
    EXPECT_EQ(GeoManager::getInstance()->lookupCountry("10.1.2.3"), "");
    stop();
}

TEST_F(StartupTest, MarkerOfAnEarlierRunIsLeftInPlace) {
    config.write("RUNNING", "left by a crash");
    start();
    EXPECT_EQ(config.read("RUNNING"), "left by a crash");
    stop();
    EXPECT_FALSE(markerExists());
}

TEST_F(StartupTest, StepsWithoutAStepFunction) {
    startup(nullptr, [](const std::string&, bool, bool) { return true; }, nullptr, [](float) {});
    shutdown(nullptr, [](float) {}, nullptr, nullptr);
    EXPECT_TRUE(coreGone());
}

TEST_F(StartupTest, AFailingModuleStopLeavesTheLaterSteps) {
    start();
    stop([](const StepFunction&, const ProgressFunction&) { throw std::runtime_error("stuck listener"); });
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Stopping the modules failed: stuck listener"), steps.end());
    EXPECT_EQ(steps.back(), "Shutting down.");
    EXPECT_TRUE(coreGone());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(Util::fileExists(config.file("Veskline.xml")));
}

TEST_F(StartupTest, ASocketThatStaysGivesUpAndKeepsTheCore) {
    start();
    ++BufferedSocket::liveCount;
    bool moduleStopped = false;
    ShutdownDeadlines deadlines;
    deadlines.sockets = 300ms;
    stop([&](const StepFunction&, const ProgressFunction&) { moduleStopped = true; }, deadlines);

    // The saves ran; nothing that the socket's thread might still use was destroyed.
    EXPECT_TRUE(moduleStopped);
    EXPECT_TRUE(Util::fileExists(config.file("Veskline.xml")));
    EXPECT_TRUE(ShutdownSteps::isAbandoned());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Waiting for the connections to close: gave up after 300 ms"),
              steps.end());
    EXPECT_FALSE(moduleDestroyed);
    EXPECT_TRUE(coreExists());
    EXPECT_TRUE(markerExists());

    --BufferedSocket::liveCount;
    ShutdownSteps::clearAbandoned();
    stop();
    EXPECT_TRUE(coreGone());
}

// A web client's proxied download from an outside server that keeps silent held the shut-down at
// its wait for the sockets, which then gave up and left the core undeleted.
TEST_F(StartupTest, AnHttpDownloadWaitingOnItsServerEndsWithTheShutDown) {
    start();
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<int> requests{0};
    test::ScriptedHttpServer server([&](const test::ScriptedHttpServer::Request&) {
        ++requests;
        released.wait();
        return std::string();
    });
    std::promise<std::string> result;
    auto resultText = result.get_future();
    std::unique_ptr<HttpDownload> download;
    download = std::make_unique<HttpDownload>(server.url("/silent"), [&] {
        result.set_value(download->failed ? download->resultText : "succeeded");
    });
    ASSERT_TRUE(test::eventually([&] { return requests == 1; }));

    ShutdownDeadlines deadlines;
    deadlines.sockets = 5s;
    stop(nullptr, deadlines);
    release.set_value();

    EXPECT_FALSE(ShutdownSteps::isAbandoned());
    EXPECT_TRUE(coreGone());
    ASSERT_EQ(resultText.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(resultText.get(), "Disconnected (" + server.url("/silent") + ")");
    ShutdownSteps::clearAbandoned();
}

// The queue's check joins the share's: set after it, it used to replace it, and then no maintenance
// run dropped the entry of a file that had left the share.
TEST_F(StartupTest, TheHashMaintenanceAsksTheShareWhatItHolds) {
    start();
    auto& hashes = *HashManager::getInstance();
    const auto outside = storeFileOutsideTheShare();
    HashedFile stored;
    ASSERT_NO_THROW(hashes.getIndexedFileInfo(outside, stored));

    hashes.startOptimizer(false);
    ASSERT_TRUE(test::eventually([&] { return !hashes.isOptimizerRunning(); }));
    EXPECT_THROW(hashes.getIndexedFileInfo(outside, stored), HashException);
    stop();
}

// The share's shut-down waits for a maintenance run, but a module (the web API) may start one after
// it; such a run asks the queue about the trees it walks, and the queue used to be deleted under it.
TEST_F(StartupTest, TheShutDownWaitsForAMaintenanceRunThatAModuleStarted) {
    start();
    std::thread releaser;
    stop([&](const StepFunction&, const ProgressFunction&) {
        // Let go of the run only once the shut-down has had time to go past it.
        releaser = std::thread([release = startMaintenanceHeldAtTheQueue()]() mutable {
            std::this_thread::sleep_for(300ms);
            release.set_value();
        });
    });
    releaser.join();
    EXPECT_TRUE(queueExistedWhenAsked);
    EXPECT_FALSE(ShutdownSteps::isAbandoned());
    EXPECT_TRUE(moduleDestroyed);
    EXPECT_TRUE(coreGone());
}

TEST_F(StartupTest, AMaintenanceRunThatGoesOnGivesUpAndKeepsTheCore) {
    start();
    std::promise<void> release;
    ShutdownDeadlines deadlines;
    deadlines.maintenance = 300ms;
    bool deletedUnderTheRun = false;
    shutdown([this](const std::string& step) { steps.push_back(step); }, [](float) {},
             [&](const StepFunction&, const ProgressFunction&) { release = startMaintenanceHeldAtTheQueue(); },
             [&] {
                 deletedUnderTheRun = true;
                 release.set_value();
             },
             deadlines);
    ASSERT_FALSE(deletedUnderTheRun);

    EXPECT_TRUE(ShutdownSteps::isAbandoned());
    EXPECT_TRUE(stepReported("Waiting for the hash database maintenance: gave up after 300 ms"));
    EXPECT_TRUE(Util::fileExists(config.file("Veskline.xml")));
    EXPECT_TRUE(coreExists());
    EXPECT_TRUE(markerExists());

    release.set_value();
    ASSERT_TRUE(test::eventually([] { return !HashManager::getInstance()->isOptimizerRunning(); }));
    EXPECT_TRUE(queueExistedWhenAsked);
    ShutdownSteps::clearAbandoned();
    stop();
    EXPECT_TRUE(coreGone());
}


// The daemon stops the listeners before the core's shut-down, but the core did not: a datagram that
// came while the core was being deleted was routed to managers already gone.
TEST_F(StartupTest, TheSearchPortIsClosedBeforeTheCoreIsDeleted) {
    start();
    ASSERT_FALSE(SearchManager::getInstance()->getPort().empty());
    std::string portWhileDeleting = "not asked";
    shutdown([](const std::string&) {}, [](float) {}, nullptr,
             [&] { portWhileDeleting = SearchManager::getInstance()->getPort(); });
    EXPECT_EQ(portWhileDeleting, "");
    EXPECT_TRUE(coreGone());
}

} // namespace
} // namespace vesk
