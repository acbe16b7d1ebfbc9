/*
 * Drives the search module through HTTP requests and sockets and compares its JSON answers and
 * events with the state of the managers behind it. Most tests create an instance, make a hub
 * search its current one, and then fire results carrying that search's token at the search
 * manager's listeners, so that results need no remote peer. Where a hub is needed, the client logs
 * in to a scripted NMDC hub, and the test removes all clients before its locals go away. The
 * managers exist only between SetUp and TearDown, and the sockets and sessions that use them have
 * to end first.
 */
#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "support/Eventually.h"
#include "support/RemoteResults.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedNmdcHub.h"
#include "support/SocketThreadsWait.h"
#include "support/TestTimerClock.h"
#include "support/TempDirectory.h"

#include <torvane/ActivityManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/NmdcHub.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/ThrottleManager.h>

#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchInstance.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::test::RemoteResult;
using webserver::test::ApiSocket;
using webserver::test::ApiTestEnvironment;

namespace {

using SearchManagers =
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::ConnectivityManager, vesk::SearchManager, vesk::ShareManager,
                                vesk::ClientManager, vesk::CryptoManager, vesk::ConnectionManager, vesk::DownloadManager,
                                vesk::UploadManager, vesk::DirectoryListingManager, vesk::QueueManager,
                                vesk::ThrottleManager, vesk::ActivityManager>;

// The search API over the real web server, with the search manager, the queue and the file-list
// manager in a temporary configuration directory; results are delivered as the search manager
// announces them.
class SearchApiTest : public ::testing::Test {
protected:
    // Builds the managers first, because every getInstance() call below needs them, and logs the
    // admin in last. The token becomes the default of call(), and the session id is what the owner
    // names of its instances are built from.
    void SetUp() override {
        core.emplace();
        // Progress is ignored and every message is answered with true, so loading the queue needs
        // nobody to respond.
        vesk::StartupLoader::ProgressFunction progress = [](float) {};
        vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        vesk::StartupLoader loader(nullptr, progress, message);
        vesk::QueueManager::getInstance()->loadQueue(loader);
        // A download that names no target directory lands here, which lets the download test
        // foretell the bundle's full path.
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::DownloadDirectory, downloads.path());
        env.addUser("admin", "secret");
        const auto login = env.login("admin", "secret");
        adminToken = login["auth_token"];
        adminSessionId = login["session_id"];
    }

    // The order matters: sockets close, then the sessions end while the managers they use still
    // exist, and only then do the managers go. Left to member destruction, the managers would be
    // destroyed with sessions still open and after the download directory. endAllSessions() must
    // also succeed when a test has already ended the sessions itself.
    void TearDown() override {
        sockets.clear();
        EXPECT_TRUE(env.endAllSessions());
        core.reset();
    }

    // The reference is good only from SetUp until TearDown resets the managers.
    static vesk::SearchManager& searches() { return *vesk::SearchManager::getInstance(); }

    // Logs us in to the scripted hub as "tester", after the users it lists before us.
    static vesk::ClientPtr connectAsTester(vesk::test::ScriptedNmdcHub& hub, const std::string& usersBefore = {}) {
        // The nick in the settings and the one in the hub's script have to agree, and it is set
        // before the client is created.
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "tester");
        vesk::test::ScriptedNmdcHub::Login login;
        login.nick = "tester";
        login.usersBefore = usersBefore;
        hub.login(login);
        // Returns without waiting for the login, which goes on in other threads. A caller that
        // needs the hub ready waits for the client's normal state, or for a user to appear in it.
        const auto client = vesk::ClientManager::getInstance()->createClient(hub.url());
        client->connect();
        return client;
    }

    // An empty path addresses "search" itself, without a trailing slash. An empty token means the
    // admin's, so a request without any authorization cannot be made through here and has to use
    // env.http directly.
    ApiTestEnvironment::Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                                    const std::string& token = {}) {
        return env.http(method, "search" + (path.empty() ? std::string() : "/" + path), body,
                        ApiTestEnvironment::bearer(token.empty() ? adminToken : token));
    }

    // The new user holds just the given permissions; the token is passed to call() or openSocket()
    // to act as that user.
    std::string loginAs(const std::string& name, const std::vector<std::string>& permissions) {
        env.addUser(name, "secret", permissions);
        return env.login(name, "secret")["auth_token"];
    }

    // The reference stays valid when more sockets are opened, since the vector holds pointers and
    // growing it does not move the sockets. They stay open until TearDown.
    ApiSocket& openSocket(const std::string& token) {
        sockets.push_back(std::make_unique<ApiSocket>(env.openSocket(token)));
        return *sockets.back();
    }

    // A new instance of the admin session; its id.
    uint32_t createInstance(const json& body = json::object()) {
        // Uses EXPECT because a fatal assertion cannot return from a function with a result. After
        // a failure the caller gets id 0 if the answer holds none.
        const auto answer = call("POST", "", body);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body.value("id", 0u);
    }

    static std::string instancePath(uint32_t id, const std::string& rest) { return std::to_string(id) + "/" + rest; }

    // Makes a search of the pattern the instance's current one without any hub, so that results can
    // arrive; its token.
    std::string startSearch(uint32_t id, const std::string& pattern = "file") {
        // Naming no hub is accepted even when none is connected: nothing is queued, but the search
        // still becomes the instance's current one. Tests put the returned token in the results
        // they deliver, to tie them to this search.
        const auto answer = call("POST", instancePath(id, "hub_search"), {{"query", {{"pattern", pattern}}}});
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body.value("search_id", "");
    }

    // The listeners run on the calling thread, so the call can block for as long as one of them
    // does; the test with the held reset therefore delivers from a thread of its own.
    static void deliver(const RemoteResult& result) {
        searches().fire(vesk::SearchManagerListener::SearchResultReceived(), result.make());
    }

    ApiTestEnvironment env;
    // Empty until SetUp. Being optional, it can be destroyed in TearDown while the environment and
    // the download directory are still there.
    std::optional<SearchManagers> core;
    vesk::test::TempDirectory downloads;
    std::string adminToken;
    uint32_t adminSessionId = 0;
    std::vector<std::unique_ptr<ApiSocket>> sockets;
};

