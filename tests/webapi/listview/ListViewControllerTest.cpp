#include "webapi/api/ApiTestEnvironment.h"
#include "webapi/listview/ListViewTestItems.h"
#include "webapi/listview/ListViewTestModule.h"

#include "api/ApiRouter.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "listview/ListViewController.h"
#include "server/WebServerManager.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::makeItem;
using webserver::test::TestItemPtr;

namespace {

using TestView = ListViewController<TestItemPtr, webserver::test::TEST_PROPERTY_COUNT>;

// A module that owns one view over a vector of the test.
class TestModule : public webserver::test::ListViewTestModule {
public:
    TestModule(Session* session, std::vector<TestItemPtr>& items,
               const PropertyItemHandler<TestItemPtr>& handler = webserver::test::testItemHandler)
        : ListViewTestModule(session), view("test_view", this, handler, [&items] { return items; }, 200) {}
    TestModule(Session* session, TestView::ItemListFunction itemList)
        : ListViewTestModule(session),
          view("test_view", this, webserver::test::testItemHandler, std::move(itemList), 200) {}

    TestView view;
};

using Answer = webserver::test::ListViewTestModule::Answer;

json fullItem(const TestItemPtr& item) {
    return {{"id", item->name},
            {"properties",
             {{"name", item->name},
              {"description", item->description},
              {"size", item->size},
              {"time", item->time},
              {"speed", item->speed},
              {"count", item->count},
              {"tags", item->tags}}}};
}

json idOnly(const TestItemPtr& item) {
    return {{"id", item->name}};
}

class ListViewControllerTest : public ::testing::Test {
protected:
    ListViewControllerTest()
        : session(std::make_shared<Session>(env.addUser("viewer", "pw"), "token", Session::TYPE_PLAIN, env.server(), 0,
                                            "127.0.0.1")),
          module(std::make_unique<TestModule>(session.get(), items)) {}

    TestView& view() { return module->view; }

    Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return module->call(session, method, "/api/v1/test/test_view" + path, body);
    }

    // One update run; the event's data, or null when the run sent nothing.
    json update() { return module->update(view(), "test_view_updated"); }

    json open(const std::string& sortProperty, int start, int maxCount, bool ascending = true) {
        EXPECT_EQ(call("POST", "/settings",
                       {{"sort_property", sortProperty},
                        {"sort_ascending", ascending},
                        {"range_start", start},
                        {"max_count", maxCount}})
                      .status,
                  204);
        return update();
    }

    TestItemPtr add(const std::string& name, double size = 0, double count = 0) {
        auto item = makeItem(name, size, count);
        items.push_back(item);
        return item;
    }

    uint32_t addFilter(const json& body) {
        const auto answer = call("POST", "/filter", body);
        EXPECT_EQ(answer.status, 200) << answer.error.dump();
        return answer.data["id"].get<uint32_t>();
    }

    static json ids(const json& data) {
        json names = json::array();
        for (const auto& element : data["items"]) {
            names.push_back(element["id"]);
        }
        return names;
    }

    test::ApiTestEnvironment env;
    std::vector<TestItemPtr> items;
    SessionPtr session;
    std::unique_ptr<TestModule> module;
};

TEST_F(ListViewControllerTest, NothingIsSentUntilASortPropertyIsSet) {
    const auto b = add("b"), a = add("a"), c = add("c");
    EXPECT_FALSE(view().isActive());
    EXPECT_TRUE(update().is_null());
    EXPECT_EQ(call("GET", "/items/0/10").data, json::array());

    EXPECT_EQ(call("POST", "/settings", {{"range_start", 0}, {"max_count", 3}}).status, 204);
    EXPECT_TRUE(view().isActive());
    EXPECT_TRUE(update().is_null());

    EXPECT_EQ(call("POST", "/settings", {{"sort_property", "name"}, {"sort_ascending", true}}).status, 204);
    EXPECT_EQ(update(), (json{{"range_start", 0},
                              {"items", {fullItem(a), fullItem(b), fullItem(c)}},
                              {"matching_items", 3},
                              {"total_items", 3}}));
    EXPECT_TRUE(update().is_null()) << "nothing changed";
}

// Changes reported while the client has not named a sort property yet are applied once it has: the
// view must neither keep an item that went nor miss one that came meanwhile.
TEST_F(ListViewControllerTest, ChangesBeforeASortPropertyWaitForIt) {
    const auto a = add("a"), b = add("b");
    EXPECT_EQ(call("POST", "/settings", {{"range_start", 0}, {"max_count", 10}}).status, 204);
    const auto c = makeItem("c");
    view().onItemAdded(c);
    view().onItemRemoved(a);
    b->count = 4;
    view().onItemUpdated(b, {webserver::test::TEST_COUNT});
    EXPECT_TRUE(update().is_null());

    EXPECT_EQ(call("POST", "/settings", {{"sort_property", "name"}, {"sort_ascending", true}}).status, 204);
    EXPECT_EQ(update(),
              (json{{"range_start", 0}, {"items", {fullItem(b), fullItem(c)}}, {"matching_items", 2}, {"total_items", 2}}));
    EXPECT_TRUE(update().is_null());
}

TEST_F(ListViewControllerTest, EventsCarryOnlyWhatTheClientDoesNotKnow) {
    const auto a = add("a"), b = add("b"), c = add("c"), d = add("d"), e = add("e");
    open("name", 0, 3);

    b->count = 7;
    view().onItemUpdated(b, {webserver::test::TEST_COUNT});
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", {idOnly(a), {{"id", "b"}, {"properties", {{"count", 7.0}}}}, idOnly(c)}}}));

    const auto aa = makeItem("aa");
    view().onItemAdded(aa);
    EXPECT_EQ(update(), (json{{"range_start", 0},
                              {"items", {idOnly(a), fullItem(aa), idOnly(b)}},
                              {"matching_items", 6},
                              {"total_items", 6}}));

    view().onItemRemoved(a);
    EXPECT_EQ(update(), (json{{"range_start", 0},
                              {"items", {idOnly(aa), idOnly(b), fullItem(c)}},
                              {"matching_items", 5},
                              {"total_items", 5}}));

    // A change outside the window sends the window by id alone.
    view().onItemUpdated(e, {webserver::test::TEST_COUNT});
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", {idOnly(aa), idOnly(b), idOnly(c)}}}));

    // Changes for items the view does not hold change nothing.
    view().onItemRemoved(makeItem("stranger"));
    view().onItemUpdated(makeItem("stranger"), {webserver::test::TEST_COUNT});
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", {idOnly(aa), idOnly(b), idOnly(c)}}}));
    (void)d;
}

