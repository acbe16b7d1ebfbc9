/*
 * Delivers made-up search results through the SearchManager's listener event and checks how a
 * search instance groups, filters, ranks and expires. The fixture creates one instance without an
 * expiry and attaches a recorder that turns its events into words in firing order. Results are
 * judged against the search last given to the instance: by its token, by the TTH if it asks for
 * one, or by the terms in the path. The remaining tests cover searches that are refused and the
 * minute tick that removes expired instances.
 */
#include <torvane/SearchInstance.h>
#include <torvane/SearchManager.h>
#include <torvane/TimerManager.h>

#include "support/HubClientEnvironment.h"
#include "support/RemoteResults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using StringList = std::vector<std::string>;
using test::RemoteResult;

// Writes the events as words into one list, so that a single comparison checks which ones fired,
// how often and in what order. Queued and sent events add their token and hub count, as in "queued
// t1 2".
class InstanceEvents : public SearchInstanceListener {
public:
    void on(GroupedResultAdded, const GroupPtr&) noexcept override { names.push_back("added"); }
    void on(GroupedResultUpdated, const GroupPtr&, const ResultPtr&) noexcept override { names.push_back("updated"); }
    void on(ChildResultAdded, const ResultPtr&, const GroupPtr&) noexcept override { names.push_back("child"); }
    void on(Reset) noexcept override { names.push_back("reset"); }
    void on(HubSearchQueued, const std::string& token, uint64_t, size_t hubs) noexcept override {
        names.push_back("queued " + token + " " + std::to_string(hubs));
    }
    void on(HubSearchSent, const std::string& token, int hubs) noexcept override {
        names.push_back("sent " + token + " " + std::to_string(hubs));
    }
    void on(ResultFiltered) noexcept override { names.push_back("filtered"); }

    StringList names;
};

// Records the token and not the pointer, so the record holds no reference to an instance that is
// being removed.
class InstanceRemovals : public SearchManagerListener {
public:
    void on(SearchInstanceRemoved, const SearchInstancePtr& instance) noexcept override {
        removed.push_back(instance->getToken());
    }
    std::vector<uint32_t> removed;
};

class SearchInstanceTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so env stands before instance, which is fetched from
    // the SearchManager singleton here. By the time the body runs, events is built too and its
    // address can be registered.
    SearchInstanceTest() : instance(searches().createSearchInstance("owner", 0)) { instance->addListener(&events); }
    ~SearchInstanceTest() override {
        // The listener has to leave first: events is destroyed before the instance pointer is
        // released, because it is declared after it.
        instance->removeListener(&events);
        searches().removeSearchInstance(instance->getToken());
    }

    static SearchManager& searches() { return *SearchManager::getInstance(); }

    static SearchPtr tthSearch(const std::string& token) {
        auto search = std::make_shared<Search>();
        search->fileType = Search::TYPE_TTH;
        search->query = test::numberedTth(1).toBase32();
        search->token = token;
        return search;
    }

    // Enters at the manager's own event, so no hub or socket takes part. The instance has handled
    // the result when fire returns, which lets the tests check straight afterwards.
    static void deliver(const RemoteResult& result) {
        searches().fire(SearchManagerListener::SearchResultReceived(), result.make());
    }

    test::HubClientEnvironment env;
    SearchInstancePtr instance;
    InstanceEvents events;
};

