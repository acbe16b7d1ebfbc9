/*
 * Checks searching and queue matching in a DirectoryListing by collecting the listener events it
 * fires and comparing them, in order, with an expected list. Most tests run on the calling thread,
 * where time moves only when the test advances the clock and fires the timer's Second event by
 * hand. The last two give the listing its own task thread, park that thread inside the search
 * announcement and drop the last reference meanwhile, to see what teardown leaves behind.
 */
#include <torvane/ClientManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/Search.h>
#include <torvane/TimerManager.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/TestTimerClock.h"
#include "support/ThreadWaits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using Directory = DirectoryListing::Directory;

const std::string hubUrl = "adc://hub.example:1511";

// Flattens each callback into a string so that a whole run compares as one vector. Nothing here is
// locked, so it suits only listings that run their tasks on the test's own thread.
class SearchRecorder : public DirectoryListingListener {
public:
    std::vector<std::string> events;

    void on(SearchStarted) noexcept override { events.push_back("started"); }
    void on(SearchFailed, bool timedOut) noexcept override {
        events.push_back(std::string("failed ") + (timedOut ? "timed out" : "not timed out"));
    }
    void on(DirectoryChanged, const std::string& path, DirectoryLoadType) noexcept override {
        events.push_back("changed " + path);
    }
    void on(QueueMatched, const std::string& text) noexcept override { events.push_back("matched " + text); }
};

// The default path is the root, so a search covers the whole tree unless the caller names a
// directory.
SearchPtr searchFor(const std::string& terms, const std::string& path = "/") {
    auto search = std::make_shared<Search>();
    search->query = terms;
    search->path = path;
    search->token = "t1";
    return search;
}

// Listings that are not browsed run their tasks at once, so every step is seen as it returns.
class DirectoryListingSearchTest : public ::testing::Test {
protected:
    void SetUp() override { alice = hub.join("alice"); }

    std::unique_ptr<DirectoryListing> fullList() {
        // The second argument is true for a partial list and the fourth for a listing with its own
        // task thread; both are off here.
        auto listing = std::make_unique<DirectoryListing>(HintedUser(alice->getUser(), hubUrl), false, "", false, false);
        auto* root = listing->getRoot().get();
        auto music = Directory::create(root, "Music", Directory::TYPE_COMPLETE, 0);
        Directory::create(music.get(), "Rock", Directory::TYPE_COMPLETE, 0)->addFile("song.mp3", 100, TTHValue());
        // For "rock" the tree yields two results: /Music/ through the directory Rock, and /Other/
        // through its two files.
        auto other = Directory::create(root, "Other", Directory::TYPE_COMPLETE, 0);
        other->addFile("rock one.mp3", 100, TTHValue());
        other->addFile("rock two.mp3", 100, TTHValue());
        listing->addListener(&recorder);
        return listing;
    }

    // Members are destroyed in reverse order, so the clock and the queue environment outlive the
    // hub and its user.
    test::TestTimerClock clock;
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    SearchRecorder recorder;
    OnlineUserPtr alice;
};

TEST_F(DirectoryListingSearchTest, AFullListIsSearchedInTheTreeAndTheClientStepsThroughTheResults) {
    auto listing = fullList();
    listing->addSearchTask(searchFor("rock"));
    // A matching directory stands for its parent; a directory of several matching files is one result.
    EXPECT_EQ((std::vector<std::string>{"started", "changed /Music/"}), recorder.events);

    // The argument true steps backwards. The cursor starts on the first of two results, so back
    // fails, forward reaches /Other/ and forward again fails. A failed step leaves the cursor in
    // place, so the last step back lands on /Music/.
    EXPECT_FALSE(listing->nextResult(true));
    EXPECT_TRUE(listing->nextResult(false));
    EXPECT_EQ("changed /Other/", recorder.events.back());
    EXPECT_FALSE(listing->nextResult(false));
    EXPECT_TRUE(listing->nextResult(true));
    EXPECT_EQ("changed /Music/", recorder.events.back());
}