TEST_F(ListViewControllerTest, PendingChangesOfOneItemMerge) {
    const auto a = add("a"), b = add("b");
    open("name", 0, 10);

    const auto fresh = makeItem("c");
    view().onItemAdded(fresh);
    view().onItemRemoved(fresh);
    view().onItemRemoved(b);
    view().onItemAdded(b);
    EXPECT_EQ(ids(update()), (json{"a"})) << "a pending removal outranks a later addition";

    a->count = 1;
    a->size = 2;
    view().onItemUpdated(a, {webserver::test::TEST_COUNT});
    view().onItemUpdated(a, {webserver::test::TEST_SIZE});
    EXPECT_EQ(update()["items"][0]["properties"], (json{{"count", 1.0}, {"size", 2.0}}));

    // An update followed by an addition of a held item leaves an addition, which changes nothing.
    view().onItemUpdated(a, {webserver::test::TEST_COUNT});
    view().onItemAdded(a);
    EXPECT_EQ(update()["items"], (json{idOnly(a)}));
}

TEST_F(ListViewControllerTest, TheWindowFollowsItsItemsWhenOthersComeAndGoBeforeIt) {
    std::vector<TestItemPtr> byCount;
    for (int i = 0; i < 10; ++i) {
        byCount.push_back(add("c" + std::to_string(i), 0, i * 10));
    }
    EXPECT_EQ(ids(open("count", 5, 3)), (json{"c5", "c6", "c7"}));

    const auto early = makeItem("x", 0, 15);
    view().onItemAdded(early);
    const auto shifted = update();
    EXPECT_EQ(shifted["range_offset"], 1);
    EXPECT_EQ(shifted["range_start"], 6);
    EXPECT_EQ(shifted["items"], (json{idOnly(byCount[5]), idOnly(byCount[6]), idOnly(byCount[7])}));

    // The stored start stays 5; a removal behind it moves nothing.
    view().onItemRemoved(byCount[8]);
    const auto after = update();
    EXPECT_FALSE(after.contains("range_offset"));
    EXPECT_EQ(after["range_start"], 5);
    EXPECT_EQ(after["items"], (json{fullItem(byCount[4]), idOnly(byCount[5]), idOnly(byCount[6])}));

    // A removal before the start keeps the same items in the window.
    view().onItemRemoved(early);
    const auto back = update();
    EXPECT_EQ(back["range_offset"], -1);
    EXPECT_EQ(back["range_start"], 4);
    EXPECT_EQ(ids(back), (json{"c4", "c5", "c6"}));

    // A start beyond every item goes back to the first.
    EXPECT_EQ(call("POST", "/settings", {{"range_start", 100}}).status, 204);
    const auto reset = update();
    EXPECT_EQ(reset["range_offset"], -100);
    EXPECT_EQ(reset["range_start"], 0);
    EXPECT_EQ(ids(reset), (json{"c0", "c1", "c2"}));
}

// Changes of one run are applied in bulk and land where one change after another would.
TEST_F(ListViewControllerTest, ABatchOfChangesKeepsTheWindowOnItsItems) {
    std::vector<TestItemPtr> byCount;
    for (int i = 0; i < 10; ++i) {
        byCount.push_back(add("c" + std::to_string(i), 0, i * 10));
    }
    open("count", 5, 3);

    const auto before = makeItem("before", 0, 15);
    // Equal to the last item before the window: it lands after it, in the window.
    const auto tie = makeItem("tie", 0, 40);
    const auto inside = makeItem("inside", 0, 55);
    view().onItemAdded(inside);
    view().onItemRemoved(byCount[1]);
    view().onItemAdded(tie);
    view().onItemAdded(before);
    const auto batch = update();
    EXPECT_FALSE(batch.contains("range_offset"));
    EXPECT_EQ(batch["range_start"], 5);
    EXPECT_EQ(batch["items"], (json{fullItem(tie), idOnly(byCount[5]), fullItem(inside)}));
    EXPECT_EQ(batch["total_items"], 12);
    EXPECT_EQ(ids({{"items", call("GET", "/items/0/12").data}}),
              (json{"c0", "before", "c2", "c3", "c4", "tie", "c5", "inside", "c6", "c7", "c8", "c9"}));
}

// Updates that take items out of a filter or bring them back in are applied in bulk too, beside
// additions and removals, and land as the others do.
TEST_F(ListViewControllerTest, UpdatesAcrossAFilterKeepTheWindowOnItsItems) {
    std::vector<TestItemPtr> byCount;
    for (int i = 0; i < 10; ++i) {
        byCount.push_back(add("c" + std::to_string(i), 1, i * 10));
    }
    const auto hiddenEarly = add("hiddenEarly", 0, 15), hiddenTie = add("hiddenTie", 0, 40);
    const auto hiddenLate = add("hiddenLate", 0, 75);
    addFilter({{"method", 0}, {"property", "size"}, {"pattern", ">0"}});
    EXPECT_EQ(ids(open("count", 5, 3)), (json{"c5", "c6", "c7"}));

    const auto crossTo = [this](const TestItemPtr& item, double size) {
        item->size = size;
        view().onItemUpdated(item, {webserver::test::TEST_SIZE});
    };
    crossTo(byCount[1], 0);
    crossTo(hiddenLate, 1);
    crossTo(byCount[6], 0);
    crossTo(hiddenEarly, 1);
    crossTo(hiddenTie, 1);
    crossTo(byCount[3], 0);
    view().onItemRemoved(byCount[2]);
    crossTo(byCount[5], 2);
    view().onItemAdded(makeItem("added", 1, 5));

    // Three left before the start and two joined before it; the third newcomer ties with the last
    // item before the window and lands after it, in the window. The counts stay as they were.
    EXPECT_EQ(update(), (json{{"range_offset", -1},
                              {"range_start", 4},
                              {"items", {fullItem(hiddenTie), {{"id", "c5"}, {"properties", {{"size", 2.0}}}},
                                         idOnly(byCount[7])}}}));
    EXPECT_EQ(ids({{"items", call("GET", "/items/0/10").data}}),
              (json{"c0", "added", "hiddenEarly", "c4", "hiddenTie", "c5", "c7", "hiddenLate", "c8", "c9"}));
}

// Newcomers near each other and far apart, before, among and after the items, ties included:
// each lands where a single insert would put it.
TEST_F(ListViewControllerTest, ABatchOfNewcomersMergesIntoItsPlaces) {
    for (int i = 0; i < 20; ++i) {
        add("c" + std::to_string(i), 0, i * 10);
    }
    open("count", 0, 0);
    const std::vector<std::pair<std::string, double>> newcomers{
        {"last", 500}, {"tie0", 0}, {"n1", 1}, {"n2", 2}, {"n3", 3}, {"tie50", 50}, {"first", -5}, {"n185", 185},
    };
    for (const auto& [name, count] : newcomers) {
        view().onItemAdded(makeItem(name, 0, count));
    }
    update();
    EXPECT_EQ(ids({{"items", call("GET", "/items/0/28").data}}),
              (json{"first", "c0", "tie0", "n1", "n2", "n3", "c1", "c2", "c3", "c4", "c5", "tie50", "c6", "c7",
                    "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15", "c16", "c17", "c18", "n185", "c19",
                    "last"}));
}