TEST_F(SearchInstanceTest, ResultsGroupByTthOneChildPerUser) {
    // Without a search there is nothing to compare with, so the result is dropped and does not
    // even count as filtered.
    deliver({});
    EXPECT_TRUE(events.names.empty()) << "nothing before the first search";
    EXPECT_EQ(instance->getFilteredResultCount(), 0);

    instance->reset(tthSearch("t1"));
    const auto first = test::makeRemoteUser();
    const auto second = test::makeRemoteUser();
    deliver({first, "/a/x.bin", "t1", test::numberedTth(1)});
    deliver({second, "/b/x.bin", "t1", test::numberedTth(1)});
    deliver({second, "/b/copy.bin", "t1", test::numberedTth(1)});
    // The right token, but not the TTH asked for.
    deliver({first, "/a/y.bin", "t1", test::numberedTth(2)});
    // Another instance's answer.
    deliver({first, "/a/z.bin", "other", test::numberedTth(3)});

    // The first answer gives "added" and "child", the second user's gives "updated" and "child".
    // That user's second path gives nothing, as a user has one place in a group. The wrong TTH and
    // the foreign token end as the two "filtered".
    EXPECT_EQ(events.names, (StringList{"reset", "added", "child", "updated", "child", "filtered", "filtered"}));
    EXPECT_EQ(instance->getResultCount(), 1u);
    EXPECT_EQ(instance->getFilteredResultCount(), 2);
    ASSERT_TRUE(instance->getResult(test::numberedTth(1)));
    EXPECT_EQ(instance->getResult(test::numberedTth(1))->getHits(), 2u);
    // Fits 1 for the match plus 0.01 for each of the two hits, the same step that the ranking test
    // below measures.
    EXPECT_DOUBLE_EQ(instance->getResult(test::numberedTth(1))->getTotalRelevance(), 1.02);
    EXPECT_FALSE(instance->getResult(test::numberedTth(2)));

    // A new search starts empty: both the groups and the filtered count are dropped.
    instance->reset(tthSearch("t2"));
    EXPECT_EQ(instance->getResultCount(), 0u);
    EXPECT_EQ(instance->getFilteredResultCount(), 0);
}

// A big hub's users may all hold the file: each one's answer joins the group once, in arrival order.
TEST_F(SearchInstanceTest, EveryUserOfABigHubAnsweringOneTthJoinsItsGroupOnce) {
    // At this size, comparing each new answer with all the children before it would take about
    // five billion steps.
    constexpr size_t userCount = 100000;
    instance->reset(tthSearch("t1"));
    std::vector<UserPtr> users;
    for (size_t i = 0; i < userCount; ++i)
        users.push_back(test::makeRemoteUser(i % 2 == 0));
    for (const auto& user : users)
        deliver({user, "/share/x.bin", "t1", test::numberedTth(1)});
    // The step is 25000, so users 0, 25000, 50000 and 75000 answer again with another path.
    // Neither the hits nor the stored paths checked below may change.
    for (size_t i = 0; i < userCount; i += userCount / 4)
        deliver({users[i], "/other/x.bin", "t1", test::numberedTth(1)});

    const auto group = instance->getResult(test::numberedTth(1));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->getHits(), userCount);
    const auto children = group->getChildren();
    ASSERT_EQ(children.size(), userCount);
    for (size_t i = 0; i < userCount; ++i) {
        ASSERT_EQ(children[i]->getUser().user, users[i]) << i;
        ASSERT_EQ(children[i]->getPath(), "/share/x.bin") << i;
    }
    EXPECT_EQ(std::count(events.names.begin(), events.names.end(), "child"), static_cast<long>(userCount));
}

// The group with one source is delivered first, so arrival order alone would rank the two the
// wrong way round. All three names are equal, which leaves the number of sources as the
// difference.
TEST_F(SearchInstanceTest, TwoSourcesOutrankOneOfTheSameName) {
    auto search = std::make_shared<Search>();
    search->query = "x";
    search->token = "n";
    instance->reset(search);
    deliver({test::makeRemoteUser(), "/c/x.bin", "n", test::numberedTth(2)});
    deliver({test::makeRemoteUser(), "/a/x.bin", "n", test::numberedTth(1)});
    deliver({test::makeRemoteUser(), "/b/x.bin", "n", test::numberedTth(1)});

    const auto ranked = instance->getResultSet();
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0]->getTTH(), test::numberedTth(1));
    // Compared with a tolerance, since subtracting two doubles need not give exactly 0.01.
    EXPECT_NEAR(ranked[0]->getTotalRelevance() - ranked[1]->getTotalRelevance(), 0.01, 1e-9);
}