TEST_F(SearchApiTest, NewInstancesExpireAfterTheirMinutes) {
    const auto fresh = call("POST", "", json::object());
    ASSERT_EQ(fresh.status, 200) << fresh.body.dump();
    // The default is 30 minutes, 30 * 60 * 1000 = 1800000 ms. The tolerance of 5 seconds covers
    // the time that passes between the creation and the answer.
    EXPECT_NEAR(fresh.body["expires_in"].get<double>(), 1800000.0, 5000.0);
    EXPECT_TRUE(fresh.body["query"].is_null());
    EXPECT_EQ(fresh.body["current_search_id"], "");
    EXPECT_EQ(fresh.body["searches_sent_ago"], 0);
    EXPECT_EQ(fresh.body["result_count"], 0);
    // Counts the fields, so a field added to the answer or dropped from it fails here even if no
    // other line checks it.
    EXPECT_EQ(fresh.body.size(), 9u);

    // Zero minutes means no expiry at all, shown as null and not as 0 ms left.
    EXPECT_TRUE(call("POST", "", {{"expiration", 0}}).body["expires_in"].is_null());
    // 100000 minutes are 6000000000 ms, more than the 4294967295 that 32 bits can hold, so a
    // calculation in 32 bits would show up as a far smaller number.
    const auto longest = call("POST", "", {{"expiration", 100000}});
    EXPECT_NEAR(longest.body["expires_in"].get<double>(), 6000000000.0, 5000.0);
    // A negative number and a number sent as a string are both refused as validation errors that
    // name the field.
    for (const json& bad : {json(-1), json("10")}) {
        const auto refused = call("POST", "", {{"expiration", bad}});
        EXPECT_EQ(refused.status, 422) << bad.dump();
        EXPECT_EQ(refused.body["field"], "expiration");
    }
}

TEST_F(SearchApiTest, OwnersNameTheSessionAndItsInstancesGoWithIt) {
    const auto self = "session:" + std::to_string(adminSessionId);
    EXPECT_EQ(call("POST", "", {{"owner_suffix", "x"}}).body["owner"], self + ":x");
    // An empty suffix adds no colon, so the owner is the bare session name.
    EXPECT_EQ(call("POST", "", {{"owner_suffix", ""}}).body["owner"], self);
    // Basic authentication has no session to name, which is why this instance outlives the end of
    // all sessions below.
    const auto basic = env.http("POST", "search", json::object(), ApiTestEnvironment::basic("admin:secret"));
    EXPECT_EQ(basic.body["owner"], "basic_auth");

    // Owners that only begin with the same digits are someone else's.
    const auto longer = searches().createSearchInstance(self + "3", 0);
    // For a session id that begins with 1, this is the opposite case, an owner that is a prefix of
    // ours. It must not be our own id, or it would rightly be removed too.
    const auto other = searches().createSearchInstance("session:1", 0);
    ASSERT_TRUE(env.endAllSessions());
    std::vector<std::string> left;
    for (const auto& instance : searches().getSearchInstances()) {
        left.push_back(instance->getOwnerId());
    }
    // With session id 42, "session:42:x" and "session:42" are gone while "session:423" stays. The
    // comparison also fixes the order, which is that of creation.
    EXPECT_EQ(left, (std::vector<std::string>{"basic_auth", self + "3", "session:1"}));
}

TEST_F(SearchApiTest, SessionsShareTheListOfInstances) {
    // This user has the search permission alone, which is enough to hear of, list and remove the
    // admin's instances.
    const auto otherToken = loginAs("other", {"search"});
    auto& socket = openSocket(otherToken);
    // The listeners are registered before the instance is created, or its event could pass
    // unheard.
    ASSERT_EQ(socket.request("POST", "search/listeners/search_instance_created")["code"], 204);
    ASSERT_EQ(socket.request("POST", "search/listeners/search_instance_removed")["code"], 204);

    const auto mine = createInstance();
    const auto created = socket.waitForEvent("search_instance_created");
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["data"]["id"], mine);

    const auto theirs = call("POST", "", json::object(), otherToken).body["id"].get<uint32_t>();
    const auto listed = call("GET", "");
    ASSERT_EQ(listed.body.size(), 2u);
    EXPECT_EQ(listed.body[0]["id"], mine);
    EXPECT_EQ(listed.body[1]["id"], theirs);
    EXPECT_EQ(call("GET", std::to_string(theirs)).body["id"], theirs);

    // The instance is removed by a session that did not create it.
    EXPECT_EQ(call("DELETE", std::to_string(mine), nullptr, otherToken).status, 204);
    const auto removed = socket.waitForEvent("search_instance_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"]["id"], mine);
    // A removed id, a number too large for 32 bits and a path below a removed instance all answer
    // 404. The message names only the instance: "7/results/0/1" is cut at its first slash to "7",
    // and a path without a slash is used whole.
    for (const auto& path : {std::to_string(mine), std::string("99999999999"), instancePath(mine, "results/0/1")}) {
        const auto missing = call("GET", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body["message"], "Entity " + path.substr(0, path.find('/')) + " was not found");
    }
}

