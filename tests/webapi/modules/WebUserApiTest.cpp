#include "webapi/api/ApiTestEnvironment.h"

#include "api/PasswordHash.h"

#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

using namespace webserver;
using nlohmann::json;
using vesk::test::WebSocketTestClient;

namespace {

class WebUserApiTest : public ::testing::Test {
protected:
    WebUserApiTest() {
        env.addUser("admin", "secret");
        adminInfo = env.login("admin", "secret");
        admin = test::ApiTestEnvironment::bearer(adminInfo["auth_token"]);
    }

    test::ApiTestEnvironment::Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return env.http(method, "web_users" + path, body, admin);
    }

    test::ApiTestEnvironment env;
    json adminInfo;
    test::ApiTestEnvironment::Headers admin;
};

TEST_F(WebUserApiTest, AddReadAndRemove) {
    const auto added = call("POST", "", {{"username", "new_user1"}, {"password", "pw"}});
    ASSERT_EQ(added.status, 200);
    EXPECT_EQ(added.body, (json{{"id", "new_user1"}, {"username", "new_user1"}, {"permissions", json::array()},
                                {"active_sessions", 0.0}, {"last_login", 0.0}}));
    EXPECT_EQ(call("GET", "/new_user1").body["username"], "new_user1");
    EXPECT_EQ(call("GET", "").body.size(), 2u);

    EXPECT_EQ(call("DELETE", "/new_user1").status, 204);
    const auto missing = call("GET", "/new_user1");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "User new_user1 was not found");
    EXPECT_EQ(call("DELETE", "/new_user1").status, 404);
    EXPECT_EQ(call("GET", "/a.b").status, 400);
}

TEST_F(WebUserApiTest, RemovingOnesOwnUserOverTheSocketIsAnsweredBeforeTheSocketCloses) {
    const auto socket = env.openSocket(adminInfo["auth_token"]);
    const auto answer = test::ApiTestEnvironment::ask(*socket, "DELETE", "web_users/admin", nullptr, 4);
    EXPECT_EQ(answer, (json{{"callback_id", 4}, {"code", 204}}));
    EXPECT_EQ(socket->read(), std::nullopt) << "then the socket closes";
    EXPECT_EQ(env.users().findUser("admin"), nullptr);
    EXPECT_EQ(env.http("GET", "sessions/self", nullptr, admin).status, 401);

    // Over HTTP the answer is the same, and the removal as well.
    env.addUser("other", "secret");
    const auto other = test::ApiTestEnvironment::bearer(env.login("other", "secret")["auth_token"]);
    EXPECT_EQ(env.http("DELETE", "web_users/other", nullptr, other).status, 204);
    EXPECT_EQ(env.users().findUser("other"), nullptr);
    EXPECT_EQ(env.http("DELETE", "web_users/other", nullptr, other).status, 401);
}

TEST_F(WebUserApiTest, EveryAcknowledgedChangeIsOnDisk) {
    // What the file holds now is what a restart after a crash would read.
    const auto savedUsers = [] {
        std::ifstream in(vesk::Util::getPath(vesk::Util::UserConfig) + WebUserManager::fileName);
        const auto document = json::parse(in);
        std::map<std::string, std::string> passwords;
        for (const auto& user : document["settings"]["users"]) {
            passwords[user["username"]] = user["password"];
        }
        return passwords;
    };

    ASSERT_EQ(call("POST", "", {{"username", "added"}, {"password", "pw"}}).status, 200);
    const auto added = savedUsers();
    ASSERT_EQ(added.count("added"), 1u);
    EXPECT_TRUE(PasswordHash::verify(added.at("added"), "pw"));

    ASSERT_EQ(call("PATCH", "/added", {{"password", "changed"}}).status, 200);
    EXPECT_TRUE(PasswordHash::verify(savedUsers().at("added"), "changed"));

    ASSERT_EQ(call("DELETE", "/added").status, 204);
    EXPECT_EQ(savedUsers().count("added"), 0u);
    EXPECT_EQ(savedUsers().count("admin"), 1u);
}