// Asked for parents, a user answers with the directories that hold its matches, whose own paths
// need not name the terms.
TEST_F(SearchInstanceTest, ParentsAskedForAreTakenWithoutTheTermsInTheirPath) {
    auto search = std::make_shared<Search>();
    search->query = "song";
    search->token = "p";
    search->returnParents = true;
    instance->reset(search);
    const auto user = test::makeRemoteUser();
    deliver({user, "/Share/Album/", "p", test::numberedTth(1)});
    deliver({user, "/Share/Songs/", "p", test::numberedTth(2)});
    deliver({user, "/Share/song.mp3", "p", test::numberedTth(4)});
    // Neither another search's answer nor an NMDC reply, which carries no token.
    deliver({user, "/Share/Other/", "elsewhere", test::numberedTth(3)});
    deliver({test::makeRemoteUser(true), "/Share/Nmdc/", "", test::numberedTth(5)});

    // Album, Songs and song.mp3 are taken although Album does not contain "song". The answer with
    // a foreign token and the one without a token are the two filtered.
    EXPECT_EQ(instance->getResultCount(), 3u);
    ASSERT_TRUE(instance->getResult(test::numberedTth(1)));
    EXPECT_EQ(instance->getFilteredResultCount(), 2);
    // A path that names the terms still ranks above one that does not.
    EXPECT_GT(instance->getResult(test::numberedTth(2))->getMatchRelevance(),
              instance->getResult(test::numberedTth(1))->getMatchRelevance());
}

TEST_F(SearchInstanceTest, AHubSearchWithoutHubsQueuesNothing) {
    // hubSearch resets the instance before it looks for hubs, so "reset" fires even though the
    // search then fails. No "queued" event follows, and both times stay 0.
    const auto info = instance->hubSearch({"adc://nowhere.example:1511"}, tthSearch("t"));
    EXPECT_TRUE(info.queuedHubUrls.empty());
    EXPECT_EQ(info.error, "Hub was not found");
    EXPECT_EQ(events.names, StringList{"reset"});
    EXPECT_EQ(instance->getTimeFromLastSearch(), 0u);
    EXPECT_EQ(instance->getQueueTime(), 0u);
}

TEST_F(SearchInstanceTest, UserSearchesNeedAnOnlineAdcUser) {
    std::string error;
    EXPECT_FALSE(instance->userSearch(HintedUser(test::makeRemoteUser(true), "nmdc://hub"), tthSearch("u"), error));
    EXPECT_EQ(error, "Direct search is not supported with NMDC users");
    EXPECT_FALSE(instance->userSearch(HintedUser(test::makeRemoteUser(), "adc://hub"), tthSearch("u"), error));
    EXPECT_EQ(error, "User offline");
    // A refused search has still become the current one, although both calls returned false.
    EXPECT_EQ(instance->getCurrentSearch()->token, "u");
}

TEST_F(SearchInstanceTest, InstancesExpireAtTheMinuteTickAfterTheirTime) {
    InstanceRemovals removals;
    searches().addListener(&removals);
    // The lifetime is in milliseconds, so this instance is due after 90 seconds. The tick at 60
    // seconds finds 30 left and keeps it, the one at 120 removes it. The fixture's lifetime of 0
    // means no expiry, hence the empty value below.
    const auto expiring = searches().createSearchInstance("api", 90000);
    EXPECT_FALSE(instance->getTimeToExpiration());
    EXPECT_EQ(expiring->getTimeToExpiration(), 90000u);
    EXPECT_EQ(searches().getSearchInstances().size(), 2u);
    EXPECT_EQ(searches().getSearchInstance(expiring->getToken()), expiring);

    env.passTime(60s);
    TimerManager::getInstance()->fire(TimerManagerListener::Minute(), TimerManager::getTick());
    EXPECT_TRUE(removals.removed.empty());
    // Passing the due time removes nothing by itself: the instance can still be asked until the
    // minute event fires.
    env.passTime(60s);
    EXPECT_EQ(expiring->getTimeToExpiration(), 0u) << "never below 0";
    TimerManager::getInstance()->fire(TimerManagerListener::Minute(), TimerManager::getTick());
    EXPECT_EQ(removals.removed, std::vector<uint32_t>{expiring->getToken()});
    EXPECT_FALSE(searches().getSearchInstance(expiring->getToken()));

    EXPECT_FALSE(searches().removeSearchInstance(expiring->getToken()));
    EXPECT_EQ(removals.removed.size(), 1u) << "an unknown token fires nothing";
    // Must come before the end of the test: the fixture's destructor removes its own instance, and
    // that event would reach a listener already destroyed.
    searches().removeListener(&removals);
}

} // namespace
} // namespace vesk