TEST_F(SearchApiTest, TheCreatorHearsOfItsInstanceBeforeTheAnswer) {
    auto& socket = openSocket(adminToken);
    ASSERT_EQ(socket.request("POST", "search/listeners/search_instance_created")["code"], 204);
    const auto answer = socket.request("POST", "search", json::object());
    ASSERT_EQ(answer["code"], 200);
    // Takes what has already arrived instead of waiting, so an event sent after the answer could
    // leave the list empty and fail the size check.
    const auto events = socket.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["id"], answer["data"]["id"]);
}

// An instance removed between the module's listing of the instances at its start and the storing of
// that instance's entry was announced before the module held the entry: the module must not keep it.
TEST_F(SearchApiTest, InstancesRemovedWhileAModuleStartsAreNotKept) {
    std::vector<uint32_t> tokens;
    // The many instances stretch both the listing and the removals, giving the two time to
    // overlap.
    for (int i = 0; i < 300; ++i) {
        tokens.push_back(searches().createSearchInstance("other", 0)->getToken());
    }
    // A session of its own, whose search module starts now.
    const auto session = env.users().findSessionByToken(env.login("admin", "secret")["auth_token"]);
    ASSERT_TRUE(session);
    // Removed one by one during the start, in the order of the module's listing, so that some go
    // after it was taken and before their entry is stored.
    auto* module = test::ApiTestEnvironment::moduleStartedDuring(session, "search", [&] {
        for (const auto token : tokens) {
            searches().removeSearchInstance(token);
        }
    });
    // The manager must be empty first; only then does an entry in the module's list prove that the
    // module kept a removed instance.
    ASSERT_TRUE(searches().getSearchInstances().empty());
    // Asks this very module, not the one of the admin's session, for the entries it holds.
    EXPECT_EQ(ApiTestEnvironment::route(*module, session, "GET", "").body, json::array());
}

TEST_F(SearchApiTest, SearchTypes) {
    const auto listed = call("GET", "types").body;
    std::vector<std::string> ids;
    for (const auto& type : listed) {
        ids.push_back(type["id"]);
        EXPECT_TRUE(type["default_type"].get<bool>());
        EXPECT_EQ(type["str"], type["name"]);
    }
    // The six built-in types come in the order of their ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"audio", "compressed", "document", "executable", "picture", "video"}));
    // A built-in type can be addressed by its name or by its number, and both give the same
    // answer.
    EXPECT_EQ(call("GET", "types/audio").body, call("GET", "types/1").body);
    const auto none = call("GET", "types/any");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body["message"], "No such search type");

    auto& socket = openSocket(adminToken);
    ASSERT_EQ(socket.request("POST", "search/listeners/search_types_updated")["code"], 204);
    const auto added = call("POST", "types", {{"name", "Books"}, {"extensions", {"epub"}}});
    ASSERT_EQ(added.status, 200) << added.body.dump();
    EXPECT_FALSE(added.body["default_type"].get<bool>());
    const auto customId = added.body["id"].get<std::string>();
    const auto updated = socket.waitForEvent("search_types_updated");
    ASSERT_TRUE(updated);
    // The event carries no data, so a client has to fetch the types again to learn what changed.
    EXPECT_TRUE((*updated)["data"].is_null());
    EXPECT_EQ(call("GET", "types/" + customId).body["name"], "Books");

    struct Refusal {
        std::string method;
        std::string path;
        json body;
        std::string message;
    };
    // The name "5" is refused; a number in the path can already select a built-in type, as
    // "types/1" does above. "Audio" collides with a built-in name, built-in types cannot be
    // deleted, and a change to an unknown id is an error, unlike its deletion further down.
    const std::vector<Refusal> refusals = {
        {"POST", "types", {{"name", "5"}, {"extensions", {"x"}}}, "Invalid search type name"},
        {"POST", "types", {{"name", "Audio"}, {"extensions", {"x"}}}, "This search type already exists"},
        {"DELETE", "types/audio", nullptr, "Invalid search type name"},
        {"PATCH", "types/123", {{"name", "x"}}, "No such search type"},
    };
    for (const auto& refusal : refusals) {
        const auto answer = call(refusal.method, refusal.path, refusal.body);
        EXPECT_EQ(answer.status, 400) << refusal.path;
        EXPECT_EQ(answer.body["message"], refusal.message) << refusal.path;
    }
    EXPECT_EQ(call("POST", "types", {{"name", "Empty"}, {"extensions", json::array()}}).status, 422);

    // For a built-in type the new name is ignored without an error, while the extensions in the
    // same request are taken.
    const auto renamed = call("PATCH", "types/audio", {{"name", "Sounds"}, {"extensions", {"flac"}}});
    EXPECT_EQ(renamed.body["name"], "Audio") << "built-in names stay";
    EXPECT_EQ(renamed.body["extensions"], json::array({"flac"}));
    // Drops the events of the changes so far, so that the wait below can only be met by the next
    // request.
    socket.takeEvents();
    // In a PATCH an empty name and an empty list leave the type as it was, where a POST with an
    // empty list is refused. The update is announced all the same.
    const auto unchanged = call("PATCH", "types/audio", {{"name", ""}, {"extensions", json::array()}});
    EXPECT_EQ(unchanged.status, 200);
    EXPECT_EQ(unchanged.body["extensions"], json::array({"flac"}));
    EXPECT_TRUE(socket.waitForEvent("search_types_updated"));

    EXPECT_EQ(call("DELETE", "types/" + customId).status, 204);
    // Deleting an id that does not exist succeeds like any other deletion.
    EXPECT_EQ(call("DELETE", "types/987654").status, 204);
    EXPECT_TRUE(socket.waitForEvent("search_types_updated"));
}

