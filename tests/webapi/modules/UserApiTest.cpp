/*
 * Exercises the user endpoints of the web API against a real client joined to a scripted hub. The
 * fixture logs a client in with a prepared user list, sends requests over a socket and reads the
 * answers and events that come back on it. Tests cover nick search, lookup by CID, the ignore list
 * with its events, and access rights. The client manager and settings are shared by the whole
 * process, so the fixture sets the nick before joining and removes the clients after each test.
 * Requests made right after joining rely on the waits inside the join helper.
 */
#include "webapi/modules/ManagersApiFixture.h"

#include "api/Session.h"
#include "modules/UserApi.h"

#include "support/Eventually.h"
#include "support/ScriptedAdcHub.h"

#include <torvane/Client.h>
#include <torvane/OnlineUser.h>
#include <torvane/SearchQuery.h>
#include <torvane/User.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;

namespace {

// A CID of 39 base32 characters that begins with the letter.
std::string cidOf(char letter) {
    return letter + std::string("QBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI");
}

// The extra fields are appended as they are, so they must start with their own blank, as in "
// CT32". Each line ends in a newline, which lets lines be joined into one login script.
std::string userLine(const std::string& sid, char cidLetter, const std::string& nick, const std::string& more = {}) {
    return "BINF " + sid + " ID" + cidOf(cidLetter) + " NI" + nick + " SUSEGA,TCP4 I4127.0.0.5" + more + "\n";
}

// Nicks with and without bracketed prefixes, and hidden users whose nicks would match.
const std::string hubUsers = userLine("AAAC", 'C', "[abc]Nick") + userLine("AAAD", 'D', "[abc]") +
                             userLine("AAAE", 'E', "[abc") + userLine("AAAF", 'F', "Nickel") +
                             userLine("AAAG", 'G', "nickbot", " CT32") + userLine("AAAH", 'H', "nickghost", " CT64") +
                             userLine("AAAI", 'I', "nickshade", " HI1");

// Paths given to the helpers are relative to the users module. Event names carry the module prefix
// when handed to the base fixture, but arrive without it.
class UserApiTest : public test::ManagersApiFixture {
protected:
    UserApiTest()
        : ManagersApiFixture({"users/user_updated", "users/ignored_user_added", "users/ignored_user_removed",
                              "users/user_connected", "users/user_disconnected"}) {
        // The own nick also contains "nick", so a search for that pattern would list it if the own
        // user were not left out.
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "nickme");
    }

    // This body runs before the hub member is destroyed, so the clients go while their hub still
    // exists, and none remain for the next test.
    ~UserApiTest() override { vesk::ClientManager::getInstance()->removeAllClients(); }

    // A connected hub client of a scripted hub that lists the users first.
    vesk::ClientPtr joinHub(vesk::test::ScriptedAdcHub& hub, const std::string& users, size_t expectedUsers) {
        // The script has to be in place before the client connects. The checks are EXPECT because
        // ASSERT needs a function returning void, so the client is returned even after a failed
        // wait.
        vesk::test::ScriptedAdcHub::Login login;
        login.usersBefore = users;
        hub.login(login);
        auto client = vesk::ClientManager::getInstance()->createClient(hub.url());
        client->connect();
        EXPECT_TRUE(hub.waitForScript()) << hub.failure();
        // Connecting is asynchronous, so the count is polled. It includes one entry beyond the
        // listed users: a hub listing a single user is awaited with 2.
        EXPECT_TRUE(vesk::test::eventually([&] { return client->getUserCount() >= expectedUsers; }));
        // The users come before the login ends; a bot among them names the hub as its line is read.
        EXPECT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }));
        return client;
    }

    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return socket->request(method, "users" + path, body);
    }

    // The set drops the order of the answer, so ranking can only be seen by limiting the number of
    // results.
    std::set<std::string> searchNicks(const json& body) {
        const auto answer = call("POST", "/search_nicks", body);
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        std::set<std::string> nicks;
        for (const auto& user : answer["data"]) {
            nicks.insert(user["nick"].get<std::string>());
        }
        return nicks;
    }

    // Takes the whole pending batch, so events with other names are discarded too and cannot be
    // looked for afterwards.
    std::vector<json> eventsNamed(const std::string& name) {
        std::vector<json> found;
        for (const auto& event : socket->takeEvents()) {
            if (event.value("event", "") == name) {
                found.push_back(event["data"]);
            }
        }
        return found;
    }

    vesk::test::ScriptedAdcHub hub;
};

// The same term as often as given, each followed by a blank.
std::string repeated(const std::string& term, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        // For "nick" and 2 this gives "nick nick ". The last blank must not count as a further
        // term, or the search with exactly the maximum would find nobody.
        text += term + " ";
    }
    return text;
}

