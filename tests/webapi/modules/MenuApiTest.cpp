/*
 * Runs the context menu API end to end: requests travel over real sockets to a test server, whose
 * hooks turn a listing into actions for the subscribed sessions and merge their answers. A typical
 * test connects contributors and an asker, subscribes the contributors, starts the listing on a
 * second thread, and answers each action from the test thread before collecting the result.
 * Contributors are asked one after another, so the answers have to be given in subscription order.
 * The fixture's registries supply the hub user, chat, search and file list that the entity kinds
 * refer to. The last test needs no server and calls the form value parser directly.
 */
#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "api/JsonException.h"
#include "api/Session.h"
#include "menu/ContextMenuManager.h"
#include "modules/MenuApi.h"

#include "support/Eventually.h"
#include "support/HubClientManagers.h"
#include "support/HubUserFactory.h"
#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"

#include <torvane/ClientManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/LogManager.h>
#include <torvane/PrivateChatManager.h>
#include <torvane/SearchInstance.h>
#include <torvane/SearchManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;

namespace {

// Each name serves as the path segment in "menus/<kind>/list" and as the prefix of the hook
// "<kind>_list_menuitems". A kind added here is picked up by the tests that loop over the list,
// and it also needs a branch in validBody unless a selection of [1] without an entity is valid for
// it.
const std::vector<std::string> allKinds = {
    "queue_bundle", "queue_file",    "transfer",         "share_root",            "favorite_hub",
    "user",         "hinted_user",   "extension",        "filelist_item",         "grouped_search_result",
    "hub_user",     "hub_message_highlight", "private_chat_message_highlight",
};

// Well formed as a CID, so a request with it gets past the "Invalid CID" answer and fails on the
// user lookup instead.
const std::string unknownCid = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The menus of a web server over the core's registries: a hub of the registry with a user "amy",
// a private chat with her, a search instance and the own file list, and sessions that
// contribute entries (over their sockets) or ask for them.
class MenuApiTest : public ::testing::Test {
protected:
    // The members are already constructed when this body runs, so the managers exist. Amy has to
    // join before the chat is added, because the chat is opened with her user and the hub's
    // address. The hook timeout of one second keeps the test with a silent contributor short; a
    // test that must rule out the timeout raises it again.
    MenuApiTest() {
        env.setSetting(WebServerSettings::LIST_MENUITEMS_HOOK_TIMEOUT, 1);
        amy = hub.join("amy");
        chat = vesk::PrivateChatManager::getInstance()->addChat(vesk::HintedUser(amy->getUser(), hubUrl()), false).first;
        search = vesk::SearchManager::getInstance()->createSearchInstance("menu-test", 60000);
        ownList = vesk::DirectoryListingManager::getInstance()->openOwnList(0, "/");
        vesk::LogManager::getInstance()->addListener(&log);
    }

    // The body runs before any member is destroyed, so the managers can still be used here. The
    // log listener goes first because the recorder is a member that dies with the fixture. Sockets
    // close before the sessions are logged out, and the file list and chat are removed while their
    // managers still exist.
    ~MenuApiTest() override {
        vesk::LogManager::getInstance()->removeListener(&log);
        sockets.clear();
        for (const auto& session : env.users().listSessions()) {
            env.users().logoutSession(session);
        }
        vesk::DirectoryListingManager::getInstance()->removeList(ownList->getUser());
        vesk::PrivateChatManager::getInstance()->removeChat(amy->getUser());
    }

    std::string hubUrl() const { return hub.client()->getHubUrl(); }
    std::string amyCid() const { return amy->getUser()->getCID().toBase32(); }
    static std::string ownCid() { return vesk::ClientManager::getInstance()->getOwnCid().toBase32(); }

    // A logged-in session with its socket; the name is also the web user's.
    ApiSocket& connect(const std::string& name, const std::vector<std::string>& permissions = {"admin"}) {
        // The token is stored before the socket is opened with it, and sessionOf reads it later.
        // The returned reference lives until the entry is erased from sockets. Names must be
        // unique within a test: emplace keeps an existing entry, so a second call with the same
        // name would return the first socket although the stored token had changed.
        env.addUser(name, "secret", permissions);
        tokens[name] = env.login(name, "secret")["auth_token"];
        return *sockets.emplace(name, std::make_unique<ApiSocket>(env.openSocket(tokens[name]))).first->second;
    }

    // Throws std::out_of_range for a name that was not passed to connect, since the token is
    // looked up with at().
    SessionPtr sessionOf(const std::string& name) { return env.users().findSessionByToken(tokens.at(name)); }