// A type's name or extensions that the settings file cannot take back would fail every later save
// of the settings, so no other change to them would be kept either.
TEST_F(SearchApiTest, ATypeTooLongForTheSettingsFileIsRefused) {
    constexpr auto nameLimit = vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
    constexpr auto extensionsLimit = vesk::SimpleXMLReader::MAX_TEXT_SIZE;
    const auto kept = call("POST", "types", {{"name", "Kept"}, {"extensions", {"kpt"}}}).body;
    const auto keptPath = "types/" + kept["id"].get<std::string>();
    // Joined by ';' in the file, these two fill the text to its limit, and one byte more does not fit.
    const std::vector<std::string> fitting{std::string(extensionsLimit / 2, 'e'), std::string(extensionsLimit / 2, 'f')};
    // With a limit of 9, the halves would be 4 bytes each, the ';' would make 9, and the added 'f'
    // 10. The halves fill the text exactly only because the limit is odd.
    const std::vector<std::string> tooManyBytes{fitting[0], fitting[1] + "f"};
    const struct {
        std::string method;
        std::string path;
        json body;
        std::string field;
        size_t limit;
    } cases[] = {
        {"POST", "types", {{"name", std::string(nameLimit + 1, 'n')}, {"extensions", {"x"}}}, "name", nameLimit},
        {"POST", "types", {{"name", "Long"}, {"extensions", tooManyBytes}}, "extensions", extensionsLimit},
        {"PATCH", keptPath, {{"name", std::string(nameLimit + 1, 'n')}}, "name", nameLimit},
        {"PATCH", keptPath, {{"extensions", tooManyBytes}}, "extensions", extensionsLimit},
    };
    // Both ways of writing a type, creating and changing, are checked against both limits, and the
    // message has to give the limit of the field that was too long.
    for (const auto& c : cases) {
        const auto answer = call(c.method, c.path, c.body);
        ASSERT_EQ(answer.status, 422) << c.method << " " << c.field;
        EXPECT_EQ(answer.body, (json{{"code", "invalid"}, {"field", c.field},
                                     {"message", "Field can't be longer than " + std::to_string(c.limit) + " bytes"}}));
    }
    // Comparing the whole body shows that a refused change leaves no part of itself behind.
    EXPECT_EQ(call("GET", keptPath).body, kept);
    // The six built-in types and "Kept" make seven, so neither refused creation was stored.
    EXPECT_EQ(searches().getSearchTypes().size(), 7u);

    // Both fields sit exactly at their limits here, and the save that follows must still succeed:
    // whatever the API accepts, the settings file has to take.
    ASSERT_EQ(call("PATCH", keptPath, {{"name", std::string(nameLimit, 'n')}, {"extensions", fitting}}).status, 200);
    EXPECT_TRUE(vesk::SettingsManager::getInstance()->save());
}

TEST_F(SearchApiTest, HubSearchesAnswerTheirQueueOrTheHubsError) {
    const auto id = createInstance();
    const auto noHubs = call("POST", instancePath(id, "hub_search"), {{"query", {{"pattern", "song"}}}});
    ASSERT_EQ(noHubs.status, 200) << noHubs.body.dump();
    // With no hub connected, nothing is queued, yet the request succeeds and its search becomes
    // the current one, as the next request confirms.
    EXPECT_EQ(noHubs.body["queued_count"], 0);
    EXPECT_EQ(noHubs.body["query"]["pattern"], "song");
    EXPECT_EQ(call("GET", std::to_string(id)).body["current_search_id"], noHubs.body["search_id"]);

    // A hub that is named but unknown is an error, in contrast to naming none at all.
    const auto missing = call("POST", instancePath(id, "hub_search"),
                              {{"query", {{"pattern", "song"}}}, {"hub_urls", {"adc://nowhere.example:1"}}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body["message"], "Hub was not found");

    // The missing pattern is what gets reported, not the match type "x".
    const auto decoding = call("POST", instancePath(id, "hub_search"), {{"query", {{"match_type", "x"}}}});
    EXPECT_EQ(decoding.status, 400);
    EXPECT_EQ(decoding.body["message"], "A valid pattern or file extensions must be provided");
    // Priority 7 is outside the range and fails validation, while the overflow test below gets
    // through with 6.
    EXPECT_EQ(call("POST", instancePath(id, "hub_search"), {{"query", {{"pattern", "x"}}}, {"priority", 7}}).status,
              422);
}

// Only a logged-in hub sends from its queue, so only its queue can overflow.
TEST_F(SearchApiTest, OverflowingHubQueuesRefuseAllButTheHighestPriorities) {
    // Declared first, so its destructor runs after the hub's and after the client reference is
    // dropped.
    vesk::test::SocketThreadsWait threads;
    vesk::test::ScriptedNmdcHub hub;
    const auto client = connectAsTester(hub);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    // The end of the hub's script does not mean that the client has processed the last of it, so
    // the client's own state is awaited as well.
    ASSERT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }));
    // The integers serve only as owner addresses. Keeping them all allocated gives every queued
    // search an address of its own, as none can be reused.
    std::vector<std::unique_ptr<int>> owners;
    while (!vesk::ClientManager::getInstance()->hasSearchQueueOverflow()) {
        auto search = std::make_shared<vesk::Search>();
        search->query = "filler";
        search->priority = 0;
        owners.push_back(std::make_unique<int>(0));
        search->owner = owners.back().get();
        client->queueSearch(search);
        // Ends the loop with a failure if the overflow is never reported, instead of queueing
        // forever.
        ASSERT_LT(owners.size(), 1000u);
    }
    const auto id = createInstance();
    const json query = {{"pattern", "song"}};
    // Without a priority in the request, the search is refused just like one with priority 4.
    const auto refused = call("POST", instancePath(id, "hub_search"), {{"query", query}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["message"], "Search queue overflow");
    EXPECT_EQ(call("POST", instancePath(id, "hub_search"), {{"query", query}, {"priority", 4}}).status, 503);
    // Priorities 5 and 6 are let through although the queue still overflows, so the border lies
    // between 4 and 5.
    for (int priority : {5, 6}) {
        const auto urgent = call("POST", instancePath(id, "hub_search"),
                                 {{"query", query}, {"priority", priority}, {"hub_urls", {hub.url()}}});
        EXPECT_EQ(urgent.status, 200) << urgent.body.dump();
        EXPECT_EQ(urgent.body["queued_count"], 1);
    }
    // The manager would otherwise hold the connected client until TearDown, by which time the hub
    // and the thread wait declared above are gone.
    vesk::ClientManager::getInstance()->removeAllClients();
}

