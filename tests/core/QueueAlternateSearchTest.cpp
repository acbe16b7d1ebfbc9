/*
 * Checks when a queue searches a hub for other sources of its bundles, and what it logs and sends
 * when it does. A fixture wires the queue, a log recorder and a logged-in client to a scripted
 * hub; tests add one-file bundles, move the clock in steps and compare three traces: the bundle's
 * last search tick, the log text and the search line reaching the hub. Queue work and hub traffic
 * run beside the test thread, so checks wait for a trace or poll for it. The last test instead
 * runs results and searches against each other from two threads.
 */
#include <torvane/AdcHub.h>
#include <torvane/Bundle.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/Search.h>
#include <torvane/SearchManager.h>
#include <torvane/SearchResult.h>
#include <torvane/SettingsManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/LogRecorder.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

// The queue of a hub client logged in to the scripted hub, searching that hub for the sources of
// its bundles; time moves only by hand.
class QueueAlternateSearchTest : public ::testing::Test {
protected:
    // The recorder listens before the client connects, and both waits must succeed before a test
    // body starts, so the login exchange is over and the client is in its normal state. A failed
    // ASSERT here skips the body, but TearDown still runs.
    void SetUp() override {
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        queue().loadQueue(loader);
        LogManager::getInstance()->addListener(&log);
        hub.login();
        client = environment.connect(hub.url(), events);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
    }
    // The recorder is a fixture member, destroyed after TearDown, so it must be detached while it
    // still exists.
    void TearDown() override { LogManager::getInstance()->removeListener(&log); }

    static QueueManager& queue() { return *QueueManager::getInstance(); }
    static S& settings() { return *S::getInstance(); }

    // A bundle of one file and no source; a date within RecentBundleHours makes it recent.
    QueueItemPtr addBundle(const std::string& name, int64_t date) {
        BundleAddData data(name, Priority::DEFAULT, date);
        // The seed grows before use, so the first bundle hashes from 1, the second from 2. The
        // cast to one byte repeats values after 256 bundles in one test.
        BundleFileAddDataList files{{"a.bin", test::makeTTH(static_cast<uint8_t>(++seed)), 100000, Priority::DEFAULT}};
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. After a failure the lookup below still runs.
        EXPECT_TRUE(queue().createDirectoryBundleHooked({environment.config.path() + "dl/", HintedUser(), nullptr},
                                                        data, files, error))
            << error;
        return queue().findFile(environment.config.path() + "dl/" + name + "/a.bin");
    }

    // The whole line is compared, so an extra or missing field fails the test. With client id 7 it
    // begins "BSCH AAAB TO7/qa TR", followed by the file's hash in base32.
    std::string searchLineFor(const QueueItemPtr& file) const {
        return "BSCH AAAB TO" + std::to_string(client->getClientId()) + "/qa TR" + file->getTTH().toBase32();
    }
    static SearchPtr userSearch(const std::string& query, Priority priority) {
        auto search = std::make_shared<Search>();
        search->query = query;
        search->priority = static_cast<int>(priority);
        return search;
    }
    // A wait that yields nothing becomes readable text, which matches no expected search and shows
    // up in the failure message.
    std::string nextSearch() { return hub.waitForLine("BSCH").value_or("(no search)"); }
    bool queueLogged(const std::string& text) { return log.waitForText(text); }
    // The delay of a new bundle's search starts when the queue's task thread takes the bundle up.
    void passSecondsUntil(int seconds, const std::function<bool()>& done) {
        // The condition is tested before each one-second step, and the short real sleep gives the
        // task thread a chance to run. Running out of seconds reports nothing, so callers must
        // assert the outcome themselves.
        for (int second = 0; second < seconds && !done(); ++second) {
            environment.passTime(1000ms);
            std::this_thread::sleep_for(10ms);
        }
    }
    // Fires the minute event at the current tick without moving the clock.
    void passMinute() {
        TimerManager::getInstance()->fire(TimerManagerListener::Minute(), TimerManager::getTick());
    }

    // Members are destroyed in reverse order: the client reference goes before the hub, and the
    // events outlive the environment that was handed them.
    test::HubEvents events;
    test::HubClientEnvironment environment;
    test::ScopedInstances<DownloadManager, DirectoryListingManager> transfers;
    test::LogRecorder log;
    test::ScriptedAdcHub hub;
    ClientPtr client;
    int seed = 0;
};

TEST_F(QueueAlternateSearchTest, ANewBundleSearchesTheHubByTthTenSecondsAfterItsAddition) {
    // Taken before the addition, so it is a lower bound; the search may come later than ten
    // seconds, but not earlier.
    const auto added = TimerManager::getTick();
    const auto file = addBundle("Rel", 0);
    const auto bundle = file->getBundle();
    passSecondsUntil(30, [&] { return bundle->getLastSearch() != 0; });
    EXPECT_GE(bundle->getLastSearch(), added + 10000);
    EXPECT_TRUE(queueLogged("Searching the bundle Rel for alternatives, 1 search(es) queued. Next search in 60 minutes"));
    // The hub's queue lets it go 15 s after the login, the interval of a low-priority search.
    environment.passTime(5000ms);
    EXPECT_EQ(searchLineFor(file), nextSearch());
}