TEST_F(ListViewControllerTest, WindowWithoutSizeOrBeyondTheMatchingItems) {
    for (int i = 0; i < 10; ++i) {
        add("c" + std::to_string(i));
    }
    EXPECT_EQ(call("POST", "/settings", {{"sort_property", "name"}, {"range_start", 0}}).status, 204);
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"matching_items", 10}, {"total_items", 10}}));

    addFilter({{"method", 0}, {"property", "name"}, {"pattern", "c1"}});
    EXPECT_EQ(call("POST", "/settings", {{"range_start", 5}, {"max_count", 0}}).status, 204);
    EXPECT_EQ(update(), (json{{"range_start", 5}, {"matching_items", 1}}));

    EXPECT_EQ(call("POST", "/settings", {{"range_start", 0}}).status, 204);
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", json::array()}}));
}

// The largest start the settings take, pushed further by items that come before it, whether they
// arrive or start to match: the window goes back to the first item instead of running past the range.
TEST_F(ListViewControllerTest, TheLargestStartSurvivesItemsComingBeforeIt) {
    constexpr int largest = std::numeric_limits<int32_t>::max();
    const auto low = add("low", 0, 10);
    const auto high = add("high", 0, 40);
    addFilter({{"method", 0}, {"property", "count"}, {"pattern", "<30"}});
    open("count", largest, 3);

    const auto arrived = makeItem("arrived", 0, 20);
    view().onItemAdded(arrived);
    const auto afterArrival = update();
    EXPECT_EQ(afterArrival["range_offset"], -largest);
    EXPECT_EQ(afterArrival["range_start"], 0);
    EXPECT_EQ(afterArrival["items"], (json{idOnly(low), fullItem(arrived)}));

    EXPECT_EQ(call("POST", "/settings", {{"range_start", largest}}).status, 204);
    update();
    high->count = 25;
    view().onItemUpdated(high, {webserver::test::TEST_COUNT});
    const auto afterMatch = update();
    EXPECT_EQ(afterMatch["range_offset"], -largest);
    EXPECT_EQ(afterMatch["range_start"], 0);
    EXPECT_EQ(ids(afterMatch), (json{"low", "arrived", "high"}));
}

TEST_F(ListViewControllerTest, SortingIsStableInBothDirections) {
    const auto first = add("first", 0, 1), second = add("second", 0, 1), big = add("big", 0, 2);
    const auto unknown = add("unknown", 0, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(ids(open("count", 0, 10)), (json{"first", "second", "big", "unknown"}));

    const auto third = makeItem("third", 0, 1);
    view().onItemAdded(third);
    EXPECT_EQ(ids(update()), (json{"first", "second", "third", "big", "unknown"}));

    // Only the direction changes: a whole sort, and items the client has keep their properties.
    EXPECT_EQ(call("POST", "/settings", {{"sort_ascending", false}}).status, 204);
    const auto descending = update();
    EXPECT_EQ(ids(descending), (json{"big", "first", "second", "third", "unknown"}));
    EXPECT_FALSE(descending["items"][0].contains("properties"));

    const auto another = makeItem("another", 0, 1);
    view().onItemAdded(another);
    EXPECT_EQ(ids(update()), (json{"big", "first", "second", "third", "another", "unknown"}));
    (void)first, (void)second, (void)big, (void)unknown;
}

// A whole sort and single inserts agree on every kind of number: signs, both zeros (equal, so in
// load order), tiny and huge ones, infinities, and values that are no number (last either way).
TEST_F(ListViewControllerTest, NumbersOfEveryKindSortAsSingleInsertsPlaceThem) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::pair<std::string, double>> loaded{
        {"one", 1},          {"zero", 0.0},  {"huge", 1e300}, {"nan", nan},          {"minusInf", -inf},
        {"minusZero", -0.0}, {"tiny", 1e-300}, {"inf", inf},  {"minusTiny", -1e-300}, {"minusOne", -1},
    };
    for (const auto& [name, count] : loaded) {
        add(name, 0, count);
    }
    const json ascending{"minusInf", "minusOne", "minusTiny", "zero", "minusZero", "tiny", "one", "huge", "inf", "nan"};
    const json descending{"inf", "huge", "one", "tiny", "zero", "minusZero", "minusTiny", "minusOne", "minusInf", "nan"};
    EXPECT_EQ(ids(open("count", 0, 20, true)), ascending);

    // The same numbers one by one into a view that holds an item of each.
    for (const auto& [name, count] : loaded) {
        view().onItemAdded(makeItem("+" + name, 0, count));
    }
    json interleaved = json::array();
    for (const auto& name : ascending) {
        interleaved.push_back(name);
        interleaved.push_back("+" + name.get<std::string>());
    }
    // Equal zeros: each newcomer goes after every equal item.
    interleaved[6] = "zero", interleaved[7] = "minusZero", interleaved[8] = "+zero", interleaved[9] = "+minusZero";
    EXPECT_EQ(ids(update()), interleaved);

    EXPECT_EQ(call("DELETE", "").status, 204);
    EXPECT_EQ(ids(open("count", 0, 20, false)), descending);
}

// An owner that lists an item twice still gives one view entry for it, among many items.
TEST_F(ListViewControllerTest, AnItemListedTwiceIsHeldOnce) {
    for (int i = 0; i < 5000; ++i) {
        add("item" + std::to_string(i), 0, i);
    }
    items.push_back(items[10]);
    items.push_back(items[4999]);
    items.insert(items.begin(), items[4999]);
    const auto shown = open("count", 9, 3);
    EXPECT_EQ(shown["total_items"], 5000);
    EXPECT_EQ(shown["matching_items"], 5000);
    EXPECT_EQ(ids(shown), (json{"item9", "item10", "item11"}));
    EXPECT_EQ(call("GET", "/items/4998/5000").data.size(), 2u);
}

// Removing an item moves another into its place in the view's item set; both stay known.
TEST_F(ListViewControllerTest, ItemsStayKnownAfterOthersAreRemoved) {
    const auto a = add("a"), b = add("b"), c = add("c"), d = add("d"), e = add("e");
    open("name", 0, 10);
    view().onItemRemoved(a);
    view().onItemRemoved(c);
    EXPECT_EQ(update()["total_items"], 3);

    e->count = 5;
    view().onItemUpdated(e, {webserver::test::TEST_COUNT});
    EXPECT_EQ(update()["items"], (json{idOnly(b), idOnly(d), {{"id", "e"}, {"properties", {{"count", 5.0}}}}}));

    view().onItemRemoved(e);
    view().onItemAdded(c);
    view().onItemAdded(b);
    const auto changed = update();
    EXPECT_EQ(ids(changed), (json{"b", "c", "d"}));
    EXPECT_FALSE(changed.contains("total_items")) << "still 3";

    // A filter rebuilds the matching items from the item set.
    addFilter({{"method", 0}, {"property", "name"}, {"pattern", ""}});
    addFilter({{"method", 2}, {"property", "name"}, {"pattern", "*"}});
    EXPECT_EQ(ids(update()), (json{"b", "c", "d"}));
    (void)d;
}