TEST_F(SearchApiTest, ResultsArePagedByRelevanceAndLookedUpByTth) {
    const auto id = createInstance();
    // While there are no results, any start and count give an empty page, even the count of 0 that
    // is refused once results exist.
    EXPECT_EQ(call("GET", instancePath(id, "results/0/10")).body, json::array());
    EXPECT_EQ(call("GET", instancePath(id, "results/5/0")).body, json::array());
    const auto token = startSearch(id);
    const auto alice = vesk::test::makeRemoteUser();
    const auto bob = vesk::test::makeRemoteUser();
    // Four results make three groups: the two with TTH 2 come from different users and are merged.
    deliver({alice, "/a/file1.bin", token, vesk::test::numberedTth(1)});
    deliver({alice, "/a/file2.bin", token, vesk::test::numberedTth(2)});
    deliver({bob, "/b/file2.bin", token, vesk::test::numberedTth(2)});
    deliver({alice, "/a/file3.bin", token, vesk::test::numberedTth(3)});

    const auto page = call("GET", instancePath(id, "results/0/10"));
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.body.size(), 3u);
    EXPECT_EQ(page.body[0]["id"], vesk::test::numberedTth(2).toBase32()) << "two sources rank first";
    EXPECT_EQ(page.body[0]["hits"], 2.0);
    EXPECT_EQ(page.body[0].size(), 13u);
    // The path gives a start and a count, not a start and an end: "1/1" is the one entry after the
    // first.
    EXPECT_EQ(call("GET", instancePath(id, "results/1/1")).body.size(), 1u);
    // With three results the valid starts are 0 to 2, so a start of 3 is refused, and so is asking
    // for zero entries.
    for (const auto* range : {"results/3/10", "results/0/0"}) {
        const auto refused = call("GET", instancePath(id, range));
        EXPECT_EQ(refused.status, 400) << range;
        EXPECT_EQ(refused.body["message"], "Invalid range") << range;
    }

    const auto tth2 = vesk::test::numberedTth(2).toBase32();
    // The group shows the path of the result that arrived first, Alice's and not Bob's.
    EXPECT_EQ(call("GET", instancePath(id, "results/" + tth2)).body["path"], "/a/file2.bin");
    const auto children = call("GET", instancePath(id, "results/" + tth2 + "/children")).body;
    // The children are the single results of the group, in the order they arrived.
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[1]["path"], "/b/file2.bin");
    EXPECT_EQ(children[1]["user"]["cid"], bob->getCID().toBase32());
    EXPECT_EQ(children[1].size(), 7u);
    const auto absent = vesk::test::numberedTth(9).toBase32();
    const auto missing = call("GET", instancePath(id, "results/" + absent));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "Result " + absent + " was not found");
    EXPECT_EQ(call("POST", instancePath(id, "results/" + absent + "/download"), json::object()).status, 404);
    // The count is of groups, so the four results delivered count as 3.
    EXPECT_EQ(call("GET", std::to_string(id)).body["result_count"], 3);
}

TEST_F(SearchApiTest, ResultEventsCarryTheSearchAndTheInstance) {
    const auto id = createInstance();
    auto& socket = openSocket(adminToken);
    // The listeners are registered for the whole module, without an instance in the path. The
    // event's own id tells which instance it belongs to.
    for (const auto* name : {"search_result_added", "search_result_updated", "search_user_result"}) {
        ASSERT_EQ(socket.request("POST", "search/listeners/" + std::string(name))["code"], 204) << name;
    }
    const auto token = startSearch(id);
    const auto alice = vesk::test::makeRemoteUser();
    const auto bob = vesk::test::makeRemoteUser();
    deliver({alice, "/a/file.bin", token, vesk::test::numberedTth(1)});
    // A second path of the same user with the same TTH adds no hit: the first update event below
    // already shows 2.0, which comes from Bob's result.
    deliver({alice, "/a/copy.bin", token, vesk::test::numberedTth(1)});
    deliver({bob, "/b/file.bin", token, vesk::test::numberedTth(1)});

    const auto added = socket.waitForEvent("search_result_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["id"], id);
    EXPECT_EQ((*added)["data"]["search_id"], token);
    EXPECT_EQ((*added)["data"]["result"]["hits"], 1.0);
    const auto updated = socket.waitForEvent("search_result_updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["data"]["result"]["hits"], 2.0);

    std::vector<std::string> userPaths;
    // Stops at two events, because waiting for a third would last until the timeout. An event for
    // Alice's copy would come second, before Bob's, and so would still be noticed in the
    // comparison.
    while (const auto child = socket.waitForEvent("search_user_result")) {
        EXPECT_EQ((*child)["data"]["parent_id"], vesk::test::numberedTth(1).toBase32());
        userPaths.push_back((*child)["data"]["result"]["path"]);
        if (userPaths.size() == 2) {
            break;
        }
    }
    EXPECT_EQ(userPaths, (std::vector<std::string>{"/a/file.bin", "/b/file.bin"})) << "one per user";
}

TEST_F(SearchApiTest, ANewSearchEmptiesTheView) {
    const auto id = createInstance();
    auto& socket = openSocket(adminToken);
    const auto token = startSearch(id);
    ASSERT_EQ(socket.request("POST", "search/" + instancePath(id, "search_view/settings"),
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}})["code"],
              204);
    // Makes a predicate for one exact total. The default of -1 keeps an event without a total from
    // passing as an empty view. Both lambdas capture by value, because the inner one is used after
    // the outer call has returned.
    const auto totalIs = [id](int count) {
        return [id, count](const json& event) {
            return event.value("event", "") == "search_view_updated" && event.value("id", 0u) == id &&
                   event["data"].value("total_items", -1) == count;
        };
    };
    deliver({vesk::test::makeRemoteUser(), "/a/file.bin", token, vesk::test::numberedTth(1)});
    // The view must have shown the result before the next search starts, or there would be nothing
    // for that search to empty.
    ASSERT_TRUE(socket.waitFor(totalIs(1)));
    startSearch(id);
    EXPECT_TRUE(socket.waitFor(totalIs(0)));
}