TEST_F(WebUserApiTest, FieldErrors) {
    const struct {
        json body;
        std::string field;
        std::string code;
    } cases[] = {
        {{{"username", "a.b"}, {"password", "pw"}}, "username", "invalid"},
        {{{"password", "pw"}}, "username", "missing_field"},
        {{{"username", "u"}}, "password", "missing_field"},
        {{{"username", "u"}, {"password", ""}}, "password", "invalid"},
        {{{"username", "u"}, {"password", 5}}, "password", "invalid"},
        {{{"username", "u"}, {"password", "pw"}, {"permissions", "admin"}}, "permissions", "invalid"},
        {{{"username", "admin"}, {"password", "pw"}}, "username", "already_exists"},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "", c.body);
        EXPECT_EQ(answer.status, 422) << c.body.dump();
        EXPECT_EQ(answer.body["field"], c.field) << c.body.dump();
        EXPECT_EQ(answer.body["code"], c.code) << c.body.dump();
    }
    EXPECT_FALSE(env.users().findUser("u"));
    EXPECT_EQ(call("POST", "", {{"username", "a.b"}, {"password", "pw"}}).body["message"],
              "The username should only contain alphanumeric characters");
}

TEST_F(WebUserApiTest, TheNameOfTheUserViewIsNoUserName) {
    // web_users/web_user_view is the view's path: such a user could never be removed here.
    const auto refused = call("POST", "", {{"username", "web_user_view"}, {"password", "pw"}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["field"], "username");
    EXPECT_EQ(refused.body["code"], "invalid");
    EXPECT_EQ(refused.body["message"], "The username web_user_view is reserved");
    EXPECT_FALSE(env.users().findUser("web_user_view"));

    EXPECT_EQ(call("POST", "/web_user_view/settings", {{"range_start", 0}, {"max_count", 10}}).status, 204);
    EXPECT_EQ(call("DELETE", "/web_user_view").status, 204) << "the path still closes the view";
}

TEST_F(WebUserApiTest, AChangeIsValidatedWholeBeforeAnythingChanges) {
    auto user = env.addUser("other", "old", {"search"});
    const auto before = user->getStoredPassword();
    const auto refused = call("PATCH", "/other", {{"password", "new"}, {"permissions", {1, 2}}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(user->getStoredPassword(), before);

    EXPECT_EQ(call("PATCH", "/other", json::object()).status, 200);
    const auto changed = call("PATCH", "/other", {{"permissions", {"queue_view", "nonsense"}}});
    EXPECT_EQ(changed.body["permissions"], json{"queue_view"});
}

TEST_F(WebUserApiTest, APasswordChangeEndsTheOtherSessionsOfTheUser) {
    auto other = env.addUser("other", "old", {"search"});
    const auto otherSession = env.login("other", "old");
    const auto otherBasic = test::ApiTestEnvironment::basic("other:old");
    ASSERT_EQ(env.http("GET", "sessions/self", nullptr, otherBasic).status, 200);

    // A change of one's own password keeps the caller's session and ends the rest.
    const auto self = test::ApiTestEnvironment::bearer(otherSession["auth_token"]);
    const auto secondSession = env.login("other", "old");
    env.users().createRefreshToken(other);
    EXPECT_EQ(env.http("PATCH", "web_users/other", {{"password", "new"}}, self).status, 403)
        << "only administrators change users";

    other->setPermissions({"admin"});
    EXPECT_EQ(env.http("PATCH", "web_users/other", {{"password", "new"}}, self).status, 200);
    EXPECT_EQ(env.http("GET", "sessions/self", nullptr, self).status, 200);
    EXPECT_FALSE(env.users().findSessionByToken(secondSession["auth_token"]));
    EXPECT_EQ(env.http("GET", "sessions/self", nullptr, otherBasic).status, 401) << "the old header stops at once";
    const auto refresh = env.http("POST", "sessions/authorize",
                                  {{"grant_type", "refresh_token"}, {"refresh_token", otherSession["refresh_token"]}});
    EXPECT_EQ(refresh.status, 400);

    // An administrator's change ends every session of the user.
    EXPECT_EQ(call("PATCH", "/other", {{"password", "newer"}}).status, 200);
    EXPECT_FALSE(env.users().findSessionByToken(otherSession["auth_token"]));
    EXPECT_TRUE(env.users().findSessionByToken(adminInfo["auth_token"]));
}

TEST_F(WebUserApiTest, SubscribedAdministratorsSeeUserEvents) {
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    test::ApiTestEnvironment::ask(client, "POST", "sessions/socket", {{"auth_token", adminInfo["auth_token"]}});
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "web_users/listeners/web_user_added")["code"], 204);
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "web_users/listeners/web_user_updated")["code"], 204);

    call("POST", "", {{"username", "fresh"}, {"password", "pw"}});
    const auto added = test::ApiTestEnvironment::readJson(client);
    EXPECT_EQ(added["event"], "web_user_added");
    EXPECT_EQ(added["data"]["username"], "fresh");

    env.login("fresh", "pw");
    const auto updated = test::ApiTestEnvironment::readJson(client);
    EXPECT_EQ(updated["event"], "web_user_updated");
    EXPECT_EQ(updated["data"]["active_sessions"], 1.0);
}