    // Returns void because ASSERT_EQ can only be used in such functions. A failure leaves this
    // helper but not the calling test, which carries on.
    static void subscribe(ApiSocket& socket, const std::string& kind, const std::string& id,
                          const std::string& name = "") {
        // Without a name the id doubles as the display name, so a subscription "shared" is listed
        // as id "shared" and name "shared".
        const auto answer = socket.request("POST", "menus/hooks/" + kind + "_list_menuitems",
                                           {{"id", id}, {"name", name.empty() ? id : name}});
        ASSERT_EQ(answer["code"], 204) << answer.dump();
    }

    // The body that names a valid entity and selection of the kind.
    json validBody(const std::string& kind) {
        // Only kinds whose ids are not numbers need an entry. A TTH has 192 bits and base32
        // carries 5 per character, which gives 39 characters: 38 hold 190 bits and the last one
        // the remaining 2.
        static const std::map<std::string, json> selections = {
            {"share_root", json::array({std::string(39, 'A')})},
            {"extension", json::array({"ext"})},
            // The last character carries two bits only, so this is the TTH's own form.
            {"grouped_search_result", json::array({std::string(38, 'B') + "A"})},
        };
        // A kind missing from the table gets the number 1 as its selection. That is enough for the
        // listings, as no test creates a bundle, transfer or hub with that id.
        json body = {{"selected_ids", selections.count(kind) ? selections.at(kind) : json::array({1})}};
        if (kind == "user") {
            body["selected_ids"] = {amyCid()};
        } else if (kind == "hinted_user") {
            // The inner pairs form one object and the outer braces an array around it, giving
            // [{"cid": ..., "hub_url": ...}].
            body["selected_ids"] = {{{"cid", amyCid()}, {"hub_url", hubUrl()}}};
        } else if (kind == "hub_user" || kind == "hub_message_highlight") {
            body["entity_id"] = hub.client()->getClientId();
        } else if (kind == "grouped_search_result") {
            body["entity_id"] = search->getToken();
        } else if (kind == "filelist_item") {
            body["entity_id"] = ownCid();
        } else if (kind == "private_chat_message_highlight") {
            body["entity_id"] = amyCid();
        }
        return body;
    }

    // A list request of the asker that runs while the test answers for the contributors.
    std::future<json> listAsync(ApiSocket& asker, const std::string& kind, const json& body,
                                const std::string& route = "list") {
        // The request is not answered until the contributors have been, so it has to run on its
        // own thread; launch::async rules out deferred execution, which would only start at get().
        // Kind, body and route are copied, while the asker is held by reference and must outlive
        // the future. The future's destructor also waits for the request to finish.
        return std::async(std::launch::async,
                          [&asker, kind, body, route] { return asker.request("POST", "menus/" + kind + "/" + route, body); });
    }

    // Waits for the hook's action to arrive. If none does, the expectation fails the test and a
    // null value is returned, which has no completion id for resolve or reject to use.
    static json nextAction(ApiSocket& contributor, const std::string& kind) {
        const auto action = contributor.waitForEvent(kind + "_list_menuitems");
        EXPECT_TRUE(action);
        return action ? *action : json();
    }

    // The completion id from the action ties the answer to the listing that is waiting for it, so
    // an action can only be resolved by passing the very one that was received.
    static void resolve(ApiSocket& contributor, const std::string& kind, const json& action, const json& answer) {
        const auto path = "menus/hooks/" + kind + "_list_menuitems/" + std::to_string(action["completion_id"].get<int>());
        EXPECT_EQ(contributor.request("POST", path + "/resolve", answer)["code"], 204);
    }

    // Declines the action, which lets the listing move on at once rather than run into the hook
    // timeout.
    static void reject(ApiSocket& contributor, const std::string& kind, const json& action) {
        const auto path = "menus/hooks/" + kind + "_list_menuitems/" + std::to_string(action["completion_id"].get<int>());
        EXPECT_EQ(contributor.request("POST", path + "/reject", {{"reject_id", "no"}, {"message", "Not now"}})["code"],
                  204);
    }

    // Builds a complete answer with ids numbered from 1: items("a", 2) yields a1 "Item 1" and a2
    // "Item 2". Only the id and title are set, so the other fields in a listing come from the
    // server's defaults.
    static json items(const std::string& prefix, int count) {
        auto list = json::array();
        for (int i = 1; i <= count; ++i) {
            list.push_back({{"id", prefix + std::to_string(i)}, {"title", "Item " + std::to_string(i)}});
        }
        return {{"menuitems", list}};
    }