// A directory group shows the counts of its first user who sent them, so a later user's result can
// change its type.
TEST_F(SearchApiTest, TheViewShowsTheContentThatALaterUserOfADirectoryGave) {
    const auto id = createInstance();
    auto& socket = openSocket(adminToken);
    const auto token = startSearch(id, "album");
    ASSERT_EQ(socket.request("POST", "search/" + instancePath(id, "search_view/settings"),
                             {{"range_start", 0}, {"max_count", 10}, {"sort_property", "name"}})["code"],
              204);
    // Accepts only updates of this instance that carry one item with its properties; events with
    // just totals or the item's position are passed over.
    const auto firstItem = [id](const json& event) {
        return event.value("event", "") == "search_view_updated" && event.value("id", 0u) == id &&
               event["data"].contains("items") && event["data"]["items"].size() == 1 &&
               event["data"]["items"][0].contains("properties");
    };
    // The trailing slash makes the result a directory. It carries no counts, so the type's text is
    // empty at first.
    deliver({vesk::test::makeRemoteUser(), "/share/Album/", token, vesk::test::numberedTth(1)});
    const auto shown = socket.waitFor(firstItem);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["data"]["items"][0]["properties"]["type"]["str"], "");

    // The same TTH puts this result in the first one's group although the path and the user
    // differ. Its content is 3 directories and 10 files.
    RemoteResult counted(vesk::test::makeRemoteUser(), "/other/Album/", token, vesk::test::numberedTth(1));
    counted.content = vesk::DirectoryContentInfo(3, 10);
    deliver(counted);
    const auto updated = socket.waitFor(firstItem);
    ASSERT_TRUE(updated);
    const auto& properties = (*updated)["data"]["items"][0]["properties"];
    EXPECT_EQ(properties["hits"], 2.0);
    // The update has to bring the type along with the hits, or the view would go on showing the
    // empty one.
    ASSERT_TRUE(properties.contains("type")) << properties.dump();
    EXPECT_EQ(properties["type"]["directories"], 3);
    EXPECT_EQ(properties["type"]["files"], 10);
}

// The token is chosen by the caller, so that a test can reset an instance directly and still know
// what its results must carry.
vesk::SearchPtr makeSearch(const std::string& pattern, const std::string& token) {
    auto search = std::make_shared<vesk::Search>();
    search->query = pattern;
    search->token = token;
    return search;
}

// Holds the delivery of the instance's first reset, during which no other event of the instance
// can be delivered, and then starts the next search from inside it.
class HeldReset : public vesk::SearchInstanceListener {
public:
    // Starts listening last, when every member is ready, because a reset may arrive from another
    // thread at once. The instance is held by reference and has to outlive this object.
    HeldReset(vesk::SearchInstance& instance, vesk::SearchPtr next)
        : instance(instance), next(std::move(next)), releasedFuture(released.get_future().share()) {
        instance.addListener(this);
    }
    ~HeldReset() override { instance.removeListener(this); }

    void on(Reset) noexcept override {
        // Only the first reset is held. The reset started below calls this method again from
        // inside the first call, finds the flag set and returns; without the flag it would set the
        // promise a second time, and that exception would end the program in a noexcept method.
        if (held.exchange(true))
            return;
        entered.set_value();
        releasedFuture.wait();
        // Runs while the first reset is still being delivered, so the new search is in place
        // before the events waiting behind it go out.
        instance.reset(next);
    }
    // Can be called once only, since a promise hands out its future a single time; release() is
    // likewise limited to one call.
    void waitUntilHolding() { entered.get_future().wait(); }
    void release() { released.set_value(); }

private:
    vesk::SearchInstance& instance;
    const vesk::SearchPtr next;
    std::atomic<bool> held{false};
    std::promise<void> entered;
    // Has to be declared before releasedFuture: members are initialised in the order of
    // declaration, and the future is taken from this promise.
    std::promise<void> released;
    std::shared_future<void> releasedFuture;
};