TEST_F(QueueAlternateSearchTest, AScheduledSearchOfABundleWhoseFilesArePausedDoesNothing) {
    const auto file = addBundle("Rel", 0);
    const auto bundle = file->getBundle();
    // The clock has not moved since the addition, so the pause lands before the delay can run out.
    queue().setFilePriority(file, Priority::PAUSED, false);
    passSecondsUntil(15, [&] { return !bundle->isSet(Bundle::FLAG_SCHEDULE_SEARCH); });
    // A cleared flag with a last search of 0 means the schedule was used up without searching.
    EXPECT_FALSE(bundle->isSet(Bundle::FLAG_SCHEDULE_SEARCH));
    EXPECT_EQ(0u, bundle->getLastSearch());
    const auto lines = log.lines("");
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Searching") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

TEST_F(QueueAlternateSearchTest, TheMinuteSearchQueuesARecentBundleAtLowPriority) {
    settings().setBool(S::AutoSearch, false);
    const auto file = addBundle("Fresh", std::time(nullptr) - 60);
    ASSERT_TRUE(file->getBundle()->isRecent());
    settings().setBool(S::AutoSearch, true);
    // Lets "first" go out at once; the waits below are counted from it.
    environment.passTime(31000ms);
    client->queueSearch(userSearch("first", Priority::NORMAL));
    EXPECT_NE(std::string::npos, nextSearch().find("ANfirst"));

    passMinute();
    // Waiting for the log line ensures the bundle's search is queued before "second" and "third",
    // which the order checked below depends on.
    ASSERT_TRUE(queueLogged(
        "Searching alternates for a RECENT bundle Fresh, 1 search(es) queued. Next recent search in 15 minutes"));
    // Queued behind a normal search that came later and ahead of a lowest one.
    client->queueSearch(userSearch("second", Priority::NORMAL));
    client->queueSearch(userSearch("third", Priority::LOWEST));
    // The steps of 10, 15 and 20 s put the sends at 10, 25 and 45 s after "first": normal, then
    // low, then lowest.
    environment.passTime(10000ms);
    EXPECT_NE(std::string::npos, nextSearch().find("ANsecond"));
    environment.passTime(15000ms);
    EXPECT_EQ(searchLineFor(file), nextSearch());
    environment.passTime(20000ms);
    EXPECT_NE(std::string::npos, nextSearch().find("ANthird"));
}

TEST_F(QueueAlternateSearchTest, ASearchAskedForWithoutAutomaticSearchesNamesNoNextSearch) {
    settings().setBool(S::AutoSearch, false);
    const auto file = addBundle("Rel", 0);
    // Twenty seconds exceed the 15 s interval after login, so the search can leave without another
    // step.
    environment.passTime(20000ms);
    const auto tick = TimerManager::getTick();
    EXPECT_EQ(1, queue().searchBundleAlternates(file->getBundle(), tick));
    EXPECT_TRUE(queueLogged("Searching the bundle Rel for alternatives, 1 search(es) queued."));
    EXPECT_EQ(tick, file->getBundle()->getLastSearch());
    EXPECT_EQ(searchLineFor(file), nextSearch());
}

// A hub thread matches a result against the bundle's search time while the queue searches again.
TEST_F(QueueAlternateSearchTest, AResultIsMatchedWhileTheBundleSearchesAgain) {
    settings().setBool(S::AutoSearch, false);
    settings().setBool(S::AutoAddSource, false);
    const auto file = addBundle("Rel", 0);
    // Carries the hash and size of the queued file, so it can be matched to the bundle.
    const auto result = std::make_shared<SearchResult>(
        HintedUser(UserPtr(new User(CID::generate())), hub.url()), SearchResult::TYPE_FILE, 3, 1, file->getSize(),
        "/Rel/a.bin", "127.0.0.1", file->getTTH(), "qa", 0, "", DirectoryContentInfo());
    std::atomic<bool> searching{true};
    std::thread hubThread([&] {
        while (searching)
            SearchManager::getInstance()->fire(SearchManagerListener::SearchResultReceived(), result);
    });
    // EXPECT keeps the loop going after a mismatch; an early return would destroy a joinable
    // thread, which terminates the program.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(1, queue().searchBundleAlternates(file->getBundle(), TimerManager::getTick()));
    // Must precede the join, since the thread loops until it sees false.
    searching = false;
    hubThread.join();
}

} // namespace
} // namespace vesk