    // Members are destroyed in reverse order, so the server environment declared first goes last,
    // after the sockets and the registries.
    test::ApiTestEnvironment env;
    vesk::test::TestTimerClock clock;
    vesk::test::HubClientManagers managers;
    // Declared before chat and ownList, so the pointers to objects of these managers are released
    // before the managers themselves.
    vesk::test::ScopedInstances<vesk::PrivateChatManager, vesk::IgnoreManager, vesk::DirectoryListingManager> lists;
    vesk::test::HubUserFactory hub;
    vesk::OnlineUserPtr amy;
    vesk::PrivateChatPtr chat;
    vesk::SearchInstancePtr search;
    vesk::DirectoryListingPtr ownList;
    vesk::test::LogRecorder log;
    std::map<std::string, std::string> tokens;
    // Erasing an entry closes that session's socket, which is how tests simulate a disconnect.
    std::map<std::string, std::unique_ptr<ApiSocket>> sockets;
};

TEST_F(MenuApiTest, EveryKindListsNothingWithoutSubscribersAndSelectsWithNoOneListening) {
    auto& asker = connect("u");
    for (const auto& kind : allKinds) {
        SCOPED_TRACE(kind);
        for (const auto* route : {"list", "list_grouped"}) {
            const auto answer = asker.request("POST", "menus/" + kind + "/" + route, validBody(kind));
            EXPECT_EQ(answer["code"], 200) << answer.dump();
            EXPECT_EQ(answer["data"], json::array());
        }
        // A selection needs a hook id and a menu item id on top of the listing's fields. The ids
        // belong to no subscriber, and the request is still answered with 204 because selecting
        // only announces an event.
        auto select = validBody(kind);
        select["hook_id"] = "h";
        select["menuitem_id"] = "m";
        EXPECT_EQ(asker.request("POST", "menus/" + kind + "/select", select)["code"], 204);
    }
}

TEST_F(MenuApiTest, HookSubscriptionsNeedASocketAndUniqueIdsPerHook) {
    env.addUser("plain", "secret");
    const auto plain = test::ApiTestEnvironment::bearer(env.login("plain", "secret")["auth_token"]);
    // The token is valid, but a plain HTTP request has no socket through which the hook's actions
    // could be delivered, hence 428 rather than an authorization error.
    const auto noSocket = env.http("POST", "menus/hooks/user_list_menuitems", {{"id", "x"}, {"name", "X"}}, plain);
    EXPECT_EQ(noSocket.status, 428);
    EXPECT_EQ(noSocket.body["message"], "Socket required");

    auto& first = connect("first");
    auto& second = connect("second");
    subscribe(first, "queue_bundle", "shared");
    const auto taken = second.request("POST", "menus/hooks/queue_bundle_list_menuitems", {{"id", "shared"}, {"name", "S"}});
    EXPECT_EQ(taken["code"], 409);
    EXPECT_EQ(taken["error"]["message"], "Subscription ID exists already for this hook event");
    // The same id is accepted on another hook, so ids only have to be unique within one hook.
    subscribe(second, "queue_file", "shared");

    // A session holds one subscription per hook, whatever id it sends again.
    subscribe(first, "queue_bundle", "another");
    // The repeated subscription was answered with 204 but changed nothing: the hook still lists
    // "shared" and not "another".
    const auto listed = second.request("GET", "menus/hooks/queue_bundle_list_menuitems");
    EXPECT_EQ(listed["data"], json::array({{{"id", "shared"}, {"name", "shared"}}}));
}

TEST_F(MenuApiTest, ListingAsksTheOtherSessionsInSubscriptionOrder) {
    auto& a = connect("a");
    auto& b = connect("b");
    auto& asker = connect("u", {"queue_view", "events_view"});
    subscribe(a, "queue_bundle", "hook-a", "Contributor A");
    subscribe(b, "queue_bundle", "hook-b", "Contributor B");

    // The contributor's own listing passes over its own subscription.
    auto own = listAsync(a, "queue_bundle", {{"selected_ids", {5}}});
    // Only b is answered here. The listing finishes with b's single item although a is subscribed
    // first, because a is the one asking.
    resolve(b, "queue_bundle", nextAction(b, "queue_bundle"), items("b", 1));
    EXPECT_EQ(own.get()["data"].size(), 1u);

    // The two permissions were granted as queue_view, events_view and reach the contributor as
    // events_view, queue_view, so the expectation below depends on the server's order and not on
    // the one given to connect.
    auto grouped = listAsync(asker, "queue_bundle", {{"selected_ids", {5, 7}}, {"supports", {"forms"}}}, "list_grouped");
    const auto action = nextAction(a, "queue_bundle");
    EXPECT_EQ(action["data"], json({{"selected_ids", {5, 7}},
                                    {"permissions", {"events_view", "queue_view"}},
                                    {"entity_id", nullptr},
                                    {"supports", {"forms"}}}));
    resolve(a, "queue_bundle", action, {{"menuitems", items("a", 2)["menuitems"]}, {"title", "Group A"}});
    // An empty title falls back to the name given at subscription, "Contributor B". In a grouped
    // listing a contributor without items still gets its group, with an empty array.
    resolve(b, "queue_bundle", nextAction(b, "queue_bundle"), {{"menuitems", json::array()}, {"title", ""}});
    const auto groups = grouped.get();
    ASSERT_EQ(groups["code"], 200);
    ASSERT_EQ(groups["data"].size(), 2u);
    EXPECT_EQ(groups["data"][0]["id"], "hook-a");
    EXPECT_EQ(groups["data"][0]["title"], "Group A");
    EXPECT_EQ(groups["data"][0]["items"].size(), 2u);
    EXPECT_EQ(groups["data"][1], json({{"id", "hook-b"}, {"title", "Contributor B"}, {"icon", json::object()},
                                      {"items", json::array()}}));

    auto flat = listAsync(asker, "queue_bundle", {{"selected_ids", {5}}});
    resolve(a, "queue_bundle", nextAction(a, "queue_bundle"), items("a", 1));
    // A null title is accepted like a missing one. The flat listing joins the contributors' items
    // in subscription order and marks each with its hook id, filling in an empty icon, no urls and
    // null form definitions.
    resolve(b, "queue_bundle", nextAction(b, "queue_bundle"), {{"menuitems", items("b", 1)["menuitems"]}, {"title", nullptr}});
    EXPECT_EQ(flat.get()["data"], json::array({
                                      {{"id", "a1"}, {"title", "Item 1"}, {"icon", json::object()}, {"hook_id", "hook-a"},
                                       {"urls", json::array()}, {"form_definitions", nullptr}},
                                      {{"id", "b1"}, {"title", "Item 1"}, {"icon", json::object()}, {"hook_id", "hook-b"},
                                       {"urls", json::array()}, {"form_definitions", nullptr}},
                                  }));
}

// Five contributors each behave differently, and the order of the steps below follows the order in
// which they subscribed. A contributor that fails must cost the listing only its own items.
TEST_F(MenuApiTest, RejectingSilentAndUnreadableSubscribersAreLeftOut) {
    auto& rejecting = connect("rejecting");
    auto& silent = connect("silent");
    auto& unreadable = connect("unreadable");
    auto& numericIcon = connect("numeric");
    auto& healthy = connect("healthy");
    auto& asker = connect("u");
    for (auto* socket : {&rejecting, &silent, &unreadable, &numericIcon, &healthy}) {
        // The socket's address serves as a unique suffix, since ids may not repeat within a hook.
        subscribe(*socket, "queue_file", "hook-" + std::to_string(reinterpret_cast<uintptr_t>(socket)));
    }

    // Taken before the request starts, so the elapsed time covers the whole second that the silent
    // contributor uses up.
    const auto started = std::chrono::steady_clock::now();
    auto listing = listAsync(asker, "queue_file", {{"selected_ids", {1}}});
    reject(rejecting, "queue_file", nextAction(rejecting, "queue_file"));
    // The action is received but deliberately left unanswered. The next contributor is asked once
    // the timeout has passed, so the following wait spans that second.
    EXPECT_TRUE(silent.waitForEvent("queue_file_list_menuitems"));
    // The item has an id but no title, which makes the answer unreadable.
    resolve(unreadable, "queue_file", nextAction(unreadable, "queue_file"), {{"menuitems", {{{"id", "x"}}}}});
    // The items are valid but empty, and the icon holds a number where text belongs. The listing
    // must survive this and still ask the healthy contributor.
    resolve(numericIcon, "queue_file", nextAction(numericIcon, "queue_file"),
            {{"menuitems", json::array()}, {"icon", {{"vector", 5}}}});
    resolve(healthy, "queue_file", nextAction(healthy, "queue_file"), items("h", 1));
    const auto answer = listing.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_EQ(answer["code"], 200);
    ASSERT_EQ(answer["data"].size(), 1u);
    EXPECT_EQ(answer["data"][0]["id"], "h1");
    // The log line names the session's user, "silent", and not the hook id.
    EXPECT_TRUE(log.waitForText("Action queue_file_list_menuitems timed out for subscriber silent\n"));
}

TEST_F(MenuApiTest, ADisconnectedSubscriberIsNoLongerAskedAndAResubscriberComesLast) {
    auto& a = connect("a");
    auto& b = connect("b");
    auto& asker = connect("u");
    subscribe(a, "transfer", "hook-a");
    subscribe(b, "transfer", "hook-b");
    EXPECT_EQ(a.request("DELETE", "menus/hooks/transfer_list_menuitems")["code"], 204);
    // Subscribing again with the same id does not restore the old position: a now stands behind b,
    // so b has to be answered first below.
    subscribe(a, "transfer", "hook-a");

    auto listing = listAsync(asker, "transfer", {{"selected_ids", {1}}}, "list_grouped");
    resolve(b, "transfer", nextAction(b, "transfer"), items("b", 1));
    resolve(a, "transfer", nextAction(a, "transfer"), items("a", 1));
    const auto groups = listing.get()["data"];
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["id"], "hook-b");
    EXPECT_EQ(groups[1]["id"], "hook-a");