TEST_F(ListViewControllerTest, ASortPropertyWithoutOrderKeepsLoadingAndArrival) {
    add("b"), add("c"), add("a");
    EXPECT_EQ(ids(open("description", 0, 10)), (json{"b", "c", "a"}));
    view().onItemAdded(makeItem("0"));
    EXPECT_EQ(ids(update()), (json{"b", "c", "a", "0"}));
}

TEST_F(ListViewControllerTest, ChangesInTheSortKeyMoveTheChangedItemsToTheirPlaces) {
    const auto a = add("a", 0, 1), b = add("b", 0, 2), c = add("c", 0, 3);
    EXPECT_EQ(ids(open("count", 0, 2)), (json{"a", "b"}));
    c->count = 0;
    view().onItemUpdated(c, {webserver::test::TEST_COUNT});
    const auto sorted = update();
    EXPECT_EQ(sorted["items"], (json{fullItem(c), idOnly(a)}));
    (void)b;
}

// An item's sort key changes and the item leaves before the next run: the change is merged into
// the removal, but the item is still among the others while the changed ones are placed again.
TEST_F(ListViewControllerTest, AnItemThatChangedItsSortKeyAndLeftLeavesTheOthersSorted) {
    add("a", 0, 0);
    const auto moved = add("moved", 0, 2);
    add("b", 0, 5);
    const auto leaving = add("leaving", 0, 5);
    add("c", 0, 6), add("d", 0, 7);
    EXPECT_EQ(ids(open("count", 0, 10)), (json{"a", "moved", "b", "leaving", "c", "d"}));

    leaving->count = 0;
    view().onItemUpdated(leaving, {webserver::test::TEST_COUNT});
    view().onItemRemoved(leaving);
    moved->count = 3;
    view().onItemUpdated(moved, {webserver::test::TEST_COUNT});
    EXPECT_EQ(ids(update()), (json{"a", "moved", "b", "c", "d"}));

    // Newcomers are placed by bisecting the list, which must be sorted for them as well.
    view().onItemAdded(makeItem("e", 0, 4));
    EXPECT_EQ(ids(update()), (json{"a", "moved", "e", "b", "c", "d"}));
}

// Owners report a whole row changed (a hub user's every field, a favourite hub's), so most items
// reported changed in the sort key keep it: they must not jump behind their equals on each update.
TEST_F(ListViewControllerTest, ItemsOfEqualSortKeysKeepTheirOrderAcrossUpdates) {
    const auto a = add("a"), b = add("b"), c = add("c"), d = add("d");
    struct Round {
        std::vector<TestItemPtr> reported;
        std::vector<std::pair<TestItemPtr, double>> changes;
        json ascending;
        json descending;
    };
    const std::vector<Round> rounds{
        {{b}, {}, {"a", "b", "c", "d"}, {"d", "a", "b", "c"}},
        {{a, c}, {}, {"a", "b", "c", "d"}, {"d", "a", "b", "c"}},
        {{c, b, a}, {}, {"a", "b", "c", "d"}, {"d", "a", "b", "c"}},
        // An item whose key comes to equal others' takes its place among them by where it stood.
        {{d}, {{d, 1}}, {"a", "b", "c", "d"}, {"d", "a", "b", "c"}},
        {{a}, {{a, 0}}, {"a", "b", "c", "d"}, {"d", "b", "c", "a"}},
    };
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        a->count = 1, b->count = 1, c->count = 1, d->count = 2;
        EXPECT_EQ(ids(open("count", 0, 10, ascending)), ascending ? rounds[0].ascending : rounds[0].descending);
        for (size_t round = 0; round < rounds.size(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (const auto& [item, count] : rounds[round].changes) {
                item->count = count;
            }
            for (const auto& item : rounds[round].reported) {
                view().onItemUpdated(item, {webserver::test::TEST_NAME, webserver::test::TEST_COUNT});
            }
            EXPECT_EQ(ids(update()), ascending ? rounds[round].ascending : rounds[round].descending);
        }
        EXPECT_EQ(call("DELETE", "").status, 204);
    }
}

TEST_F(ListViewControllerTest, ManyChangedSortKeysAmongManyItemsGiveTheSortedOrder) {
    // Counts 0, 10, 20, ...: a moved item lands between them, beside an equal one, or at either end.
    for (int i = 0; i < 60; ++i) {
        add("item" + std::to_string(i), 0, i * 10);
    }
    struct Move {
        int item;
        double count;
    };
    const std::vector<Move> moves{{0, 595}, {59, -1}, {10, 200}, {11, 201}, {30, 5}, {31, 5}, {40, 1e9},
                                  {41, std::numeric_limits<double>::quiet_NaN()}, {5, 55}};
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        for (int i = 0; i < 60; ++i) {
            items[static_cast<size_t>(i)]->count = i * 10;
        }
        EXPECT_EQ(ids(open("count", 0, 100, ascending)).size(), 60u);
        for (const auto& move : moves) {
            items[static_cast<size_t>(move.item)]->count = move.count;
            view().onItemUpdated(items[static_cast<size_t>(move.item)], {webserver::test::TEST_COUNT});
        }
        const auto shown = update();

        // The expected order: by count, numbers before NaN; equal counts in their order of the list
        // before, moved or not ("item10", which moved to 200, stays before "item20" ascending).
        std::vector<TestItemPtr> expected = items;
        if (!ascending)
            std::reverse(expected.begin(), expected.end());
        std::stable_sort(expected.begin(), expected.end(), [&](const TestItemPtr& x, const TestItemPtr& y) {
            if (std::isnan(x->count) || std::isnan(y->count))
                return !std::isnan(x->count) && std::isnan(y->count);
            return ascending ? x->count < y->count : x->count > y->count;
        });
        json names = json::array();
        for (const auto& item : expected)
            names.push_back(item->name);
        EXPECT_EQ(ids(shown), names);
        EXPECT_EQ(call("DELETE", "").status, 204);
    }
}