TEST_F(UserApiTest, NickSearchMatchesPrefixedNicksAndNeverOwnOrHiddenUsers) {
    joinHub(hub, hubUsers, 5);
    using Nicks = std::set<std::string>;
    const auto mostTerms = vesk::SearchQuery::MAX_TERMS;
    // Prefixes are ignored by default: "[abc]Nick" is then matched as "Nick" and misses "abc",
    // while "[abc]" has nothing after its prefix and "[abc" never closes it, so both still match.
    // An empty hub list restricts nothing, but an unknown hub leaves no users.
    const struct {
        json body;
        Nicks nicks;
    } cases[] = {
        {{{"pattern", "abc"}, {"max_results", 10}}, Nicks{"[abc]", "[abc"}},
        {{{"pattern", "abc"}, {"max_results", 10}, {"ignore_prefixes", true}}, Nicks{"[abc]", "[abc"}},
        {{{"pattern", "abc"}, {"max_results", 10}, {"ignore_prefixes", false}}, Nicks{"[abc]Nick", "[abc]", "[abc"}},
        {{{"pattern", "nick"}, {"max_results", 10}}, Nicks{"[abc]Nick", "Nickel"}},
        {{{"pattern", "nick"}, {"max_results", 10}, {"hub_urls", json::array()}}, Nicks{"[abc]Nick", "Nickel"}},
        {{{"pattern", "nick"}, {"max_results", 10}, {"hub_urls", {"adc://elsewhere:1"}}}, Nicks{}},
        {{{"pattern", "nick"}, {"max_results", 0}}, Nicks{}},
        // The best match first: "Nick" itself, beyond its prefix.
        {{{"pattern", "nick"}, {"max_results", 1}}, Nicks{"[abc]Nick"}},
        // As many terms as a search may have; past that a pattern is not compiled and finds nobody.
        {{{"pattern", repeated("nick", mostTerms)}, {"max_results", 10}}, Nicks{"[abc]Nick", "Nickel"}},
        {{{"pattern", repeated("nick", mostTerms + 1)}, {"max_results", 10}}, Nicks{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(searchNicks(c.body), c.nicks) << c.body.dump();
    }
    // Zero is a valid limit that yields an empty list, as the table shows; only values below it
    // are refused.
    const auto negative = call("POST", "/search_nicks", {{"pattern", "nick"}, {"max_results", -1}});
    EXPECT_EQ(negative["code"], 422);
    EXPECT_EQ(negative["error"]["message"], "Value -1 is not in range 0 - 2147483647");
    // An absent field and one explicitly set to null are told apart by their messages.
    EXPECT_EQ(call("POST", "/search_nicks", {{"pattern", "nick"}})["error"]["message"], "Field missing");
    EXPECT_EQ(call("POST", "/search_nicks", {{"pattern", "nick"}, {"max_results", nullptr}})["error"]["message"],
              "Field can't be empty");
}

TEST_F(UserApiTest, UsersAreLookedUpByCid) {
    joinHub(hub, hubUsers, 5);
    const auto byUser = call("GET", "/user/" + cidOf('C'));
    ASSERT_EQ(byUser["code"], 200) << byUser.dump();
    EXPECT_EQ(byUser["data"]["cid"], cidOf('C'));
    // The short path and the one with "/user/" must answer with identical data.
    EXPECT_EQ(call("GET", "/" + cidOf('C'))["data"], byUser["data"]);
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    EXPECT_EQ(call("GET", "/" + own)["code"], 200);

    // The length is right at 39, but 0 is not a base32 character, so parsing fails with 400. The
    // CID starting with Z below parses well and merely belongs to nobody.
    const auto invalid = call("GET", "/" + std::string(38, 'A') + "0");
    EXPECT_EQ(invalid["code"], 400);
    EXPECT_EQ(invalid["error"]["message"], "Invalid CID URL parameter");
    EXPECT_EQ(call("GET", "/" + cidOf('Z'))["error"]["message"], "User not found");

    const auto hinted = call("POST", "/search_hinted_user", {{"user", {{"cid", cidOf('F')}, {"hub_url", hub.url()}}}});
    ASSERT_EQ(hinted["code"], 200) << hinted.dump();
    EXPECT_EQ(hinted["data"]["hub_url"], hub.url());
    const auto nullUser = call("POST", "/search_hinted_user", {{"user", nullptr}});
    EXPECT_EQ(nullUser["code"], 422);
    EXPECT_EQ(nullUser["error"], (json{{"message", "Field can't be null"}, {"field", "user"}, {"code", "invalid"}}));
}

// No hub has asked for the own user yet: the registry makes it on first use.
TEST_F(UserApiTest, TheOwnCidIsAUserBeforeAnyHubIsOpened) {
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    for (const auto& path : {"/" + own, "/user/" + own}) {
        const auto answer = call("GET", path);
        ASSERT_EQ(answer["code"], 200) << path << " " << answer.dump();
        EXPECT_EQ(answer["data"]["cid"], own);
        const auto flags = answer["data"]["flags"];
        EXPECT_NE(std::find(flags.begin(), flags.end(), "self"), flags.end()) << answer.dump();
    }
    // The hinted hub is not joined, yet the lookup still succeeds by CID.
    const auto hinted = call("POST", "/search_hinted_user", {{"user", {{"cid", own}, {"hub_url", "adc://nowhere:1"}}}});
    ASSERT_EQ(hinted["code"], 200) << hinted.dump();
    EXPECT_EQ(hinted["data"]["cid"], own);
}

TEST_F(UserApiTest, IgnoringAUserOnTwoHubsAnnouncesItOnceAndUpdatesBothOnlineUsers) {
    vesk::test::ScriptedAdcHub second;
    joinHub(hub, hubUsers, 5);
    // Both hubs list the same CID, which makes one user with two online entries. A SID counts only
    // within its hub, so it may repeat.
    joinHub(second, userLine("AAAC", 'C', "[abc]Nick"), 2);
    socket->takeEvents();
    EXPECT_EQ(call("GET", "/ignores")["data"], json::array());

    ASSERT_EQ(call("POST", "/ignores/" + cidOf('C'))["code"], 204);
    ASSERT_TRUE(socket->waitForEvent("ignored_user_added"));
    // Once per online user; the updates of joining may still come before them.
    for (int hubs = 0; hubs < 2; ++hubs) {
        const auto updated = socket->waitFor([](const json& event) {
            // value() returns a copy, so it is kept in a variable: begin and end taken from two
            // calls would belong to different arrays. The defaults let events without data or
            // flags pass through as no match.
            const auto flags = event.value("data", json::object()).value("flags", json::array());
            return event.value("event", "") == "user_updated" && event["data"].value("cid", "") == cidOf('C') &&
                   std::find(flags.begin(), flags.end(), "ignored") != flags.end();
        });
        EXPECT_TRUE(updated) << hubs;
    }
    const auto ignores = call("GET", "/ignores")["data"];
    ASSERT_EQ(ignores.size(), 1u);
    EXPECT_EQ(ignores[0]["user"]["cid"], cidOf('C'));
    EXPECT_EQ(ignores[0]["ignored_messages"], 0);
    // The wait above already took the first announcement, so an empty result here means that the
    // second hub caused no other.
    EXPECT_TRUE(eventsNamed("ignored_user_added").empty());

    // Ignoring C again and removing D, who was never ignored, both succeed but change nothing, so
    // no event may name either.
    ASSERT_EQ(call("POST", "/ignores/" + cidOf('C'))["code"], 204);
    ASSERT_EQ(call("DELETE", "/ignores/" + cidOf('D'))["code"], 204);
    for (const auto& event : socket->takeEvents()) {
        EXPECT_NE(event["data"].value("cid", ""), cidOf('C')) << event.dump();
        EXPECT_NE(event["data"].value("cid", ""), cidOf('D')) << event.dump();
    }

    ASSERT_EQ(call("DELETE", "/ignores/" + cidOf('C'))["code"], 204);
    // There is no wait here: the event must have reached the socket by the time the answer has.
    EXPECT_EQ(eventsNamed("ignored_user_removed").size(), 1u);
}

TEST_F(UserApiTest, AUserWithoutCidGivesNoUserEvents) {
    const auto client = joinHub(hub, hubUsers, 5);
    socket->takeEvents();
    // The object lives on the stack and is passed to the listeners directly, without being
    // registered with the hub's users.
    vesk::OnlineUser nobody(vesk::UserPtr(new vesk::User(vesk::CID())), client, 99);
    vesk::ClientManager::getInstance()->fire(vesk::ClientManagerListener::UserUpdated(), nobody);
    vesk::ClientManager::getInstance()->fire(vesk::ClientManagerListener::UserConnected(), nobody, true);
    // A later event of a real user shows that the earlier ones have been handled.
    ASSERT_EQ(call("POST", "/ignores/" + cidOf('F'))["code"], 204);
    const auto events = socket->takeEvents();
    for (const auto& event : events) {
        // Events carry the CID either directly in their data or inside a nested user, so both
        // places are checked.
        EXPECT_NE(event["data"].value("cid", ""), vesk::CID().toBase32()) << event.dump();
        EXPECT_NE(event["data"].value("user", json::object()).value("cid", ""), vesk::CID().toBase32()) << event.dump();
    }
}

TEST_F(UserApiTest, IgnoreListChangesNeedSettingsEdit) {
    joinHub(hub, hubUsers, 5);
    // These requests name their session one by one and use the full path. The viewer may read the
    // list and the user, so the 403 answers come from the missing right to edit and not from a
    // rejected session.
    const auto viewer = ManagersApiFixture::viewer();
    EXPECT_EQ(env.http("GET", "users/ignores", nullptr, viewer).status, 200);
    EXPECT_EQ(env.http("POST", "users/ignores/" + cidOf('C'), nullptr, viewer).status, 403);
    EXPECT_EQ(env.http("DELETE", "users/ignores/" + cidOf('C'), nullptr, viewer).status, 403);
    EXPECT_EQ(env.http("GET", "users/" + cidOf('C'), nullptr, viewer).status, 200);
}

} // namespace