    sockets.erase("b");
    // The server notices the closed socket on its own threads, so the test polls until only a's
    // subscription is left. Listing earlier could still find b among the subscribers.
    ASSERT_TRUE(vesk::test::eventually([this] {
        return env.server().getContextMenuManager().transferMenuHook.getSubscribers().size() == 1;
    }));
    auto after = listAsync(asker, "transfer", {{"selected_ids", {1}}});
    resolve(a, "transfer", nextAction(a, "transfer"), items("a", 1));
    EXPECT_EQ(after.get()["data"].size(), 1u);
}

TEST_F(MenuApiTest, AContributorLeavingTheHookWhileAskedIsNotWaitedFor) {
    // With 60 seconds allowed per contributor, finishing within the 20 seconds checked below can
    // only come from the server noticing the departure, not from the timeout.
    env.setSetting(WebServerSettings::LIST_MENUITEMS_HOOK_TIMEOUT, 60);
    auto& leaving = connect("leaving");
    auto& staying = connect("staying");
    auto& asker = connect("u");
    subscribe(leaving, "favorite_hub", "hook-leaving");
    subscribe(staying, "favorite_hub", "hook-staying");

    auto listing = listAsync(asker, "favorite_hub", {{"selected_ids", {1}}});
    // The action is dropped on purpose. Receiving it proves that the listing is already waiting on
    // this contributor when it unsubscribes.
    nextAction(leaving, "favorite_hub");
    EXPECT_EQ(leaving.request("DELETE", "menus/hooks/favorite_hub_list_menuitems")["code"], 204);
    resolve(staying, "favorite_hub", nextAction(staying, "favorite_hub"), items("s", 1));
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto answer = listing.get();
    ASSERT_EQ(answer["data"].size(), 1u);
    EXPECT_EQ(answer["data"][0]["hook_id"], "hook-staying");
}

