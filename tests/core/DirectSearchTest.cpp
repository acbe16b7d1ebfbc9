#include <torvane/ClientManager.h>
#include <torvane/DirectSearch.h>
#include <torvane/SearchManager.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/RemoteResults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::RemoteResult;
using PathSet = std::set<std::string>;

// The user is offline: the search itself goes nowhere, and the test plays the answers.
class DirectSearchTest : public ::testing::Test {
protected:
    std::unique_ptr<DirectSearch> start(int maxResults = 10) {
        auto search = std::make_shared<Search>();
        search->query = "x";
        search->token = "ds1";
        search->maxResults = maxResults;
        return std::make_unique<DirectSearch>(HintedUser(user, "adc://hub"), search, 5000);
    }

    void answer(const std::string& path, const std::string& token = "ds1") {
        SearchManager::getInstance()->fire(SearchManagerListener::SearchResultReceived(),
                                           RemoteResult{user, path, token}.make());
    }

    static void announce(int count) {
        ClientManager::getInstance()->fire(ClientManagerListener::DirectSearchEnd(), std::string("ds1"), count);
    }

    test::HubClientEnvironment env;
    UserPtr user = test::makeRemoteUser();
};

TEST_F(DirectSearchTest, WithoutAnswersItEndsAfterTheTimeout) {
    const auto search = start();
    env.passTime(5000ms);
    EXPECT_FALSE(search->finished());
    env.passTime(1ms);
    EXPECT_TRUE(search->finished());
    EXPECT_TRUE(search->hasTimedOut());
    PathSet paths;
    search->getPaths(paths, true);
    EXPECT_TRUE(paths.empty());
}

TEST_F(DirectSearchTest, AQuietSecondAfterTheAnswersEndsIt) {
    const auto search = start();
    answer("/a/b/f1.txt");
    answer("/a/b/f2.txt");
    answer("/a/b/");
    answer("/a/b/f3.txt", "DS1");
    EXPECT_EQ(search->getResultCount(), 3) << "tokens compare by their bytes";
    env.passTime(1000ms);
    EXPECT_FALSE(search->finished());
    env.passTime(1ms);
    EXPECT_TRUE(search->finished());
    EXPECT_FALSE(search->hasTimedOut());

    PathSet paths;
    search->getPaths(paths, true);
    EXPECT_EQ(paths, (PathSet{"/a/", "/a/b/"}));
    paths.clear();
    search->getPaths(paths, false);
    EXPECT_EQ(paths, (PathSet{"/a/b/", "/a/b/f1.txt", "/a/b/f2.txt"}));
}

TEST_F(DirectSearchTest, TheAnnouncedCountEndsItAtOnce) {
    const auto search = start();
    answer("/a");
    answer("/b");
    announce(3);
    EXPECT_FALSE(search->finished());
    EXPECT_EQ(search->getExpectedCount(), 3);
    answer("/c");
    EXPECT_TRUE(search->finished());

    const auto announced = start();
    answer("/a");
    answer("/b");
    announce(2);
    answer("/late");
    EXPECT_EQ(announced->getResultCount(), 2) << "no answers once all are in";
    EXPECT_TRUE(announced->finished());

    EXPECT_TRUE(start(0)->finished()) << "nothing asked for";
}

// A peer that answers beyond what it was asked for, and keeps answering within the second, must
// neither keep the search open nor grow it without end.
TEST_F(DirectSearchTest, AnswersBeyondTheAskedCountEndIt) {
    const auto search = start(2);
    for (int i = 0; i < 5; ++i) {
        answer("/extra" + std::to_string(i));
        env.passTime(500ms);
    }
    EXPECT_EQ(search->getResultCount(), 2) << "only the answers asked for";
    EXPECT_TRUE(search->finished());

    // An announcement beyond the asked count opens no more room either.
    const auto announcedMore = start(2);
    announce(1000000);
    for (int i = 0; i < 5; ++i) {
        answer("/flood" + std::to_string(i));
        env.passTime(500ms);
    }
    EXPECT_EQ(announcedMore->getResultCount(), 2) << "only the answers asked for";
    EXPECT_TRUE(announcedMore->finished());

    const auto announcedFewer = start();
    answer("/a");
    answer("/b");
    announce(1);
    EXPECT_TRUE(announcedFewer->finished()) << "all the announced answers are in";
}

// Holds the search manager's delivery of a result in the first listener, so that the delivery to
// the listeners after it, and every listener change, wait behind it until released.
class HeldDelivery : public SearchManagerListener {
public:
    HeldDelivery() : releasedFuture(released.get_future().share()) { SearchManager::getInstance()->addListener(this); }
    ~HeldDelivery() override { SearchManager::getInstance()->removeListener(this); }

    void on(SearchResultReceived, const SearchResultPtr&) noexcept override {
        entered.set_value();
        releasedFuture.wait();
    }
    void waitUntilHolding() { entered.get_future().wait(); }
    void release() { released.set_value(); }

private:
    std::promise<void> entered;
    std::promise<void> released;
    std::shared_future<void> releasedFuture;
};

TEST_F(DirectSearchTest, OnceFinishedNoAnswerIsTakenWhileTheEndNoticeIsStillUnregistering) {
    HeldDelivery held;
    const auto search = start();
    std::thread delivering([this] { answer("/late"); });
    held.waitUntilHolding();
    // The end notice finds all answers in and unregisters, which waits behind the held delivery.
    std::thread ending([] { announce(0); });
    ASSERT_TRUE(test::eventually([&] { return search->getExpectedCount() == 0; }));

    auto takenWhenFinished = std::async(std::launch::async, [&] {
        return search->finished() ? search->getResultCount() : -1;
    });
    // Room for a poll that wrongly comes back while the answer is still on its way.
    takenWhenFinished.wait_for(200ms);
    held.release();
    delivering.join();
    ending.join();
    EXPECT_EQ(takenWhenFinished.get(), search->getResultCount()) << "an answer came after finished";
}

} // namespace
} // namespace vesk