TEST_F(ListViewControllerTest, AnOrderThatChangesWhileItSortsLosesAndRepeatsNoItem) {
    module = std::make_unique<TestModule>(session.get(), items, webserver::test::testItemHandlerWithChangingOrder);
    for (int i = 0; i < 100; ++i) {
        add("item" + std::to_string(i));
    }
    const auto allOnce = [this](const json& shown) {
        std::set<std::string> names;
        for (const auto& id : shown) {
            names.insert(id.get<std::string>());
        }
        return shown.size() == items.size() && names.size() == items.size() && names.count("item0") == 1 &&
               names.count("item99") == 1;
    };
    EXPECT_TRUE(allOnce(ids(open("tags", 0, 200))));

    for (size_t i = 0; i < items.size(); i += 3) {
        items[i]->tags.push_back("t");
        view().onItemUpdated(items[i], {webserver::test::TEST_TAGS});
    }
    update();
    EXPECT_TRUE(allOnce(ids({{"items", call("GET", "/items/0/200").data}})));
}

TEST_F(ListViewControllerTest, FilterRoutes) {
    add("apple", 2e9), add("banana", 10), add("x5.00"), add("100000000000000000000.00");
    open("name", 0, 10);

    const auto id = addFilter(nullptr);
    EXPECT_TRUE(update().is_null()) << "an empty filter changes nothing";

    EXPECT_EQ(call("PUT", "/filter/" + std::to_string(id), {{"method", 0}, {"property", "name"}, {"pattern", "an"}}).status,
              204);
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", {{{"id", "banana"}}}}, {"matching_items", 1}}));

    const struct {
        json pattern;
        std::string property;
        int method;
        json names;
    } cases[] = {
        {5, "name", 0, {"x5.00"}},
        {1e20, "name", 3, {"100000000000000000000.00"}},
        {">1GiB", "", 0, {"apple"}},
        {">1GiB", "no such property", 0, {"apple"}},
        {"A*", "name", 2, {"apple"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("PUT", "/filter/" + std::to_string(id),
                       {{"method", c.method}, {"property", c.property}, {"pattern", c.pattern}})
                      .status,
                  204);
        EXPECT_EQ(call("GET", "/items/0/10").data.size(), c.names.size()) << c.pattern;
        EXPECT_EQ(ids(update()), c.names) << c.pattern;
    }

    EXPECT_EQ(call("DELETE", "/filter/" + std::to_string(id)).status, 204);
    EXPECT_EQ(update()["matching_items"], 4);

    const auto missingRemove = call("DELETE", "/filter/99999");
    EXPECT_EQ(missingRemove.status, 400);
    EXPECT_EQ(missingRemove.error["message"], "Filter 99999 was not found");
    const auto missingUpdate = call("PUT", "/filter/99999", {{"method", 0}, {"property", ""}, {"pattern", "x"}});
    EXPECT_EQ(missingUpdate.status, 400);
    EXPECT_EQ(missingUpdate.error["message"], "Filter not found");
    EXPECT_EQ(call("PUT", "/filter/99999999999", {{"method", 0}}).status, 400) << "an id beyond 32 bits";
    EXPECT_EQ(call("PUT", "/filter/x1").status, 400) << "no route";
}

TEST_F(ListViewControllerTest, FilterBodyErrors) {
    add("a");
    const auto second = addFilter(nullptr);
    const struct {
        json body;
        std::string field;
        std::string message;
    } cases[] = {
        {nullptr, "method", "JSON null"},
        {{{"property", ""}, {"pattern", "x"}}, "method", "Field missing"},
        {{{"method", 4}, {"property", ""}, {"pattern", "x"}}, "method", "Value 4 is not in range 0 - 3"},
        {{{"method", 0}, {"pattern", "x"}}, "property", "Field missing"},
        {{{"method", 0}, {"property", 1}, {"pattern", "x"}}, "property", "type must be string, but is number"},
        {{{"method", 0}, {"property", ""}}, "pattern", "Field missing"},
        {{{"method", 0}, {"property", ""}, {"pattern", {1}}}, "pattern", "type must be string, but is array"},
    };
    for (const auto& c : cases) {
        const auto answer = call("PUT", "/filter/" + std::to_string(second), c.body);
        EXPECT_EQ(answer.status, 422) << c.body.dump();
        EXPECT_EQ(answer.error["field"], c.field) << c.body.dump();
        EXPECT_NE(answer.error["message"].get<std::string>().find(c.message), std::string::npos) << c.body.dump();
    }

    // A refused body adds no filter, though its number is spent.
    for (const auto& body : {json{{"method", 9}, {"property", ""}, {"pattern", "x"}}, json{{"method", 0}}}) {
        EXPECT_EQ(call("POST", "/filter", body).status, 422) << body.dump();
    }
    for (const auto refused : {second + 1, second + 2}) {
        const auto path = "/filter/" + std::to_string(refused);
        EXPECT_EQ(call("PUT", path, {{"method", 0}, {"property", ""}, {"pattern", "a"}}).error["message"],
                  "Filter not found");
        EXPECT_EQ(call("DELETE", path).status, 400);
    }
    EXPECT_EQ(open("name", 0, 10)["matching_items"], 1);
    EXPECT_EQ(addFilter(nullptr), second + 3) << "one counter for every filter";
}

// A regular expression that does not compile would hide every item and tell the client nothing:
// it is refused, and the filter keeps what it had. Patterns compiled as no expression pass.
TEST_F(ListViewControllerTest, ABrokenRegularExpressionIsRefusedAndTheFilterKeepsItsPattern) {
    add("apple", 5), add("banana", 7);
    open("name", 0, 10);
    const auto id = addFilter({{"method", 1}, {"property", "name"}, {"pattern", "^a"}});
    EXPECT_EQ(ids(update()), (json{"apple"}));

    const struct {
        int method;
        std::string property;
        std::string pattern;
        int status;
    } cases[] = {
        {1, "name", "(a", 422},
        {1, "", "[a", 422},
        {1, "no such property", "a)", 422},
        {1, "tags", "(t", 422},
        // An operator keeps the filter's regular-expression method, and a text property still
        // matches the rest as text.
        {0, "name", "=(a", 422},
        {1, "name", "(", 422},
        // Compiled as no expression: a wildcard, numbers, an operator over all properties, nothing.
        {2, "name", "(a", 204},
        {1, "size", "(5", 204},
        {1, "", ">(5", 204},
        {1, "name", ">", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on \"" + c.property + "\"");
        const auto answer = call("PUT", "/filter/" + std::to_string(id),
                                 {{"method", c.method}, {"property", c.property}, {"pattern", c.pattern}});
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 422) {
            EXPECT_EQ(answer.error["field"], "pattern");
            EXPECT_EQ(answer.error["message"], "Invalid regular expression");
            EXPECT_EQ(call("GET", "/items/0/10").data.size(), 1u) << "the filter still shows apple alone";
        }
        // Back to the first pattern for the next case.
        EXPECT_EQ(call("PUT", "/filter/" + std::to_string(id), {{"method", 1}, {"property", "name"}, {"pattern", "^a"}})
                      .status,
                  204);
    }

    const auto refused = call("POST", "/filter", {{"method", 1}, {"property", "name"}, {"pattern", "(b"}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.error["field"], "pattern");
    EXPECT_EQ(call("GET", "/items/0/10").data.size(), 1u) << "no filter was added";
    const auto source = call("POST", "/settings", {{"source_filter", {{"method", 1}, {"property", ""}, {"pattern", "(b"}}}});
    EXPECT_EQ(source.status, 422);
    EXPECT_EQ(source.error["field"], "pattern");
    EXPECT_EQ(call("GET", "/items/0/10").data.size(), 1u) << "the source filter was not replaced";
}

// The client last saw the item before a filter hid it, and a change it did not see brought it back
// before the next run: the window must send it whole, not as an item the client knows.
TEST_F(ListViewControllerTest, AnItemThatAFilterHidBetweenTwoRunsComesBackWhole) {
    const auto a = add("a", 6), b = add("b", 1);
    open("name", 0, 10);
    addFilter({{"method", 0}, {"property", "size"}, {"pattern", "<5"}});

    a->size = 2;
    view().onItemUpdated(a, {webserver::test::TEST_SIZE});
    EXPECT_EQ(update()["items"], (json{fullItem(a), idOnly(b)}));
}

// The same when the filter changes while an update is writing its window: the run must neither
// send that window, which shows items the filter hides now, nor record as known an item that the
// filter hid meanwhile. Nor may a run send a window of items that the owner replaced meanwhile.
TEST_F(ListViewControllerTest, AFilterChangeDuringAnUpdateLeavesNoHiddenItemKnown) {
    std::atomic<bool> armed{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
    const PropertyItemHandler<TestItemPtr> holding(
        webserver::test::testItemProperties, webserver::test::testItemHandler.textGetter,
        webserver::test::testItemHandler.numberGetter, webserver::test::testItemHandler.customSorter,
        [&](const TestItemPtr& item, int property) {
            if (armed && item->name == "c") {
                reached = true;
                while (!released) {
                    std::this_thread::yield();
                }
            }
            return webserver::test::testItemHandler.jsonGetter(item, property);
        },
        webserver::test::testItemHandler.customFilter);
    const auto a = add("a", 6), b = add("b", 1);
    TestModule held(session.get(), items, holding);
    const auto heldCall = [&](const std::string& method, const std::string& path, const json& body) {
        return held.call(session, method, "/api/v1/test/test_view" + path, body);
    };
    ASSERT_EQ(heldCall("POST", "/settings", {{"sort_property", "name"}, {"sort_ascending", true}, {"range_start", 0},
                                             {"max_count", 10}})
                  .status,
              204);
    held.view.runUpdate();

    armed = true;
    const auto c = makeItem("c", 1);
    held.view.onItemAdded(c);
    const auto eventsBeforeFilter = held.eventCount();
    std::thread run([&] { held.view.runUpdate(); });
    ASSERT_TRUE(vesk::test::eventually([&] { return reached.load(); }));
    EXPECT_EQ(heldCall("POST", "/filter", {{"method", 0}, {"property", "size"}, {"pattern", "<5"}}).status, 200);
    released = true;
    run.join();
    armed = false;
    EXPECT_EQ(held.eventCount(), eventsBeforeFilter) << "a window cut before the filter changed: " << held.lastEvent();

    a->size = 2;
    held.view.onItemUpdated(a, {webserver::test::TEST_SIZE});
    held.view.runUpdate();
    const auto window = held.lastEvent()["data"]["items"];
    ASSERT_TRUE(window.is_array());
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(window[0], fullItem(a)) << window.dump();
    (void)b;

    // The owner replaces its collection while a run writes its window of the one before: that
    // window is not sent, the next run sends the new one.
    reached = false;
    released = false;
    armed = true;
    c->tags = {"t"};
    held.view.onItemUpdated(c, {webserver::test::TEST_TAGS});
    const auto eventsBefore = held.eventCount();
    std::thread stale([&] { held.view.runUpdate(); });
    ASSERT_TRUE(vesk::test::eventually([&] { return reached.load(); }));
    const auto d = makeItem("d", 1);
    items = {d};
    held.view.resetItems();
    released = true;
    stale.join();
    armed = false;
    EXPECT_EQ(held.eventCount(), eventsBefore) << held.lastEvent();
    held.view.runUpdate();
    EXPECT_EQ(held.lastEvent()["data"],
              (json{{"range_start", 0}, {"items", {fullItem(d)}}, {"matching_items", 1}, {"total_items", 1}}));
}

// A filter removed while an update holds the filters it took: the update must not apply the gone
// filter after the removal rebuilt the matching items, or an item arriving meanwhile that the gone
// filter hides stays hidden with no filter left.
TEST_F(ListViewControllerTest, AFilterRemovedWhileAnUpdateHoldsItHidesNoArrivingItem) {
    add("x");
    open("name", 0, 10);
    const auto filter = addFilter({{"method", 0}, {"property", "name"}, {"pattern", "x"}});
    update();

    std::atomic<bool> armed{true};
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
    view().setAfterFiltersTaken([&] {
        if (!armed.exchange(false)) {
            return;
        }
        reached = true;
        // Bounded, as a removal may have to wait for this pass.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!released && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    });
    view().onItemAdded(makeItem("y"));
    std::thread run([&] { view().runUpdate(); });
    ASSERT_TRUE(vesk::test::eventually([&] { return reached.load(); }));
    EXPECT_EQ(call("DELETE", "/filter/" + std::to_string(filter)).status, 204);
    released = true;
    run.join();

    const auto shown = update();
    EXPECT_EQ(ids(shown), (json{"x", "y"})) << shown.dump();
    EXPECT_EQ(shown["matching_items"], 2);
}

TEST_F(ListViewControllerTest, SettingsErrorsChangeNothing) {
    add("a");
    const auto unknown = call("POST", "/settings", {{"sort_property", "nothing"}});
    EXPECT_EQ(unknown.status, 422);
    EXPECT_EQ(unknown.error, (json{{"message", "Invalid sort property"}, {"field", "sort_property"}, {"code", "invalid"}}));
    EXPECT_FALSE(view().isActive());

    const auto negative = call("POST", "/settings", {{"range_start", -1}, {"sort_property", "name"}});
    EXPECT_EQ(negative.status, 422);
    EXPECT_EQ(negative.error["message"], "Value -1 is not in range 0 - 2147483647");
    EXPECT_EQ(call("POST", "/settings", {{"max_count", "ten"}}).status, 422);
    EXPECT_EQ(call("POST", "/settings", {{"sort_ascending", 1}}).status, 422);
    EXPECT_FALSE(view().isActive());

    // Settings arrive in pieces: null members and an empty sort property leave their setting.
    add("b");
    EXPECT_EQ(call("POST", "/settings",
                   {{"sort_property", "name"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 1}})
                  .status,
              204);
    EXPECT_EQ(ids(update()), (json{"a"}));
    EXPECT_EQ(call("POST", "/settings", {{"sort_property", ""}, {"range_start", nullptr}}).status, 204);
    EXPECT_TRUE(update().is_null()) << "no setting changed";
    EXPECT_EQ(call("POST", "/settings", {{"sort_property", ""}, {"range_start", nullptr}, {"max_count", 2}}).status, 204);
    const auto wider = update();
    EXPECT_EQ(wider["range_start"], 0);
    EXPECT_EQ(ids(wider), (json{"a", "b"}));
}

TEST_F(ListViewControllerTest, PauseAndClose) {
    const auto a = add("a");
    open("name", 0, 10);
    EXPECT_TRUE(module->timer->isRunning());

    EXPECT_EQ(call("POST", "/settings", {{"paused", true}}).status, 204);
    EXPECT_FALSE(module->timer->isRunning());
    const auto b = makeItem("b");
    view().onItemAdded(b);
    EXPECT_EQ(call("POST", "/settings", {{"paused", false}}).status, 204);
    EXPECT_TRUE(module->timer->isRunning());
    EXPECT_EQ(ids(update()), (json{"a", "b"})) << "changes reported while paused wait for the next run";

    const auto filter = addFilter({{"method", 0}, {"property", "name"}, {"pattern", "a"}});
    EXPECT_EQ(call("DELETE", "").status, 204);
    EXPECT_FALSE(view().isActive());
    EXPECT_FALSE(module->timer->isRunning());
    const auto again = call("DELETE", "");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.error["message"], "The view isn't active");
    EXPECT_EQ(call("PUT", "/filter/" + std::to_string(filter), {{"method", 0}, {"property", ""}, {"pattern", "x"}}).status,
              400)
        << "closing drops the filters";
    EXPECT_EQ(call("GET", "/items/0/10").data, json::array());

    // Opening again needs the settings again and reloads every item.
    EXPECT_EQ(call("POST", "/settings", {{"range_start", 0}, {"max_count", 10}}).status, 204);
    EXPECT_TRUE(update().is_null());
    EXPECT_EQ(call("POST", "/settings", {{"sort_property", "name"}}).status, 204);
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", {fullItem(a)}}, {"matching_items", 1}, {"total_items", 1}}));
}

// A close that comes while the settings open the view is done before or after the opening, never
// inside it: it could stop the timer before the opening starts it and drop the items the opening
// loads, leaving a closed view whose timer runs, or one marked open without its items and settings.
TEST_F(ListViewControllerTest, AViewClosedWhileItOpensEndsClosed) {
    const auto a = add("a");
    std::atomic<bool> holding{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
    TestModule held(session.get(), [&] {
        if (holding) {
            reached = true;
            while (!released) {
                std::this_thread::yield();
            }
        }
        return items;
    });
    const auto heldCall = [&](const std::string& method, const std::string& path, const json& body) {
        return held.call(session, method, "/api/v1/test/test_view" + path, body);
    };

    holding = true;
    Answer opened{};
    std::thread opening([&] {
        opened = heldCall("POST", "/settings",
                          {{"sort_property", "name"}, {"range_start", 0}, {"max_count", 10}, {"paused", false}});
    });
    ASSERT_TRUE(vesk::test::eventually([&] { return reached.load(); }));
    Answer closed{};
    std::thread closing([&] { closed = heldCall("DELETE", "", nullptr); });
    // Not waiting for the opening, the close stops the timer meanwhile; waiting, it never gets there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (held.timer->isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    released = true;
    opening.join();
    closing.join();
    holding = false;

    EXPECT_EQ(opened.status, 204);
    EXPECT_EQ(closed.status, 204);
    EXPECT_FALSE(held.view.isActive());
    EXPECT_FALSE(held.timer->isRunning()) << "the closed view's timer runs";
    EXPECT_TRUE(held.update(held.view, "test_view_updated").is_null());

    // Opened again, it loads and sends its items.
    EXPECT_EQ(heldCall("POST", "/settings", {{"sort_property", "name"}, {"range_start", 0}, {"max_count", 10}}).status,
              204);
    EXPECT_EQ(held.update(held.view, "test_view_updated"),
              (json{{"range_start", 0}, {"items", {fullItem(a)}}, {"matching_items", 1}, {"total_items", 1}}));
}

TEST_F(ListViewControllerTest, LosingTheSocketClosesTheView) {
    add("a");
    open("name", 0, 10);
    session->onSocketDisconnected();
    EXPECT_FALSE(view().isActive());
    EXPECT_EQ(call("DELETE", "").status, 400);
}

// A socket that takes the session over from another knows nothing of what that one was sent.
TEST_F(ListViewControllerTest, ASocketTakingTheSessionOverGetsTheWholeWindow) {
    const auto a = add("a"), b = add("b");
    open("name", 0, 10);
    session->onSocketConnected(nullptr);
    EXPECT_TRUE(view().isActive());
    EXPECT_EQ(update(),
              (json{{"range_start", 0}, {"items", {fullItem(a), fullItem(b)}}, {"matching_items", 2}, {"total_items", 2}}));

    b->count = 3;
    view().onItemUpdated(b, {webserver::test::TEST_COUNT});
    EXPECT_EQ(update(), (json{{"range_start", 0}, {"items", {idOnly(a), {{"id", "b"}, {"properties", {{"count", 3.0}}}}}}}));
}

// A run that sorted for new settings and was then cut short by a socket taking the session over
// leaves the items in the new order: settings that go back to the order before must sort again.
TEST_F(ListViewControllerTest, ARunCutShortAfterSortingLeavesTheOrderKnown) {
    bool takeOver = false;
    const PropertyItemHandler<TestItemPtr> takingOver(
        webserver::test::testItemProperties, webserver::test::testItemHandler.textGetter,
        webserver::test::testItemHandler.numberGetter, webserver::test::testItemHandler.customSorter,
        [&](const TestItemPtr& item, int property) {
            if (std::exchange(takeOver, false)) {
                session->onSocketConnected(nullptr);
            }
            return webserver::test::testItemHandler.jsonGetter(item, property);
        },
        webserver::test::testItemHandler.customFilter);
    const auto a = add("a"), b = add("b");
    add("c");
    TestModule held(session.get(), items, takingOver);
    const auto settings = [&](const json& body) {
        EXPECT_EQ(held.call(session, "POST", "/api/v1/test/test_view/settings", body).status, 204);
        return held.update(held.view, "test_view_updated");
    };
    EXPECT_EQ(ids(settings({{"sort_property", "name"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 2}})),
              (json{"a", "b"}));

    takeOver = true;
    EXPECT_EQ(settings({{"sort_ascending", false}}), nullptr) << "the run cut short sends nothing";
    EXPECT_EQ(settings({{"sort_ascending", true}})["items"], (json{fullItem(a), fullItem(b)}));
}

TEST_F(ListViewControllerTest, ItemRanges) {
    EXPECT_EQ(call("GET", "/items/5/1").data, json::array()) << "an empty view answers any range";
    add("d"), add("c"), add("b"), add("a");
    open("name", 0, 0);

    EXPECT_EQ(call("GET", "/items/0/10").data.size(), 4u);
    const auto one = call("GET", "/items/2/3");
    ASSERT_EQ(one.data.size(), 1u);
    EXPECT_EQ(one.data[0]["id"], "c");
    EXPECT_EQ(one.data[0]["name"], "c");
    for (const auto* range : {"/items/3/3", "/items/4/10", "/items/10/20", "/items/2/1"}) {
        const auto invalid = call("GET", range);
        EXPECT_EQ(invalid.status, 400) << range;
        EXPECT_EQ(invalid.error["message"], "Invalid range") << range;
    }
    EXPECT_EQ(call("GET", "/items/0/99999999999").error["message"], "Invalid number URL parameter");
}

TEST_F(ListViewControllerTest, ResetKeepsFiltersAndSortAndStartsAtTheTop) {
    for (const auto* name : {"a1", "a2", "a3", "b1"}) {
        add(name);
    }
    addFilter({{"method", 0}, {"property", "name"}, {"pattern", "a"}});
    open("name", 0, 10);
    EXPECT_EQ(call("POST", "/settings", {{"range_start", 1}}).status, 204);
    EXPECT_EQ(ids(update()), (json{"a2", "a3"}));

    items.push_back(makeItem("a0"));
    view().resetItems();
    EXPECT_EQ(update(), (json{{"range_start", 0},
                              {"items", {fullItem(items.back()), fullItem(items[0]), fullItem(items[1]), fullItem(items[2])}},
                              {"matching_items", 4},
                              {"total_items", 5}}));
}

TEST_F(ListViewControllerTest, AResetOfAClosedViewIsReloadedWhenItOpens) {
    add("a"), add("b");
    view().resetItems();
    EXPECT_EQ(ids(open("name", 0, 10)), (json{"a", "b"}));
    EXPECT_EQ(update(), nullptr);
}

TEST_F(ListViewControllerTest, SourceFilter) {
    add("apple"), add("avocado"), add("banana");
    EXPECT_EQ(call("POST", "/settings", {{"source_filter", {{"method", 0}, {"property", "name"}, {"pattern", "a"}}}}).status,
              204);
    // The source filter is read before the view opens, so the first load applies it.
    EXPECT_EQ(call("DELETE", "").status, 204);
    EXPECT_EQ(call("POST", "/settings",
                   {{"source_filter", {{"method", 3}, {"property", "name"}, {"pattern", "banana"}}},
                    {"sort_property", "name"},
                    {"range_start", 0},
                    {"max_count", 10}})
                  .status,
              204);
    EXPECT_EQ(update(),
              (json{{"range_start", 0}, {"items", {fullItem(items[2])}}, {"matching_items", 1}, {"total_items", 1}}));

    view().onItemAdded(makeItem("cherry"));
    EXPECT_EQ(update()["items"].size(), 1u) << "an item that fails the source filter is not part of the view";

    // Null replaces it with an empty one: later items are kept, earlier ones stay out.
    EXPECT_EQ(call("POST", "/settings", {{"source_filter", nullptr}, {"sort_ascending", true}}).status, 204);
    view().onItemAdded(makeItem("date"));
    EXPECT_EQ(ids(update()), (json{"banana", "date"}));

    // A refused source filter leaves the one the view had, and the settings and the pause beside it.
    EXPECT_EQ(call("POST", "/settings", {{"source_filter", {{"method", 0}, {"property", "name"}, {"pattern", "e"}}}}).status,
              204);
    const auto refused = call("POST", "/settings", {{"source_filter", {{"method", 0}}}, {"max_count", 1}, {"paused", true}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.error["field"], "property");
    EXPECT_TRUE(module->timer->isRunning());
    view().onItemAdded(makeItem("fig"));
    view().onItemAdded(makeItem("elder"));
    EXPECT_EQ(ids(update()), (json{"banana", "date", "elder"}));
}

TEST_F(ListViewControllerTest, AListPropertyWithoutCustomFilterMatchesNothing) {
    add("a")->tags = {"tag"};
    TestModule bare(session.get(), items, webserver::test::testItemHandlerWithoutCustomFilter);
    json data, error;
    ApiRequest request("/api/v1/test/test_view/filter", "POST", {{"method", 0}, {"property", "tags"}, {"pattern", "tag"}},
                       session, nullptr, data, error);
    EXPECT_EQ(ApiRouter::runGuarded(request, [&] { return bare.routeRequest(request); }), 200);
    ApiRequest settings("/api/v1/test/test_view/settings", "POST", {{"sort_property", "name"}, {"range_start", 0}}, session,
                        nullptr, data, error);
    EXPECT_EQ(ApiRouter::runGuarded(settings, [&] { return bare.routeRequest(settings); }), 204);
    bare.view.runUpdate();
    EXPECT_EQ(bare.lastEvent()["data"]["matching_items"], 0);
    EXPECT_EQ(bare.lastEvent()["data"]["total_items"], 1);
}

// Filters rewritten on a request thread while owners report changes and updates run must neither
// deadlock nor race. (Only one thread routes: the route table's expressions are matched by Boost's
// matcher, whose shared state the thread sanitizer reports when two threads route at once.)
TEST_F(ListViewControllerTest, FiltersChangeWhileUpdatesRun) {
    for (int i = 0; i < 200; ++i) {
        add("item" + std::to_string(i), i, i);
    }
    open("name", 0, 20);
    const auto filter = addFilter(nullptr);

    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (int round = 0; !done; ++round) {
            const auto& item = items[static_cast<size_t>(round) % items.size()];
            view().onItemUpdated(item, {webserver::test::TEST_NAME});
            view().runUpdate();
        }
    });
    std::thread reporter([&] {
        for (int round = 0; !done; ++round) {
            view().onItemUpdated(items[static_cast<size_t>(round * 7) % items.size()], {webserver::test::TEST_COUNT});
        }
    });
    for (int i = 0; i < 300; ++i) {
        const json pattern = i % 2 ? json(">" + std::to_string(i % 200)) : json("item1");
        EXPECT_EQ(call("PUT", "/filter/" + std::to_string(filter),
                       {{"method", 0}, {"property", i % 3 ? "count" : ""}, {"pattern", pattern}})
                      .status,
                  204);
    }
    done = true;
    updater.join();
    reporter.join();
}

} // namespace