// A contributor that left the hook and came back under another id while a listing waited on
// someone else is not asked by that listing for its old entry: entries it answered for would carry
// an id that the contributor no longer knows as its own, so a pick of them would reach nobody.
TEST_F(MenuApiTest, AContributorBackUnderAnotherIdIsNotAskedForItsOldEntry) {
    auto& first = connect("first");
    auto& returning = connect("returning");
    auto& asker = connect("u");
    subscribe(first, "queue_bundle", "hook-first");
    subscribe(returning, "queue_bundle", "hook-old");

    auto listing = listAsync(asker, "queue_bundle", {{"selected_ids", {1}}});
    // Once this action has arrived, the listing has begun and is held at the first contributor.
    // The second one can then leave and return at a known point, before its turn comes.
    const auto action = nextAction(first, "queue_bundle");
    EXPECT_EQ(returning.request("DELETE", "menus/hooks/queue_bundle_list_menuitems")["code"], 204);
    subscribe(returning, "queue_bundle", "hook-new");
    resolve(first, "queue_bundle", action, items("f", 1));

    const auto answer = listing.get();
    ASSERT_EQ(answer["code"], 200);
    ASSERT_EQ(answer["data"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["data"][0]["hook_id"], "hook-first");
    // Its answer for the old entry would have been credited to "hook-old".
    EXPECT_EQ(returning.request("GET", "menus/hooks/queue_bundle_list_menuitems")["code"], 200);
    // The request above is a round trip on the same socket, which gives an action sent earlier the
    // time to arrive before the queue is checked.
    EXPECT_TRUE(returning.takeEvents().empty());
}

// The listing runs over the subscribers it copied at its start: one whose session has ended since
// contributes nothing, and nothing of its module is reached.
TEST_F(MenuApiTest, ASessionLoggedOutDuringAListingContributesNothing) {
    auto& first = connect("first");
    connect("leaving");
    auto& asker = connect("u");
    subscribe(first, "user", "hook-first");
    // The socket is looked up instead of keeping a reference from connect, as the entry is erased
    // later in the test.
    subscribe(*sockets.at("leaving"), "user", "hook-leaving");

    auto listing = listAsync(asker, "user", {{"selected_ids", {amyCid()}}});
    const auto action = nextAction(first, "user");
    EXPECT_EQ(action["data"]["selected_ids"], json::array({amyCid()}));

    // Held weakly so that the test does not keep the session alive; the pointer from lock() lasts
    // only for the logout call.
    std::weak_ptr<Session> leaving = sessionOf("leaving");
    env.users().logoutSession(leaving.lock());
    sockets.erase("leaving");
    // Logging out is not enough, because other owners may release the session a little later. The
    // first contributor is answered only when the session object is gone, so the listing meets an
    // expired subscriber.
    ASSERT_TRUE(vesk::test::eventually([&leaving] { return leaving.expired(); }));

    resolve(first, "user", action, items("f", 1));
    const auto answer = listing.get();
    ASSERT_EQ(answer["code"], 200);
    ASSERT_EQ(answer["data"].size(), 1u);
    EXPECT_EQ(answer["data"][0]["hook_id"], "hook-first");
}

TEST_F(MenuApiTest, EntityKindsSendTheirEntityIdsToContributors) {
    auto& contributor = connect("p");
    auto& asker = connect("u");
    // The kinds differ in the type of their entity: a number for hubs and searches, a CID string
    // for file lists and chats. A hinted user has none, since the hub travels with each selected
    // id, so null is expected.
    const std::vector<std::pair<std::string, json>> entities = {
        {"hub_user", hub.client()->getClientId()},
        {"filelist_item", ownCid()},
        {"grouped_search_result", search->getToken()},
        {"private_chat_message_highlight", amyCid()},
        {"hinted_user", nullptr},
    };
    for (const auto& [kind, entityId] : entities) {
        SCOPED_TRACE(kind);
        subscribe(contributor, kind, "p-" + kind);
        auto listing = listAsync(asker, kind, validBody(kind));
        const auto action = nextAction(contributor, kind);
        EXPECT_EQ(action["data"]["entity_id"], entityId);
        if (kind == "hinted_user") {
            EXPECT_EQ(action["data"]["selected_ids"][0]["cid"], amyCid());
            EXPECT_EQ(action["data"]["selected_ids"][0]["hub_url"], hubUrl());
        } else {
            // validBody gives the same result on each call within a test, so it can be rebuilt for
            // comparison.
            EXPECT_EQ(action["data"]["selected_ids"], validBody(kind)["selected_ids"]);
        }
        resolve(contributor, kind, action, items("p", 1));
        EXPECT_EQ(listing.get()["data"].size(), 1u);
    }
}

// One refused request with its expected answer. The message is matched as a part of the actual
// text, and an empty message or field means that it is not checked.
struct RequestError {
    std::string kind;
    json body;
    int status;
    std::string message;
    std::string field;
};

// A contributor subscribes to all kinds first, so a listing that got past validation would leave
// an action in its queue, which the last line would find.
TEST_F(MenuApiTest, BadRequestsAreRefusedBeforeAnyoneIsAsked) {
    auto& contributor = connect("p");
    auto& asker = connect("u");
    for (const auto& kind : allKinds) {
        subscribe(contributor, kind, "p-" + kind);
    }
    const auto own = ownCid();
    // Several cases also fix which check comes first. An empty body for "hub_user" is reported for
    // entity_id and not for selected_ids, and the unknown CID is well formed while "SHORT" is not.
    // Amy's CID is valid too, but no file list of hers is open.
    const std::vector<RequestError> cases = {
        {"queue_bundle", json::object(), 422, "Field missing", "selected_ids"},
        {"queue_bundle", nullptr, 422, "JSON null", "selected_ids"},
        {"queue_bundle", {{"selected_ids", 5}}, 422, "Field must be an array", "selected_ids"},
        {"queue_bundle", {{"selected_ids", json::array()}}, 422, "Array can't be empty", "selected_ids"},
        {"queue_bundle", {{"selected_ids", {nullptr}}}, 422, "Field can't be null", "selected_ids"},
        {"queue_bundle", {{"selected_ids", {"5"}}}, 422, "type must be number, but is string", "selected_ids"},
        {"queue_bundle", {{"selected_ids", {1}}, {"supports", json::object()}}, 422, "", "supports"},
        {"share_root", {{"selected_ids", {"not base32!"}}}, 400, "Invalid TTH", ""},
        {"user", {{"selected_ids", {"SHORT"}}}, 400, "Invalid CID", ""},
        {"user", {{"selected_ids", {unknownCid}}}, 400, "User not found", ""},
        {"hinted_user", {{"selected_ids", {{{"hub_url", "adc://x"}}}}}, 422, "Field missing", "cid"},
        {"hub_user", json::object(), 422, "Field missing", "entity_id"},
        {"hub_user", {{"entity_id", 999999}, {"selected_ids", {1}}}, 422, "Invalid session ID", "entity_id"},
        {"hub_user", {{"entity_id", "1"}, {"selected_ids", {1}}}, 422, "type must be number, but is string", "entity_id"},
        {"grouped_search_result", {{"entity_id", 999999}, {"selected_ids", {"AAAA"}}}, 422, "Invalid session ID", "entity_id"},
        {"filelist_item", {{"entity_id", amyCid()}, {"selected_ids", {1}}}, 422, "Invalid session ID", "entity_id"},
        {"private_chat_message_highlight", {{"entity_id", own}, {"selected_ids", {1}}}, 400,
         "Own CID isn't allowed for this command", ""},
    };
    for (const auto& error : cases) {
        for (const auto* route : {"list", "list_grouped", "select"}) {
            SCOPED_TRACE(error.kind + "/" + route + " " + error.body.dump());
            auto body = error.body;
            // Select requires two more fields, which are added so that the expected error is the
            // only one in the body. Bodies without a selection stay unchanged, because their error
            // is reported ahead of the missing hook fields.
            if (std::string(route) == "select" && body.is_object() && body.contains("selected_ids")) {
                body["hook_id"] = "h";
                body["menuitem_id"] = "m";
            }
            const auto answer = asker.request("POST", "menus/" + error.kind + "/" + route, body);
            EXPECT_EQ(answer["code"], error.status) << answer.dump();
            if (!error.message.empty()) {
                EXPECT_NE(answer["error"]["message"].get<std::string>().find(error.message), std::string::npos)
                    << answer.dump();
            }
            if (!error.field.empty()) {
                EXPECT_EQ(answer["error"]["field"], error.field);
            }
        }
    }
    // The plain kinds never read "entity_id".
    auto extension = listAsync(asker, "extension", {{"selected_ids", {"ext"}}, {"entity_id", "anything"}});
    resolve(contributor, "extension", nextAction(contributor, "extension"), items("e", 1));
    EXPECT_EQ(extension.get()["code"], 200);
    // The one action for the extension listing has been consumed above, so an empty queue shows
    // that none of the refused requests led to a hook action.
    EXPECT_TRUE(contributor.takeEvents().empty());
}

TEST_F(MenuApiTest, SelectionReachesEverySubscribedSessionBeforeItsAnswer) {
    auto& contributor = connect("p");
    auto& selector = connect("u", {"queue_view"});
    for (auto* socket : {&contributor, &selector}) {
        EXPECT_EQ(socket->request("POST", "menus/listeners/queue_bundle_menuitem_selected")["code"], 204);
    }
    // A form value is sent without form definitions. It is not refused but dropped, so form_values
    // arrives as an empty object.
    const auto answer = selector.request(
        "POST", "menus/queue_bundle/select",
        {{"selected_ids", {5, 7}}, {"hook_id", "hook-p"}, {"menuitem_id", "item"}, {"form_value", {{"x", 1}}}});
    ASSERT_EQ(answer["code"], 204);
    // The selecting session's own event arrived before the answer.
    const auto kept = selector.takeEvents();
    ASSERT_EQ(kept.size(), 1u);
    const json expected = {{"hook_id", "hook-p"},    {"menu_id", "queue_bundle"},       {"menuitem_id", "item"},
                           {"selected_ids", {5, 7}}, {"entity_id", nullptr},            {"permissions", {"queue_view"}},
                           {"supports", json::array()}, {"form_values", json::object()}};
    EXPECT_EQ(kept[0]["data"], expected);
    // The contributor has a socket of its own whose events are not ordered against the selector's
    // answer, so this side has to wait.
    const auto event = contributor.waitForEvent("queue_bundle_menuitem_selected");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["data"], expected);
}