// The next event of that name on the socket; the answers and other events before it are skipped.
json readEvent(WebSocketTestClient& client, const std::string& name) {
    for (;;) {
        auto message = test::ApiTestEnvironment::readJson(client);
        if (message.is_null() || message.value("event", "") == name) {
            return message;
        }
    }
}

json itemIds(const json& event) {
    json ids = json::array();
    for (const auto& item : event["data"]["items"]) {
        ids.push_back(item["id"]);
    }
    return ids;
}

// The socket before may have lost events, and the new one knows nothing of what it was sent: a
// client that opens the view again over the new socket gets the window whole and both counts.
TEST_F(WebUserApiTest, ASocketTakingTheSessionOverGetsTheOpenViewWhole) {
    const json settings{{"sort_property", "username"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 10}};
    WebSocketTestClient first(env.plainPort, "/api/v1/");
    test::ApiTestEnvironment::ask(first, "POST", "sessions/socket", {{"auth_token", adminInfo["auth_token"]}});
    EXPECT_EQ(call("POST", "/web_user_view/settings", settings).status, 204);
    EXPECT_EQ(itemIds(readEvent(first, "web_user_view_updated")), json{"admin"});

    WebSocketTestClient second(env.plainPort, "/api/v1/");
    EXPECT_EQ(test::ApiTestEnvironment::ask(second, "POST", "sessions/socket", {{"auth_token", adminInfo["auth_token"]}})["code"],
              204);
    EXPECT_EQ(call("POST", "/web_user_view/settings", settings).status, 204);
    auto reopened = readEvent(second, "web_user_view_updated");
    EXPECT_EQ(reopened["data"]["items"][0]["properties"]["username"], "admin") << reopened.dump();
    EXPECT_EQ(reopened["data"]["total_items"], 1);
    EXPECT_EQ(reopened["data"]["matching_items"], 1);
}