TEST_F(SearchApiTest, AResultMatchedJustBeforeANewSearchIsNotAnnouncedForIt) {
    const auto id = createInstance();
    auto& socket = openSocket(adminToken);
    ASSERT_EQ(socket.request("POST", "search/listeners/search_result_added")["code"], 204);
    const auto instance = searches().getSearchInstance(id);
    // Listens before the old search starts, so that the old search's reset is the one it holds.
    HeldReset resets(*instance, makeSearch("file", "next-search"));

    // The reset does not return until the listener is released, so it needs a thread of its own,
    // and so does the delivery below, whose events wait behind it.
    std::thread searching([&] { instance->reset(makeSearch("file", "old-search")); });
    resets.waitUntilHolding();
    // Matched and grouped for the old search; its events wait behind the held reset, and the next
    // search replaces the old one before they go out.
    const auto alice = vesk::test::makeRemoteUser();
    std::thread matching([&] { deliver({alice, "/a/old-file.bin", "old-search", vesk::test::numberedTth(1)}); });
    // A count of 1 proves that the result was matched to the old search while the reset was held.
    // Releasing earlier could let the new search begin first, and the case would go untested.
    ASSERT_TRUE(vesk::test::eventually([&] { return instance->getResultCount() == 1; }));
    resets.release();
    searching.join();
    matching.join();
    // After both threads have finished, the result of the old search has been cleared away by the
    // next one.
    EXPECT_EQ(instance->getResultCount(), 0u);

    // Gives the socket an event that must come. An announcement of the old result would have been
    // sent earlier and would be found first, with TTH 1 instead of 2.
    deliver({alice, "/a/new-file.bin", "next-search", vesk::test::numberedTth(2)});
    const auto added = socket.waitForEvent("search_result_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["data"]["result"]["id"], vesk::test::numberedTth(2).toBase32()) << "the old search's result first";
    EXPECT_EQ((*added)["data"]["search_id"], "next-search");
}

TEST_F(SearchApiTest, DownloadsAddABundleOrDirectoryDownloads) {
    const auto id = createInstance();
    const auto token = startSearch(id, "share");
    const auto user = vesk::test::makeRemoteUser();
    deliver({user, "/share/file.bin", token, vesk::test::numberedTth(1)});
    deliver({user, "/share/Album/", token, vesk::test::numberedTth(2)});

    // With an empty body the file keeps its name and goes to the default directory. It becomes a
    // bundle at once.
    const auto file = call("POST", instancePath(id, "results/" + vesk::test::numberedTth(1).toBase32() + "/download"),
                           json::object());
    ASSERT_EQ(file.status, 200) << file.body.dump();
    const auto bundleId = file.body["bundle_info"]["id"].get<uint32_t>();
    EXPECT_FALSE(file.body["bundle_info"]["merged"].get<bool>());
    const auto bundle = vesk::QueueManager::getInstance()->findBundle(bundleId);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->getTarget(), downloads.path() + "file.bin");

    // A directory gives no bundle yet but the ids of directory downloads, one here for the single
    // user. While it is pending there is no queue information.
    const auto directory = call("POST",
                                instancePath(id, "results/" + vesk::test::numberedTth(2).toBase32() + "/download"),
                                {{"target_name", "Renamed"}, {"priority", 5}});
    ASSERT_EQ(directory.status, 200) << directory.body.dump();
    const auto& downloadsJson = directory.body["directory_download_ids"];
    ASSERT_EQ(downloadsJson.size(), 1u);
    EXPECT_EQ(downloadsJson[0]["list_path"], "/share/Album/");
    EXPECT_EQ(downloadsJson[0]["target_name"], "Renamed");
    EXPECT_EQ(downloadsJson[0]["priority"], 5);
    EXPECT_EQ(downloadsJson[0]["state"], "pending");
    EXPECT_TRUE(downloadsJson[0]["queue_info"].is_null());
    EXPECT_EQ(downloadsJson[0]["user"]["cid"], user->getCID().toBase32());
    // The id in the answer must be known to the manager, not only appear in the JSON.
    EXPECT_TRUE(vesk::DirectoryListingManager::getInstance()->getDirectoryDownload(downloadsJson[0]["id"]));

    // The queued file is a dupe of the next search's result for its TTH.
    const auto again = startSearch(id, "share");
    deliver({vesk::test::makeRemoteUser(), "/share/copy/file.bin", again, vesk::test::numberedTth(1)});
    const auto dupe = call("GET", instancePath(id, "results/" + vesk::test::numberedTth(1).toBase32())).body["dupe"];
    EXPECT_EQ(dupe, (json{{"id", "queue_full"}, {"paths", {downloads.path() + "file.bin"}}}));
}

TEST_F(SearchApiTest, AFailedDownloadIsAnsweredWithTheQueuesText) {
    const auto id = createInstance();
    const auto token = startSearch(id, "share");
    // The result comes from our own user, which the queue refuses to download from. Its text is
    // passed on as the message, with no other field in the answer.
    deliver({vesk::ClientManager::getInstance()->getOwnUser(), "/share/mine.bin", token, vesk::test::numberedTth(1)});
    const auto refused = call("POST", instancePath(id, "results/" + vesk::test::numberedTth(1).toBase32() + "/download"),
                              json::object());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, (json{{"message", "You're trying to download from yourself!"}}));
}

TEST_F(SearchApiTest, UserSearchesNeedAUser) {
    const auto id = createInstance();
    const json query = {{"pattern", "x"}};
    // A null user and a missing one are told apart by their messages.
    const auto null = call("POST", instancePath(id, "user_search"), {{"user", nullptr}, {"query", query}});
    EXPECT_EQ(null.status, 422);
    EXPECT_EQ(null.body["field"], "user");
    EXPECT_EQ(null.body["message"], "Field can't be null");
    EXPECT_EQ(call("POST", instancePath(id, "user_search"), {{"query", query}}).body["message"], "Field missing");

    const std::string cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
    // Makes the user known without any connection, so the request gets past finding the user and
    // fails because the user is offline.
    vesk::ClientManager::getInstance()->loadUser(cid, "adc://hub.example:1", "gone", 1);
    const auto offline = call("POST", instancePath(id, "user_search"),
                              {{"user", {{"cid", cid}, {"hub_url", "adc://hub.example:1"}}}, {"query", query}});
    EXPECT_EQ(offline.status, 400);
    EXPECT_EQ(offline.body["message"], "User offline");
}