TEST_F(MenuApiTest, SelectionsCarryEntityIdsAndCheckedFormValues) {
    auto& selector = connect("u");
    const std::vector<std::pair<std::string, json>> entities = {
        {"hub_user", hub.client()->getClientId()},
        {"filelist_item", ownCid()},
        {"private_chat_message_highlight", amyCid()},
        {"hub_message_highlight", hub.client()->getClientId()},
    };
    for (const auto& [kind, entityId] : entities) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(selector.request("POST", "menus/listeners/" + kind + "_menuitem_selected")["code"], 204);
        auto body = validBody(kind);
        body["hook_id"] = "h";
        body["menuitem_id"] = "m";
        ASSERT_EQ(selector.request("POST", "menus/" + kind + "/select", body)["code"], 204);
        const auto event = selector.waitForEvent(kind + "_menuitem_selected");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["data"]["entity_id"], entityId);
    }

    const json definitions = {{{"key", "count"}, {"title", "Count"}, {"type", "number"}, {"default_value", 1}},
                              {{"key", "note"}, {"title", "Note"}, {"type", "string"}, {"default_value", ""}}};
    // A discarded value means that form_value is left out of the body, which differs from null,
    // which is sent as an explicit null.
    const auto select = [&](const json& formValue) {
        json body = {{"selected_ids", {1}}, {"hook_id", "h"}, {"menuitem_id", "m"}, {"form_definitions", definitions}};
        if (!formValue.is_discarded()) {
            body["form_value"] = formValue;
        }
        return selector.request("POST", "menus/transfer/select", body);
    };
    EXPECT_EQ(selector.request("POST", "menus/listeners/transfer_menuitem_selected")["code"], 204);
    ASSERT_EQ(select({{"count", 3}, {"note", "hi"}})["code"], 204);
    EXPECT_EQ((*selector.waitForEvent("transfer_menuitem_selected"))["data"]["form_values"],
              json({{"count", 3}, {"note", "hi"}}));
    // A null form value counts as an empty form, even with definitions present.
    ASSERT_EQ(select(nullptr)["code"], 204);
    EXPECT_EQ((*selector.waitForEvent("transfer_menuitem_selected"))["data"]["form_values"], json::object());

    const auto unknown = select({{"other", 1}});
    EXPECT_EQ(unknown["code"], 422);
    EXPECT_EQ(unknown["error"], json({{"message", "Definition for the value was not found"}, {"field", "other"},
                                      {"code", "invalid"}}));
    EXPECT_EQ(select(5)["error"]["field"], "");
    // With definitions in the body the form value becomes mandatory, whereas the selections above
    // that carry no definitions may omit it.
    EXPECT_EQ(select(json(json::value_t::discarded))["error"]["message"], "Field missing");
    const auto badDefinitions = selector.request(
        "POST", "menus/transfer/select", {{"selected_ids", {1}}, {"hook_id", "h"}, {"menuitem_id", "m"}, {"form_definitions", 3}});
    EXPECT_EQ(badDefinitions["error"]["message"], "Field must be an array");
    // The events of the two accepted selections were consumed above, so the refused ones announced
    // nothing.
    EXPECT_TRUE(selector.takeEvents().empty());
}