TEST_F(WebUserApiTest, TheWebUserViewFollowsTheStore) {
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    test::ApiTestEnvironment::ask(client, "POST", "sessions/socket", {{"auth_token", adminInfo["auth_token"]}});
    env.addUser("queue_user", "pw", {"queue_view"});

    EXPECT_EQ(call("POST", "/web_user_view/settings",
                   {{"sort_property", "username"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 10}})
                  .status,
              204);
    const auto opened = readEvent(client, "web_user_view_updated");
    EXPECT_EQ(itemIds(opened), (json{"admin", "queue_user"}));
    EXPECT_EQ(opened["data"]["total_items"], 2);
    EXPECT_EQ(opened["data"]["items"][1]["properties"]["permissions"], json{"queue_view"});

    call("POST", "", {{"username", "fresh"}, {"password", "pw"}});
    const auto added = readEvent(client, "web_user_view_updated");
    EXPECT_EQ(itemIds(added), (json{"admin", "fresh", "queue_user"}));
    EXPECT_EQ(added["data"]["items"][1]["properties"]["username"], "fresh");
    EXPECT_FALSE(added["data"]["items"][0].contains("properties"));
    EXPECT_EQ(added["data"]["total_items"], 3);

    // A permission filter matches the holders of the permission and administrators.
    const auto filter = call("POST", "/web_user_view/filter", {{"method", 0}, {"property", "permissions"}, {"pattern", "queue_view"}});
    EXPECT_EQ(filter.status, 200);
    const auto filtered = readEvent(client, "web_user_view_updated");
    EXPECT_EQ(itemIds(filtered), (json{"admin", "queue_user"}));
    EXPECT_EQ(filtered["data"]["matching_items"], 2);

    const auto id = std::to_string(filter.body["id"].get<uint32_t>());
    EXPECT_EQ(call("PUT", "/web_user_view/filter/" + id, {{"method", 0}, {"property", "permissions"}, {"pattern", "queue"}}).status,
              204);
    EXPECT_EQ(readEvent(client, "web_user_view_updated")["data"]["matching_items"], 0);

    EXPECT_EQ(call("DELETE", "/web_user_view").status, 204);
    EXPECT_EQ(call("GET", "/web_user_view/items/0/10").body, json::array());
}

// A change of one's own rights keeps the user's sessions; what they subscribed to or opened with a
// right given up goes quiet, as the routes to it are closed to them now.
TEST_F(WebUserApiTest, RightsAUserGivesUpEndTheEventsAndViewsItsOtherSessionsHad) {
    env.addUser("alice", "pw", {"admin"});
    const auto changing = test::ApiTestEnvironment::bearer(env.login("alice", "pw")["auth_token"]);
    const std::string otherToken = env.login("alice", "pw")["auth_token"];
    const auto other = env.openSocket(otherToken);
    // The fixture's administrator keeps the right: what it is sent, alice's other session was sent before.
    const auto watching = env.openSocket(adminInfo["auth_token"]);
    const json settings{{"sort_property", "username"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", 10}};
    for (auto* client : {other.get(), watching.get()}) {
        EXPECT_EQ(test::ApiTestEnvironment::ask(*client, "POST", "web_users/listeners/web_user_added")["code"], 204);
        EXPECT_EQ(test::ApiTestEnvironment::ask(*client, "POST", "web_users/web_user_view/settings", settings)["code"],
                  204);
        EXPECT_EQ(itemIds(readEvent(*client, "web_user_view_updated")), (json{"admin", "alice"}));
    }

    EXPECT_EQ(env.http("PATCH", "web_users/alice", {{"permissions", {"search"}}}, changing).status, 200);
    ASSERT_TRUE(env.users().findSessionByToken(otherToken));
    env.addUser("fresh", "pw", {});
    EXPECT_EQ(readEvent(*watching, "web_user_added")["data"]["username"], "fresh");
    EXPECT_EQ(itemIds(readEvent(*watching, "web_user_view_updated")), (json{"admin", "alice", "fresh"}));

    // Past two runs of the view: an update for alice's session would be on its socket by now, ahead
    // of the answer to the request sent after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other->send(json{{"method", "GET"}, {"path", "sessions/self"}, {"callback_id", 5}}.dump());
    const auto next = test::ApiTestEnvironment::readJson(*other);
    EXPECT_EQ(next.value("callback_id", 0), 5) << next.dump();
}

} // namespace