TEST_F(DirectoryListingSearchTest, ASearchBelowAPathThatIsNotInTheTreeFailsAtOnce) {
    auto listing = fullList();
    listing->addSearchTask(searchFor("rock", "/Nowhere/"));
    EXPECT_EQ((std::vector<std::string>{"started", "failed not timed out"}), recorder.events);
    EXPECT_FALSE(listing->nextResult(false));
}

TEST_F(DirectoryListingSearchTest, AnotherUsersPartialListIsSearchedDirectlyUntilTheTimeout) {
    DirectoryListing listing(HintedUser(alice->getUser(), hubUrl), true, "", false, false);
    listing.addListener(&recorder);
    listing.addSearchTask(searchFor("rock"));
    EXPECT_EQ((std::vector<std::string>{"started"}), recorder.events);

    auto* timer = TimerManager::getInstance();
    clock.advance(std::chrono::milliseconds(DirectoryListing::DIRECT_SEARCH_TIMEOUT_MS));
    timer->fire(TimerManagerListener::Second(), TimerManager::getTick());
    // A search aged exactly the timeout is still running; one millisecond more ends it.
    EXPECT_EQ(1u, recorder.events.size());
    clock.advance(std::chrono::milliseconds(1));
    timer->fire(TimerManagerListener::Second(), TimerManager::getTick());
    EXPECT_EQ((std::vector<std::string>{"started", "failed timed out"}), recorder.events);
    // The search ended: later ticks change nothing.
    timer->fire(TimerManagerListener::Second(), TimerManager::getTick() + 10'000);
    EXPECT_EQ(2u, recorder.events.size());
}

TEST_F(DirectoryListingSearchTest, MatchingAListThatHoldsNoQueuedFile) {
    auto listing = fullList();
    listing->addQueueMatchTask();
    EXPECT_EQ((std::vector<std::string>{"matched No matching files were found!"}), recorder.events);
}

// Holds the listing's task thread inside the announcement of a search until the test lets it go.
class HeldSearchStart : public DirectoryListingListener {
public:
    // A promise can be set only once, and a second set_value would throw inside a noexcept
    // callback and terminate, so each instance serves a single search.
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> closed{false};

    void on(SearchStarted) noexcept override {
        entered.set_value();
        release.get_future().wait();
    }
    void on(Closed) noexcept override { closed = true; }
};

TEST_F(DirectoryListingSearchTest, ADirectSearchStillStartingWhenTheLastReferenceGoesLeavesTheTimerToo) {
    auto listing = std::make_shared<DirectoryListing>(HintedUser(alice->getUser(), hubUrl), true, "", true, false);
    HeldSearchStart held;
    listing->addListener(&held);
    listing->addSearchTask(searchFor("rock"));
    // Without this wait the reference could go before the search had begun.
    held.entered.get_future().wait();

    std::thread dropping;
    // The destructor waits for the task thread; the search then goes on to join the timer.
    EXPECT_TRUE(test::releaseOnAnotherThread(listing, dropping));
    // This must precede the join: the destructor waits for the task thread, which waits for this
    // promise.
    held.release.set_value();
    dropping.join();

    // A listing left in the timer is called here after it was freed.
    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
}

TEST_F(DirectoryListingSearchTest, AClosedListingWhoseLastReferenceGoesBeforeItsTaskThreadEndsStillReportsItClosed) {
    auto listing = std::make_shared<DirectoryListing>(HintedUser(alice->getUser(), hubUrl), true, "", true, false);
    HeldSearchStart held;
    listing->addListener(&held);
    listing->addSearchTask(searchFor("rock"));
    held.entered.get_future().wait();
    // The task thread is still held, so anything closing leaves to it must wait until the search
    // start returns.
    listing->close();

    std::thread dropping;
    EXPECT_TRUE(test::releaseOnAnotherThread(listing, dropping));
    held.release.set_value();
    dropping.join();

    // Read after the join, when the dropping thread has finished.
    EXPECT_TRUE(held.closed);
}

} // namespace
} // namespace vesk