// Each value of a form is checked and converted by the definition of its own key, whatever the
// order of the fields and of the values.
TEST(MenuApiClickDataTest, EachFormValueIsCheckedByTheDefinitionOfItsKey) {
    const json definitions = {
        {{"key", "count"}, {"title", "Count"}, {"type", "number"}, {"default_value", 1}, {"min", 1}, {"max", 5}},
        {{"key", "note"}, {"title", "Note"}, {"type", "string"}, {"default_value", ""}},
        {{"key", "flag"}, {"title", "Flag"}, {"type", "boolean"}, {"default_value", false}},
    };
    // Calls the parser without a server or session; the caller varies only the form value against
    // the fixed definitions.
    const auto read = [&definitions](const json& formValue) {
        return MenuApi::readClickData(
            {{"hook_id", "h"}, {"menuitem_id", "m"}, {"form_definitions", definitions}, {"form_value", formValue}}, {});
    };
    // The JSON object sorts its keys to count, flag, note, while the definitions run count, note,
    // flag. Matching by position would check the boolean against the string definition. The count
    // of 3.7 lies between 1 and 5 and is converted to the whole number 3.
    const auto click = read({{"flag", true}, {"note", "x"}, {"count", 3.7}});
    EXPECT_EQ(click.formValues, (std::map<std::string, json>{{"count", 3}, {"flag", true}, {"note", "x"}}));

    // Returns the field named in the error, or a text that is no form key if the value was
    // accepted, so an unexpected success shows up as a mismatch.
    const auto fieldOf = [&read](const json& formValue) {
        try {
            read(formValue);
        } catch (const JsonException& e) {
            return e.getErrorJson()["field"].get<std::string>();
        }
        return std::string("(accepted)");
    };
    // The note is valid and 9 exceeds the maximum of 5, so the error has to name count and not the
    // first key sent.
    EXPECT_EQ(fieldOf({{"note", "x"}, {"count", 9}}), "count");
    EXPECT_EQ(fieldOf({{"flag", "yes"}}), "flag");
    EXPECT_EQ(fieldOf({{"note", 5}}), "note");
    // Keys must match in full: "counts" starts with a defined key and its value would be within
    // range, yet it has no definition of its own.
    EXPECT_EQ(fieldOf({{"count", 2}, {"counts", 2}}), "counts");
}
} // namespace