TEST_F(SearchApiTest, UserSearchesOfNmdcUsersAreRefused) {
    vesk::test::SocketThreadsWait threads;
    vesk::test::ScriptedNmdcHub hub;
    // The pipe ends a command in NMDC, so Alice's info reaches the client as a complete line
    // before our own login.
    const auto client = connectAsTester(hub, vesk::test::nmdcMyInfo("alice") + "|");
    // The hub's lines are handled in another thread; the user can be looked up only once the
    // client has taken in her info.
    ASSERT_TRUE(vesk::test::eventually([&] { return client->findUser("alice") != nullptr; })) << hub.failure();
    const auto alice = client->findUser("alice")->getUser();

    const auto id = createInstance();
    const auto refused = call("POST", instancePath(id, "user_search"),
                              {{"user", {{"cid", alice->getCID().toBase32()}, {"hub_url", hub.url()}}},
                               {"query", {{"pattern", "x"}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "Direct search is not supported with NMDC users");
    vesk::ClientManager::getInstance()->removeAllClients();
}

// Time moves only when the test says so: a hub's next search is due only then.
class SearchApiHubTest : public SearchApiTest {
protected:
    // Exists from the fixture's construction, before SetUp creates the managers, and is destroyed
    // after TearDown has removed them.
    vesk::test::TestTimerClock clock;
};

TEST_F(SearchApiHubTest, AHubNamedTwiceIsSearchedOnce) {
    vesk::test::SocketThreadsWait threads;
    vesk::test::ScriptedNmdcHub hub;
    const auto client = connectAsTester(hub);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }));
    // Long enough after the connection for the first search to leave at once.
    clock.advance(std::chrono::minutes(1));

    const auto id = createInstance();
    // The same address is given twice, and one queued search shows that the repetition was
    // dropped.
    const auto answer = call("POST", instancePath(id, "hub_search"),
                             {{"query", {{"pattern", "song"}}}, {"hub_urls", {hub.url(), hub.url()}}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["queued_count"], 1);
    // The first search must have left before the clock moves again, so that the next one due could
    // only be a second.
    ASSERT_TRUE(hub.waitForLine("$Search"));
    // A second search queued for the hub would leave now.
    clock.advance(std::chrono::minutes(1));
    // The timer event is fired by hand, since it is what makes the hub client send from its queue.
    vesk::TimerManager::getInstance()->fire(vesk::TimerManagerListener::Second(), vesk::TimerManager::getTick());
    std::string error;
    // The chat message marks the end of the wait. Lines on one connection arrive in the order they
    // were sent, so a second search would reach the hub before it, and the count below is final
    // once the marker is there.
    ASSERT_TRUE(client->sendMessageHooked(vesk::OutgoingChatMessage("marker", nullptr, {}, false), error)) << error;
    ASSERT_TRUE(hub.waitForLine("<tester> marker"));
    const auto lines = hub.lines();
    // Counts the lines that begin with the command; the space after it keeps out longer command
    // names with the same beginning.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("$Search ", 0) == 0; }))
        << ::testing::PrintToString(lines);
    vesk::ClientManager::getInstance()->removeAllClients();
}

TEST_F(SearchApiTest, EveryRouteChecksItsPermission) {
    const auto id = createInstance();
    const auto token = startSearch(id);
    // The result exists so that its paths are real ones, and the refusals below cannot be put down
    // to a missing entity.
    deliver({vesk::test::makeRemoteUser(), "/a/file.bin", token, vesk::test::numberedTth(1)});
    const auto tth = vesk::test::numberedTth(1).toBase32();
    const auto instance = std::to_string(id);
    struct Route {
        std::string method;
        std::string path;
        std::string permission;
    };
    const std::vector<Route> routes = {
        {"GET", instance, "search"},
        {"DELETE", instance, "search"},
        {"GET", "", "search"},
        {"POST", "", "search"},
        {"POST", "types", "settings_edit"},
        {"PATCH", "types/audio", "settings_edit"},
        {"DELETE", "types/audio", "settings_edit"},
        {"POST", "listeners/search_instance_created", "search"},
        {"POST", instancePath(id, "hub_search"), "search"},
        {"POST", instancePath(id, "user_search"), "search"},
        {"GET", instancePath(id, "results/0/1"), "search"},
        {"GET", instancePath(id, "results/" + tth), "search"},
        {"GET", instancePath(id, "results/" + tth + "/children"), "search"},
        {"POST", instancePath(id, "results/" + tth + "/download"), "download"},
        {"POST", instancePath(id, "listeners/search_result_added"), "search"},
        {"POST", instancePath(id, "search_view/settings"), "search"},
    };
    // A user who is logged in but holds an unrelated permission, so a refusal is about the
    // permission and not the login.
    const auto nobody = loginAs("nobody", {"events_view"});
    for (const auto& route : routes) {
        // Each request carries an empty object, which several of these routes would reject as
        // incomplete. Getting 403 everywhere shows that the permission is checked before the body.
        // It also keeps the refused deletions from removing what the later requests use.
        const auto answer = call(route.method, route.path, json::object(), nobody);
        EXPECT_EQ(answer.status, 403) << route.method << " " << route.path;
        EXPECT_EQ(answer.body["message"], "The permission " + route.permission + " is required for accessing this method")
            << route.path;
    }
    // Reading the types takes no more than a login, while changing them needs settings_edit.
    EXPECT_EQ(call("GET", "types", nullptr, nobody).status, 200);
    EXPECT_EQ(call("GET", "types/video", nullptr, nobody).status, 200);
    // Being allowed to search does not include downloading what was found.
    const auto searcher = loginAs("searcher", {"search"});
    EXPECT_EQ(call("POST", instancePath(id, "results/" + tth + "/download"), json::object(), searcher).status, 403);
    // Without any authorization the answer is 401, as opposed to the 403 of a known user who lacks
    // the permission.
    const auto anonymous = env.http("GET", "search");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body["message"], "Not authorized");
}

} // namespace
