/*
 * Tests sessions from login to expiry against a running server, over HTTP and WebSocket. A login
 * yields an access token and a refresh token, and a socket gets its session either by logging in
 * itself or by sending a token to sessions/socket. The race tests put a listener with a gate
 * between the making of a session and its attachment to a socket, change something while the
 * server thread stands there, then release it and read the answer. Time limits are tested by
 * moving a test clock, which is created before the environment.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "api/PasswordHash.h"
#include "modules/SessionApi.h"
#include "server/WebSocket.h"

#include "support/Eventually.h"
#include "support/OneTimeGate.h"
#include "support/TestTimerClock.h"

#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::test::WebSocketTestClient;

namespace {

bool isUuid4(const std::string& text) {
    // The fixed 4 is the version digit of a random UUID and [89ab] its variant digit. Upper-case
    // digits do not match, and the expression is compiled once for all calls.
    static const boost::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return boost::regex_match(text, uuid);
}

class SessionApiTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the server is gone before the clock that it
    // reads.
    vesk::test::TestTimerClock clock;
    test::ApiTestEnvironment env;
};

// A password login sent over a socket, answered with callback id 1.
json socketLogin(const std::string& username, const std::string& password) {
    // The path has no /api/v1/ because the socket was opened on it. The callback id comes back in
    // the reply, which is how tests tell this answer from others on the same socket.
    return {{"path", "sessions/authorize"},
            {"method", "POST"},
            {"callback_id", 1},
            {"data", {{"username", username}, {"password", password}}}};
}

TEST_F(SessionApiTest, VersionAndAuthenticationAreCheckedInOrder) {
    EXPECT_EQ(env.http("GET", "hubs").body, (json{{"message", "Not authorized"}}));
    EXPECT_EQ(env.http("GET", "hubs").status, 401);
    // sessions/authorize is meant to be called without a session, so a wrong method there is a 400
    // and not the 401 of other sections.
    const auto unauthenticated = env.http("GET", "sessions/authorize");
    EXPECT_EQ(unauthenticated.status, 400);
    EXPECT_EQ(unauthenticated.body["message"], "Invalid command/method (not authenticated)");

    // The full path is given here because another version is needed than the one env.http uses.
    // There is no session either, so the 412 shows that the version is checked before the
    // authentication.
    const auto badVersion = vesk::test::HttpTestClient::request(env.plainPort, "GET", "/api/v2/hubs");
    EXPECT_EQ(badVersion.status, 412);
    EXPECT_EQ(json::parse(badVersion.body)["message"], "Unsupported API version");
}

TEST_F(SessionApiTest, PasswordLoginAnswersWithTheSessionAndARefreshToken) {
    env.addUser("admin", "pass:word");
    const auto info = env.login("admin", "pass:word");

    for (const auto* member : {"session_id", "auth_token", "token_type", "user", "system_info", "wizard_pending",
                               "refresh_token"}) {
        EXPECT_TRUE(info.contains(member)) << member;
    }
    // The seven members are the ones named in the loop, so an unexpected addition to the answer
    // fails here.
    EXPECT_EQ(info.size(), 7u);
    EXPECT_EQ(info["token_type"], "Bearer");
    EXPECT_TRUE(isUuid4(info["auth_token"])) << info["auth_token"];
    EXPECT_TRUE(isUuid4(info["refresh_token"]));
    EXPECT_EQ(info["user"]["username"], "admin");
    // The login being answered is already counted in its own answer.
    EXPECT_EQ(info["user"]["active_sessions"], 1.0);
    EXPECT_EQ(info["system_info"]["api_version"], 1);
    EXPECT_EQ(info["system_info"]["platform"], "linux");

    const auto self = env.http("GET", "sessions/self", nullptr, test::ApiTestEnvironment::bearer(info["auth_token"]));
    EXPECT_EQ(self.status, 200);
    EXPECT_EQ(self.body["id"], info["session_id"]);
    EXPECT_EQ(self.body["type"], "plain");

    // The header holds the token without the word Bearer in front of it.
    const auto bare = env.http("GET", "sessions/self", nullptr, {{"Authorization", info["auth_token"]}});
    EXPECT_EQ(bare.status, 200) << "a bare token works as well";
}

TEST_F(SessionApiTest, LoginFieldErrors) {
    env.addUser("admin", "secret");
    // An empty field means that the answer's field is not checked. The rows also fix an order: an
    // empty object is reported for its username, an empty grant_type counts as a password login
    // and so lacks a password, and a max_inactivity given as text is reported before the unknown
    // grant type beside it.
    const struct {
        json body;
        int status;
        std::string field;
    } cases[] = {
        {json::object(), 422, "username"},
        {{{"grant_type", ""}, {"username", "admin"}}, 422, "password"},
        {{{"grant_type", "magic"}, {"username", "admin"}, {"password", "secret"}}, 422, "grant_type"},
        {{{"max_inactivity", "5"}, {"grant_type", "magic"}}, 422, "max_inactivity"},
        {{{"username", "admin"}, {"password", "wrong"}}, 401, ""},
        {{{"grant_type", "refresh_token"}, {"refresh_token", "unknown"}}, 400, ""},
    };
    for (const auto& c : cases) {
        const auto answer = env.http("POST", "sessions/authorize", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body.dump();
        if (!c.field.empty()) {
            EXPECT_EQ(answer.body["field"], c.field) << c.body.dump();
        }
    }
}

TEST_F(SessionApiTest, BeforeALoginACallMayHoldOnlyAFewValues) {
    env.addUser("admin", "secret");
    // Small values cost many times their text once parsed; a login needs a handful.
    json padded = {{"username", "admin"}, {"password", "secret"}, {"padding", json::array()}};
    // The empty arrays alone reach the bound, and the object around them with its other members
    // takes the request past it.
    for (size_t i = 0; i < ApiRequest::MAX_UNAUTHENTICATED_VALUES; ++i) {
        padded["padding"].push_back(json::array());
    }
    // The text is built from the constant, so changing the bound does not break the test.
    const std::string refused = "Parsing failed: JSON holds too many values (more than " +
                                std::to_string(ApiRequest::MAX_UNAUTHENTICATED_VALUES) + ")";
    const auto overHttp = env.http("POST", "sessions/authorize", padded);
    EXPECT_EQ(overHttp.status, 400);
    EXPECT_EQ(overHttp.body["message"], refused);
    // Without a session hubs would answer 401; the 400 shows that the body is refused before that
    // check.
    EXPECT_EQ(env.http("POST", "hubs", padded).status, 400);

    WebSocketTestClient client(env.plainPort, "/api/v1/");
    // The client stays open after the refusal and is used again at the end of the test.
    const auto overSocket = test::ApiTestEnvironment::ask(client, "POST", "sessions/authorize", padded);
    EXPECT_EQ(overSocket["code"], 400);
    EXPECT_EQ(overSocket["error"]["message"], refused);

    // A long text is one value.
    const auto longPassword = env.http("POST", "sessions/authorize",
                                       {{"username", "admin"}, {"password", std::string(100000, 'x')}});
    // The 401 means that the body was parsed and the password was checked, so the length of a
    // single text is not what the bound counts.
    EXPECT_EQ(longPassword.status, 401);

    // A session lifts the bound, on both transports.
    const auto token = env.login("admin", "secret")["auth_token"].get<std::string>();
    EXPECT_EQ(env.http("POST", "sessions/activity", padded, test::ApiTestEnvironment::bearer(token)).status, 204);
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "sessions/socket", {{"auth_token", token}})["code"], 204);
    // This is the same body on the same socket as above, and the difference is the session
    // attached one line before.
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "sessions/activity", padded)["code"], 204);
}

TEST_F(SessionApiTest, RefreshTokensWorkOnceAndNotAfterTheirExpiry) {
    env.addUser("admin", "secret");
    const auto first = env.login("admin", "secret");
    // The request keeps a copy of the first refresh token, so sending it a second time tests reuse
    // of the old token.
    const json refresh = {{"grant_type", "refresh_token"}, {"refresh_token", first["refresh_token"]}};

    const auto second = env.http("POST", "sessions/authorize", refresh);
    ASSERT_EQ(second.status, 200);
    // A refresh makes a new session token and also replaces the refresh token.
    EXPECT_NE(second.body["auth_token"], first["auth_token"]);
    EXPECT_NE(second.body["refresh_token"], first["refresh_token"]);

    // The token was used up by the refresh above, so the same request fails although it is well
    // formed.
    const auto again = env.http("POST", "sessions/authorize", refresh);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body["message"], "Invalid refresh token");
}

TEST_F(SessionApiTest, ARefreshTokenIsOnDiskWhenItsLoginIsAnswered) {
    // What the file holds now is what a restart after a crash would read.
    const auto savedTokens = [] {
        std::ifstream in(vesk::Util::getPath(vesk::Util::UserConfig) + WebUserManager::fileName);
        // A missing or half-written file makes the parser throw, which fails the test too.
        const auto document = json::parse(in);
        std::set<std::string> digests;
        for (const auto& token : document["settings"]["refresh_tokens"]) {
            digests.insert(token["token"].get<std::string>());
        }
        return digests;
    };
    // The file holds digests of the tokens, so a token from an answer has to be hashed before it
    // can be compared.
    const auto digestOf = [](const json& info) { return PasswordHash::tigerDigest(info["refresh_token"]); };

    env.addUser("admin", "secret");
    const auto first = env.login("admin", "secret");
    // There is no wait before reading: the answer has arrived, so the file must be complete.
    // Comparing the whole set also shows that no other token was saved.
    EXPECT_EQ(savedTokens(), std::set<std::string>{digestOf(first)});

    const auto second = env.http("POST", "sessions/authorize",
                                 {{"grant_type", "refresh_token"}, {"refresh_token", first["refresh_token"]}});
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(savedTokens(), std::set<std::string>{digestOf(second.body)}) << "the used token is gone from the file";
}

TEST_F(SessionApiTest, LoggingOutRevokesTheSessionsRefreshToken) {
    env.addUser("admin", "secret");
    // Three sessions of one user: the first logs itself out, the third is removed by an
    // administrator, and the second does the removing and has to keep its refresh token.
    const auto leaving = env.login("admin", "secret");
    const auto staying = env.login("admin", "secret");
    const auto removed = env.login("admin", "secret");
    const auto refresh = [](const json& info) {
        return json{{"grant_type", "refresh_token"}, {"refresh_token", info["refresh_token"]}};
    };

    ASSERT_EQ(env.http("DELETE", "sessions/self", nullptr, test::ApiTestEnvironment::bearer(leaving["auth_token"])).status,
              204);
    const auto stale = env.http("POST", "sessions/authorize", refresh(leaving));
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body["message"], "Invalid refresh token");

    // An administrator's removal of a session is a logout too.
    const auto admin = test::ApiTestEnvironment::bearer(staying["auth_token"]);
    // The session is removed by its id through the second session, not with its own token.
    ASSERT_EQ(env.http("DELETE", "sessions/" + std::to_string(removed["session_id"].get<uint32_t>()), nullptr, admin)
                  .status,
              204);
    EXPECT_EQ(env.http("POST", "sessions/authorize", refresh(removed)).status, 400);

    // A revocation by user instead of by session would make this refresh fail.
    EXPECT_EQ(env.http("POST", "sessions/authorize", refresh(staying)).status, 200)
        << "the tokens of other sessions stay";
}

TEST_F(SessionApiTest, UnknownNamesCostWhatAWrongPasswordCosts) {
    env.addUser("admin", "secret");
    // Stored forms that are checked without a key derivation: the old format's and a damaged one.
    const std::pair<std::string, std::string> quickForms[] = {{"legacy", PasswordHash::tigerDigest("secret")},
                                                              {"damaged", "pbkdf2-sha256$1$zz$zz"}};
    for (const auto& [name, stored] : quickForms) {
        auto user = std::make_shared<WebUser>(name, std::string());
        // Puts the stored text in directly, as setting a password would create the current format
        // and lose the two forms under test.
        user->loadStoredPassword(stored);
        ASSERT_TRUE(env.users().insertUser(user));
    }
    // Five failures: the last fills the flood limit, and is still answered as a wrong password.
    const auto derivationsOfFailedLogin = [this](const std::string& name) {
        // The counter keeps running across calls, so the difference gives the derivations of this
        // one login.
        const auto before = PasswordHash::getDerivationCount();
        const auto answer = env.http("POST", "sessions/authorize", {{"username", name}, {"password", "wrong"}});
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body["message"], "Invalid username or password");
        return PasswordHash::getDerivationCount() - before;
    };

    // The count of this first call is not checked, so work done once for the first unknown name
    // does not fail the test. The call still counts as a failed login.
    derivationsOfFailedLogin("nobody");
    EXPECT_EQ(derivationsOfFailedLogin("nobody"), 1u);
    // Two failures for nobody and these three make five, the most that get the wrong-password
    // message. One more name here would be refused as a sixth attempt and fail the message check.
    for (const auto* name : {"admin", "legacy", "damaged"}) {
        EXPECT_EQ(derivationsOfFailedLogin(name), 1u) << name;
    }
}

TEST_F(SessionApiTest, PasswordsAreVerifiedOnTheTaskPoolWhileOtherRequestsGoOn) {
    env.addUser("admin", "secret");
    // Holds every task thread until the test lets go.
    const auto ioThreads = env.server().getSettings().getSettingItem(WebServerSettings::SERVER_THREADS).getNumber();
    std::promise<void> release;
    auto gate = release.get_future().share();
    // One blocker is made for each task thread, taken as half the I/O threads but at least one: 4
    // I/O threads give 2, and 1 gives 1.
    std::vector<std::promise<void>> held(static_cast<size_t>(std::max(ioThreads / 2, 1)));
    for (auto& thread : held) {
        // The gate is copied into the task, but the promise is taken by reference. That holds
        // because the vector is not resized and outlives the wait below.
        env.server().postTask([gate, &thread] {
            thread.set_value();
            gate.wait();
        });
    }
    // Passes once all blockers are running. Before that the login could still find a free task
    // thread and be answered early.
    for (auto& thread : held) {
        thread.get_future().wait();
    }

    WebSocketTestClient client(env.plainPort, "/api/v1/");
    // Sent without reading a reply, since none can come until the task threads are free.
    client.send(socketLogin("admin", "secret").dump());
    // The login waits for the task thread; the I/O threads still answer.
    EXPECT_EQ(env.http("GET", "hubs").status, 401);
    // This request was sent after the login but is answered first, under its own callback id 2.
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "GET", "hubs", nullptr, 2)["code"], 401);

    release.set_value();
    // The login's answer is the next message on the socket, recognizable by its callback id 1.
    const auto login = test::ApiTestEnvironment::readJson(client);
    EXPECT_EQ(login["callback_id"], 1);
    EXPECT_EQ(login["code"], 200);
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "GET", "sessions/self", nullptr, 3)["code"], 200)
        << "the socket is attached to the new session";
}

TEST_F(SessionApiTest, BasicAuthorization) {
    // The password contains colons, so the credentials must be split at the first one: admin and
    // pass:with:colons.
    env.addUser("admin", "pass:with:colons");
    const auto headers = test::ApiTestEnvironment::basic("admin:pass:with:colons");

    const auto first = env.http("GET", "sessions/self", nullptr, headers);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["type"], "basic_auth");

    // Taken after the first request, which had to check the password and create the session.
    const auto derivations = PasswordHash::getDerivationCount();
    const auto second = env.http("GET", "sessions/self", nullptr, headers);
    // The same header leads back to the same session instead of creating another.
    EXPECT_EQ(second.body["id"], first.body["id"]);
    EXPECT_EQ(PasswordHash::getDerivationCount(), derivations) << "a repeated header costs no derivation";

    const auto logout = env.http("DELETE", "sessions/self", nullptr, headers);
    // The request is authenticated but still refused: with this header on each request there is no
    // token to give up.
    EXPECT_EQ(logout.status, 400);
    EXPECT_EQ(logout.body["message"], "Sessions using basic authentication can't be deleted");

    // The raw client is used here because this refusal is plain text, which is compared as it
    // stands.
    const auto noColon = vesk::test::HttpTestClient::request(env.plainPort, "GET", "/api/v1/sessions/self",
                                                             test::ApiTestEnvironment::basic("admin"));
    EXPECT_EQ(noColon.status, 401);
    EXPECT_EQ(noColon.body, "Invalid authorization token format");

    const auto basicAlone = vesk::test::HttpTestClient::request(env.plainPort, "GET", "/api/v1/sessions/self",
                                                                {{"Authorization", "Basic "}});
    EXPECT_EQ(basicAlone.status, 401);
    // With nothing after the word Basic the answer is about an unknown token, not about the format
    // or the password.
    EXPECT_EQ(basicAlone.body, "Invalid authorization token (session expired?)");

    const auto wrong = vesk::test::HttpTestClient::request(env.plainPort, "GET", "/api/v1/sessions/self",
                                                           test::ApiTestEnvironment::basic("admin:nope"));
    EXPECT_EQ(wrong.body, "Invalid username or password");
}

TEST_F(SessionApiTest, BasicSessionsAreNeverFoundByTheirCredentials) {
    env.addUser("admin", "secret");
    // Creates the session that the lookups below must not find.
    ASSERT_EQ(env.http("GET", "sessions/self", nullptr, test::ApiTestEnvironment::basic("admin:secret")).status, 200);

    EXPECT_FALSE(env.users().findSessionByToken("admin:secret"));
    // The same text is tried as a bearer token, as a bare header and in a socket attachment, since
    // each way looks up a token.
    EXPECT_EQ(env.http("GET", "sessions/self", nullptr, test::ApiTestEnvironment::bearer("admin:secret")).status, 401);
    EXPECT_EQ(env.http("GET", "sessions/self", nullptr, {{"Authorization", "admin:secret"}}).status, 401);

    WebSocketTestClient client(env.plainPort, "/api/v1/");
    const auto attach = test::ApiTestEnvironment::ask(client, "POST", "sessions/socket", {{"auth_token", "admin:secret"}});
    EXPECT_EQ(attach["code"], 400);
    EXPECT_EQ(attach["error"]["message"], "Invalid session token");
}

TEST_F(SessionApiTest, FailedLoginsAreLimitedPerAddressWithinTheWindow) {
    env.addUser("admin", "secret");
    const json wrong = {{"username", "nobody"}, {"password", "x"}};
    // Five failures are still answered as wrong passwords. The next attempt is refused even though
    // its password is right.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(env.http("POST", "sessions/authorize", wrong).status, 401);
    }
    const auto refused = env.http("POST", "sessions/authorize", {{"username", "admin"}, {"password", "secret"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body["message"], "Too many failed login attempts detected (wait for a while before retrying)");
    EXPECT_TRUE(env.logged("Multiple failed login attempts detected from IP 127.0.0.1"));

    const auto other = env.users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.2");
    EXPECT_TRUE(other) << "another address is not limited";

    // 46 seconds take all five failures out of the window, so the right password works again.
    clock.advance(std::chrono::seconds(46));
    EXPECT_EQ(env.http("POST", "sessions/authorize", {{"username", "admin"}, {"password", "secret"}}).status, 200);
}

// An IPv6 endpoint writes an IPv4 client as "::ffff:a.b.c.d"; it is the same client as on an IPv4
// endpoint and must not get a second set of guesses there.
TEST_F(SessionApiTest, AnIPv4ClientHasOneFailedLoginCountOnIPv4AndIPv6Endpoints) {
    env.addUser("admin", "secret");
    // The server is stopped so that the new bind address takes effect when it starts again.
    env.stop();
    // Only the TLS endpoint moves to the mapped form; the plain one keeps its address, so one
    // client can be seen in both spellings.
    env.setSetting(WebServerSettings::TLS_BIND_ADDRESS, "::ffff:127.0.0.1");
    ASSERT_TRUE(env.start()) << ::testing::PrintToString(env.startErrors());

    const json wrong = {{"username", "admin"}, {"password", "x"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(env.http("POST", "sessions/authorize", wrong).status, 401);
    }
    const json right = {{"username", "admin"}, {"password", "secret"}};
    // The last argument selects TLS. The five failures were made on the plain port, so a refusal
    // here proves a shared count.
    const auto refused = env.http("POST", "sessions/authorize", right, {}, true);
    EXPECT_EQ(refused.status, 401);
    // value() with a default gives a readable failure instead of an exception if the message is
    // missing.
    EXPECT_EQ(refused.body.value("message", ""),
              "Too many failed login attempts detected (wait for a while before retrying)");

    const auto login = [&](const std::string& password, const std::string& ip) {
        return env.users().authenticate("admin", password, Session::TYPE_PLAIN, 0, ip);
    };
    // Now the failures are recorded under the mapped spelling and looked up under others, the
    // opposite direction of the requests above.
    for (int i = 0; i < 5; ++i) {
        EXPECT_THROW(login("x", "::ffff:127.0.0.9"), std::runtime_error);
    }
    // All three are one address: in the last, 7f00 is 127.0 and 9 is 0.9. The right password is
    // used, so an exception can come only from the limit.
    for (const std::string spelling : {"127.0.0.9", "::FFFF:127.0.0.9", "::ffff:7f00:9"}) {
        EXPECT_THROW(login("secret", spelling), std::runtime_error) << spelling;
    }
    EXPECT_TRUE(login("secret", "127.0.0.10")) << "another address is not limited";
}

// Refused attempts cost no password check, so a client can send them as fast as it likes: a line
// for each would let anyone fill the log.
TEST_F(SessionApiTest, ALockedOutAddressIsLoggedOnceNotForEveryRefusedAttempt) {
    env.addUser("admin", "secret");
    const std::string warning = "Multiple failed login attempts detected from IP 127.0.0.6";
    // Returns the text of the refusal, or an empty string if the login was let in.
    const auto guess = [this](const std::string& password) {
        try {
            env.users().authenticate("admin", password, Session::TYPE_PLAIN, 0, "127.0.0.6");
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    const std::string tooMany = "Too many failed login attempts detected (wait for a while before retrying)";

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(guess("guess"), "Invalid username or password");
    }
    // Even rounds send a wrong password and odd ones the right one. Both get the same text, so a
    // refused attempt does not tell whether its guess was right.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(guess(i % 2 == 0 ? "guess" : "secret"), tooMany);
    }
    // The five failures and 200 refusals leave one line in the log.
    EXPECT_EQ(env.countLogged(warning), 1);

    // Once the window let the failures go, a new lock-out is reported again.
    clock.advance(std::chrono::seconds(46));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(guess("guess"), "Invalid username or password");
    }
    // The five new failures locked the address again, and the second warning belongs to this
    // lock-out.
    EXPECT_EQ(guess("secret"), tooMany);
    EXPECT_EQ(env.countLogged(warning), 2);
}

// Each password check takes a while; logins that run side by side must still get only five guesses.
TEST_F(SessionApiTest, ParallelFailedLoginsFromOneAddressGetNoMoreGuessesThanTheLimit) {
    env.addUser("admin", "secret");
    constexpr int attempts = 16;
    std::promise<void> start;
    // All threads wait on this one future, so the attempts start together instead of one after
    // another.
    const auto go = start.get_future().share();
    std::atomic<int> wrongPassword{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> logins;
    for (int i = 0; i < attempts; ++i) {
        // Captures by reference are fine here because every thread is joined before the variables
        // go out of scope.
        logins.emplace_back([&] {
            go.wait();
            try {
                env.users().authenticate("admin", "guess", Session::TYPE_PLAIN, 0, "127.0.0.4");
            } catch (const std::exception& e) {
                (std::string(e.what()) == "Invalid username or password" ? wrongPassword : refused)++;
            }
        });
    }
    start.set_value();
    for (auto& login : logins) {
        login.join();
    }
    // Of 16 attempts 5 are checked and 11 refused. If an attempt were counted only after its
    // password check, more than five could pass the limit while the checks run.
    EXPECT_EQ(wrongPassword, 5);
    EXPECT_EQ(refused, attempts - 5);

    // A good login takes back its own count only: four failures before it still count.
    for (int i = 0; i < 4; ++i) {
        EXPECT_THROW(env.users().authenticate("admin", "guess", Session::TYPE_PLAIN, 0, "127.0.0.5"),
                     std::runtime_error);
    }
    // The two good logins bracket the rule. If the first one left its own count behind, 4 + 1
    // would reach the limit and refuse the second.
    EXPECT_TRUE(env.users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.5"));
    EXPECT_TRUE(env.users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.5"));
    // This is the fifth failure and fills the limit. Had a good login cleared the earlier four, it
    // would be the first, and the attempt below would be let in.
    EXPECT_THROW(env.users().authenticate("admin", "guess", Session::TYPE_PLAIN, 0, "127.0.0.5"),
                 std::runtime_error);
    try {
        env.users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.5");
        ADD_FAILURE() << "a sixth attempt after five failures was let in";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Too many failed login attempts detected (wait for a while before retrying)");
    }
}

TEST_F(SessionApiTest, TransportRules) {
    env.addUser("admin", "secret");
    const auto plain = env.login("admin", "secret");

    // The last argument selects TLS, while the session was created on the plain port. A session is
    // bound to the kind of transport it was made on.
    const auto overTls = env.http("GET", "sessions/self", nullptr, test::ApiTestEnvironment::bearer(plain["auth_token"]), true);
    EXPECT_EQ(overTls.status, 406);
    EXPECT_EQ(overTls.body["message"], "Protocol mismatch");

    WebSocketTestClient tlsClient(env.tlsPort, "/api/v1/", true);
    // The same rule holds for attaching a socket, but with another code and message than over
    // HTTP.
    const auto wrongSocket =
        test::ApiTestEnvironment::ask(tlsClient, "POST", "sessions/socket", {{"auth_token", plain["auth_token"]}});
    EXPECT_EQ(wrongSocket["code"], 400);
    EXPECT_EQ(wrongSocket["error"]["message"], "Invalid protocol");

    // The token is valid and the transport matches; the refusal is about there being no socket to
    // attach.
    const auto overHttp = env.http("POST", "sessions/socket", {{"auth_token", plain["auth_token"]}});
    EXPECT_EQ(overHttp.status, 400);
    EXPECT_EQ(overHttp.body["message"], "This method may be called only via a websocket");

    // The credentials are right, but the request carries a session already, which rules out
    // another login.
    const auto after = env.http("POST", "sessions/authorize", {{"username", "admin"}, {"password", "secret"}},
                                test::ApiTestEnvironment::bearer(plain["auth_token"]));
    EXPECT_EQ(after.status, 412);
    EXPECT_EQ(after.body["message"], "This method can't be used after authentication");
}

TEST_F(SessionApiTest, ASecondSocketReplacesTheFirst) {
    env.addUser("admin", "secret");
    const auto info = env.login("admin", "secret");

    WebSocketTestClient first(env.plainPort, "/api/v1/");
    const auto attached = test::ApiTestEnvironment::ask(first, "POST", "sessions/socket", {{"auth_token", info["auth_token"]}});
    EXPECT_EQ(attached["code"], 204);
    EXPECT_EQ(attached["data"]["session_id"], info["session_id"]);
    // Attaching is not a login, so no new refresh token is handed out.
    EXPECT_FALSE(attached["data"].contains("refresh_token"));
    EXPECT_EQ(test::ApiTestEnvironment::ask(first, "GET", "sessions/self")["code"], 200);

    WebSocketTestClient second(env.plainPort, "/api/v1/");
    // The attachment succeeds for the newcomer instead of being refused because the session has a
    // socket.
    EXPECT_EQ(test::ApiTestEnvironment::ask(second, "POST", "sessions/socket", {{"auth_token", info["auth_token"]}})["code"],
              204);
    const auto closed = first.readClose();
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(closed.code, 1008);
    EXPECT_EQ(closed.reason, "Another socket was connected to this session");

    EXPECT_EQ(test::ApiTestEnvironment::ask(second, "DELETE", "sessions/self")["code"], 204);
    // The logout ends the session but not the connection: the same socket still gets an answer,
    // now a 401.
    EXPECT_EQ(test::ApiTestEnvironment::ask(second, "GET", "web_users")["code"], 401) << "the socket stays, without a session";
}

// Holds a socket's attachment after the session was found and before the socket holds it.
class HeldAttachment : public SessionListener {
public:
    vesk::test::OneTimeGate gate;
    // Runs on the thread that attaches the socket, so that thread stands still inside the call
    // until the test releases the gate.
    void on(SessionListener::SocketConnected, const WebSocketPtr&) noexcept override { gate.pass(); }
};

// The session of "admin", logged in by password, whose socket attachments are held at `held`.
struct AdminSessionHeldAtAttachment {
    // Logs in over HTTP, so the session exists without a socket and the listener is in place
    // before the first attachment. The session may be null if the lookup failed, which tests have
    // to check.
    explicit AdminSessionHeldAtAttachment(test::ApiTestEnvironment& env) {
        env.addUser("admin", "secret");
        token = env.login("admin", "secret")["auth_token"].get<std::string>();
        session = env.users().findSessionByToken(token);
        if (session) {
            session->addListener(&held);
        }
    }
    // The listener is a member of this object while the session may live on elsewhere, so it must
    // be unregistered before the members go.
    ~AdminSessionHeldAtAttachment() {
        if (session) {
            session->removeListener(&held);
        }
    }
    // The session holds the address of this object's listener; a copy would unregister its own,
    // which was never added.
    AdminSessionHeldAtAttachment(const AdminSessionHeldAtAttachment&) = delete;
    AdminSessionHeldAtAttachment& operator=(const AdminSessionHeldAtAttachment&) = delete;

    std::string token;
    SessionPtr session;
    HeldAttachment held;
};

// Sends the request over a new socket and deletes "admin" while the gate holds the socket's
// attachment; the reply. The socket must then answer as one without a session.
json replyWhenTheUserGoesDuringTheAttachment(test::ApiTestEnvironment& env, const json& request,
                                             vesk::test::OneTimeGate& gate) {
    WebSocketTestClient client(env.plainPort, "/api/v1/");
    // Does not wait for the reply, which cannot come before the gate is released.
    client.send(request.dump());
    // From here on the server thread has found or made the session but the socket does not hold it
    // yet. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(gate.waitUntilReached());
    EXPECT_TRUE(env.users().deleteUser("admin"));
    // Has to come after the deletion, so that the attachment goes on with a session that has ended
    // meanwhile.
    gate.release();
    auto reply = test::ApiTestEnvironment::readJson(client);
    // Sent on the same socket after its first reply, to see what the socket was left with,
    // whatever that reply said.
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "GET", "web_users", nullptr, 2)["code"], 401)
        << "the deleted user's session still answers on the socket";
    return reply;
}

// Holds a login after its session was made and before its socket holds it. The manager's events
// are not held, as the test fires some of its own meanwhile.
class HeldLogin : public WebUserManagerListener {
public:
    // Registers itself at once, so it must be created before the login it is to hold and after any
    // that should run freely.
    explicit HeldLogin(WebUserManager& users) : users(users) { users.addListener(this); }
    // Leaves the manager first, so that no new session can be taken over while the listener is
    // removed from the held one.
    ~HeldLogin() override {
        users.removeListener(this);
        if (session) {
            session->removeListener(&attachment);
        }
    }
    // The manager knows this object by its address, so it must not be copied.
    HeldLogin(const HeldLogin&) = delete;
    HeldLogin& operator=(const HeldLogin&) = delete;

    HeldAttachment attachment;
    SessionPtr session;
    void on(WebUserManagerListener::SessionCreated, const SessionPtr& created) noexcept override {
        // Takes the first session created and ignores later ones. The listener is added while the
        // creation is being announced, ahead of the attachment that it has to catch.
        if (!session) {
            session = created;
            session->addListener(&attachment);
        }
    }

private:
    // Used again in the destructor, so the manager must outlive this object.
    WebUserManager& users;
};

TEST_F(SessionApiTest, ASocketDoesNotKeepASessionThatEndedWhileItWasAttached) {
    AdminSessionHeldAtAttachment admin(env);
    // Without a session no listener was added, and the wait for the gate could not succeed.
    ASSERT_TRUE(admin.session);
    const auto& token = admin.token;
    auto& held = admin.held;

    // The token was valid when the request arrived. The session ends between that lookup and the
    // attachment, and the answer must be that of an unknown token.
    const auto attached = replyWhenTheUserGoesDuringTheAttachment(
        env, {{"path", "sessions/socket"}, {"method", "POST"}, {"callback_id", 1}, {"data", {{"auth_token", token}}}},
        held.gate);
    EXPECT_EQ(attached["code"], 400);
    EXPECT_EQ(attached["error"]["message"], "Invalid session token");
}

TEST_F(SessionApiTest, ASocketLoginWhoseSessionEndsBeforeTheAnswerLeavesTheSocketWithout) {
    env.addUser("admin", "secret");
    HeldLogin held(env.users());

    // Here the request is the login itself, so the session that ends is the one it has just made.
    const auto login =
        replyWhenTheUserGoesDuringTheAttachment(env, socketLogin("admin", "secret"), held.attachment.gate);
    // The password was right when it was checked, but the user is gone by the time of the answer,
    // which is that of a failed login.
    EXPECT_EQ(login["code"], 401);
    EXPECT_EQ(login["error"]["message"], "Invalid username or password");
}

TEST_F(SessionApiTest, ASocketThatAnotherSessionTookDuringALoginStaysWithIt) {
    env.addUser("admin", "secret");
    env.addUser("other", "secret", {"queue_view"});
    // This login comes before the HeldLogin is created, so the admin's session has no gate and can
    // take the socket freely.
    const auto admin = env.login("admin", "secret");
    HeldLogin held(env.users());

    WebSocketTestClient client(env.plainPort, "/api/v1/");
    client.send(socketLogin("other", "secret").dump());
    EXPECT_TRUE(held.attachment.gate.waitUntilReached());
    // The login's session is made; meanwhile the socket is attached to the admin's.
    const json attach = {{"auth_token", admin["auth_token"]}};
    // Sent on the very socket whose login is still being held, and answered under callback id 2
    // before it.
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "sessions/socket", attach, 2)["code"], 204);
    held.attachment.gate.release();

    const auto login = test::ApiTestEnvironment::readJson(client);
    EXPECT_EQ(login["callback_id"], 1);
    // The login finds the socket taken when it goes on, and is refused as any login on an
    // authenticated socket is.
    EXPECT_EQ(login["code"], 412);
    EXPECT_EQ(login["error"]["message"], "This method can't be used after authentication");
    const auto self = test::ApiTestEnvironment::ask(client, "GET", "sessions/self", nullptr, 3);
    EXPECT_EQ(self["data"]["id"], admin["session_id"]) << "the socket went to the other user's session";
    ASSERT_TRUE(held.session);
    // The fixture's pointer keeps the session object alive, so its id can still be read after the
    // manager has dropped it.
    EXPECT_FALSE(env.users().getSessionById(held.session->getId())) << "nobody has the refused session's token";
}

TEST_F(SessionApiTest, ASocketThatClosesDuringItsLoginLeavesNoSession) {
    env.addUser("admin", "secret");
    HeldLogin held(env.users());
    // Held by pointer so that the test can close the connection by destroying the client.
    auto client = std::make_unique<WebSocketTestClient>(env.plainPort, "/api/v1/");
    client->send(socketLogin("admin", "secret").dump());
    EXPECT_TRUE(held.attachment.gate.waitUntilReached());
    ASSERT_TRUE(held.session);

    // The password was right and the session is made; then the socket goes before it holds it.
    client.reset();
    // The server has to notice the close before the login goes on; otherwise the attachment would
    // still find an open socket.
    ASSERT_TRUE(vesk::test::eventually([&] { return env.disconnectedSockets() == 1; }));
    held.attachment.gate.release();

    // There is no reply to wait for, and the login ends on another thread, so the removal is
    // polled.
    EXPECT_TRUE(vesk::test::eventually([&] { return !env.users().getSessionById(held.session->getId()); }))
        << "a session whose token nobody received stays";
    // The user's count must go back too, not just the entry in the manager.
    EXPECT_EQ(held.session->getUser()->getActiveSessions(), 0);
}

TEST_F(SessionApiTest, TwoSocketsAttachingToOneSessionAtOnceLeaveItOnOnlyOne) {
    env.addUser("admin", "secret");
    // The first attachment is a login's, held on the task pool: a request held on a server I/O
    // thread would also hold the sockets whose handlers share its strand, the second one's among them.
    HeldLogin held(env.users());
    WebSocketTestClient first(env.plainPort, "/api/v1/");
    first.send(socketLogin("admin", "secret").dump());
    EXPECT_TRUE(held.attachment.gate.waitUntilReached());
    ASSERT_TRUE(held.session);
    // Taken from the session object, since the answer that would carry the token is still held
    // back.
    const auto token = held.session->getToken();

    // The second attachment starts while the first one is held: the server has read its request,
    // and a moment more takes it up to the held attachment.
    WebSocketTestClient second(env.plainPort, "/api/v1/");
    // Noted before sending, so that growth of the recorded traffic shows that the request has been
    // read.
    const auto read = env.traffic().size();
    second.send(
        json{{"path", "sessions/socket"}, {"method", "POST"}, {"callback_id", 1}, {"data", {{"auth_token", token}}}}
            .dump());
    // Waits at most 500 * 10 ms = 5 seconds, so a request that never shows up does not hang the
    // test.
    for (int i = 0; i < 500 && env.traffic().size() == read; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.attachment.gate.release();

    EXPECT_EQ(test::ApiTestEnvironment::readJson(second)["code"], 204);
    // The login's answer and the close may come in one read, so the close is read from the raw frames.
    WebSocketTestClient::Close closed;
    // If no close arrives within three seconds, closed keeps its default values and the checks
    // below report that as well.
    EXPECT_NO_THROW(closed = first.readClose(std::chrono::seconds(3))) << "the first socket kept the session";
    EXPECT_EQ(closed.code, 1008);
    EXPECT_EQ(closed.reason, "Another socket was connected to this session");

    // Logging out by token ends the session wherever it is attached. The second socket must lose
    // it, which shows that the two were properly tied together.
    ASSERT_EQ(env.http("DELETE", "sessions/self", nullptr, test::ApiTestEnvironment::bearer(token)).status, 204);
    EXPECT_EQ(test::ApiTestEnvironment::ask(second, "GET", "web_users", nullptr, 2)["code"], 401)
        << "the socket goes on with the session that logged out";
}

// A test clock that, the next time the test's thread reads it, moves on by a millisecond after the
// reading and runs an action then: a request of another thread in that very moment.
class ClockWithActionAtReading : public vesk::test::TestTimerClock {
public:
    // Only the reader touches the action; other threads read the clock meanwhile and compare ids.
    void actAtNextReading(std::function<void()> run) {
        // Takes effect on the thread that makes this call, at its next look at the clock, and then
        // no more.
        action = std::move(run);
        reader = std::this_thread::get_id();
    }

    // The reading is taken before the clock moves and the action runs, and is returned afterwards.
    // The caller therefore works with a time 1 ms older than anything the action stamped.
    TimePoint now() const override {
        const auto reading = TestTimerClock::now();
        if (std::this_thread::get_id() == reader && action) {
            // Emptied before it runs, because the action may read the clock on this same thread
            // and would otherwise start itself again.
            const auto run = std::exchange(action, nullptr);
            // Needed because now() is const while advancing changes the clock.
            const_cast<ClockWithActionAtReading*>(this)->advance(std::chrono::milliseconds(1));
            run();
        }
        return reading;
    }

private:
    // Other threads compare their id with this while it is being set, hence the atomic. The
    // default id belongs to no running thread.
    std::atomic<std::thread::id> reader{std::thread::id{}};
    // Mutable so that the const reading can take the action out.
    mutable std::function<void()> action;
};

TEST(SessionIdleTimeTest, ARequestWhileTheIdleTimeIsReadNeverMakesItNegative) {
    // Declared before the environment so that it exists for the server's whole life.
    ClockWithActionAtReading clock;
    test::ApiTestEnvironment env;
    env.addUser("admin", "secret");
    const auto session = env.users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    // The session is marked active between the reading of the time and its use. With a reading of
    // 5000 the activity is stamped 5001.
    clock.actAtNextReading([&session] { session->markActive(); });
    // The idle time is unsigned: 5000 - 5001 would wrap to a number near 2^64, far above this
    // bound.
    EXPECT_LT(SessionApi::serializeSession(session)["last_activity"].get<uint64_t>(), 1000u);
}

TEST(SessionSocketTest, AnOldSocketClosingWhileANewOneTakesOverLeavesTheNewOneItsEvents) {
    ClockWithActionAtReading clock;
    test::ApiTestEnvironment env;
    env.addUser("admin", "secret");
    const auto token = env.login("admin", "secret")["auth_token"].get<std::string>();
    // Opens the socket that will later count as the old one, already attached to the session.
    const auto first = env.openSocket(token);
    // The section's module exists and holds the first socket.
    ASSERT_EQ(test::ApiTestEnvironment::ask(*first, "GET", "sessions/self")["code"], 200);
    // Must be read before the second client connects, or it would give the wrong socket.
    const auto old = env.lastConnectedSocket();
    ASSERT_TRUE(old && old->getSession());

    WebSocketTestClient second(env.plainPort, "/api/v1/");
    const auto attach =
        json{{"path", "sessions/socket"}, {"method", "POST"}, {"callback_id", 1}, {"data", {{"auth_token", token}}}}
            .dump();
    // The old socket's close stamps the session's activity; in that moment the new socket attaches.
    clock.actAtNextReading([&] {
        // Runs inside the clock reading. It waits until the server has read the attach request, up
        // to 5 seconds, and then a little longer for the attachment to get as far as it can.
        const auto read = env.traffic().size();
        second.send(attach);
        for (int i = 0; i < 500 && env.traffic().size() == read; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Called directly instead of closing the first client: the clock's action runs only on the
    // test's own thread, and a real close would be handled on a server thread.
    env.users().resetSocketSession(old);

    EXPECT_EQ(test::ApiTestEnvironment::readJson(second)["code"], 204);
    // A subscription needs the module to hold a socket; one that had lost it would answer 428
    // instead.
    EXPECT_EQ(test::ApiTestEnvironment::ask(second, "POST", "sessions/listeners/session_created", nullptr, 2)["code"],
              204)
        << "the old socket's close took the new socket from the session's modules";
}

TEST_F(SessionApiTest, SessionAdministrationNeedsAdmin) {
    env.addUser("admin", "secret");
    // Gets one permission, which is not admin.
    env.addUser("viewer", "secret", {"queue_view"});
    const auto admin = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
    const auto viewerInfo = env.login("viewer", "secret");
    const auto viewer = test::ApiTestEnvironment::bearer(viewerInfo["auth_token"]);

    const auto denied = env.http("GET", "sessions", nullptr, viewer);
    // 403 and not 401: the session is known, but it lacks the permission.
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body["message"], "The permission admin is required for accessing this method");

    const auto list = env.http("GET", "sessions", nullptr, admin);
    EXPECT_EQ(list.status, 200);
    // The two logins above and nothing else.
    EXPECT_EQ(list.body.size(), 2u);

    const auto id = std::to_string(viewerInfo["session_id"].get<uint32_t>());
    EXPECT_EQ(env.http("GET", "sessions/" + id, nullptr, admin).body["user"]["username"], "viewer");
    // Removed with the admin's token. The lookup after it must then fail with the id named in the
    // message.
    EXPECT_EQ(env.http("DELETE", "sessions/" + id, nullptr, admin).status, 204);
    const auto gone = env.http("GET", "sessions/" + id, nullptr, admin);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body["message"], "Session " + id + " was not found");
    // The number is above 4294967295, the largest 32-bit id, so it is refused as malformed and not
    // looked up as unknown.
    EXPECT_EQ(env.http("GET", "sessions/99999999999", nullptr, admin).status, 400) << "ids are 32-bit";
    EXPECT_EQ(env.http("GET", "sessions/x1", nullptr, admin).status, 400);
    EXPECT_EQ(env.http("PATCH", "sessions/1", nullptr, admin).status, 405);
}

TEST_F(SessionApiTest, Subscriptions) {
    env.addUser("admin", "secret");
    const auto info = env.login("admin", "secret");
    const auto headers = test::ApiTestEnvironment::bearer(info["auth_token"]);

    const auto withoutSocket = env.http("POST", "sessions/listeners/session_created", nullptr, headers);
    // HTTP requests can be authenticated, but events need a socket to be sent to.
    EXPECT_EQ(withoutSocket.status, 428);
    EXPECT_EQ(withoutSocket.body["message"], "Socket required");

    WebSocketTestClient client(env.plainPort, "/api/v1/");
    test::ApiTestEnvironment::ask(client, "POST", "sessions/socket", {{"auth_token", info["auth_token"]}});
    const auto unknown = test::ApiTestEnvironment::ask(client, "POST", "sessions/listeners/nosuch");
    EXPECT_EQ(unknown["code"], 404);
    EXPECT_EQ(unknown["error"]["message"], "No such subscription: nosuch");
    // A hyphen does not belong in a subscription name, so the path itself is refused, unlike the
    // well-formed but unknown name above.
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "sessions/listeners/a-b")["code"], 400);
    // Nothing was subscribed here: removing a known subscription that is not active succeeds.
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "DELETE", "sessions/listeners/session_removed")["code"], 204);
    EXPECT_EQ(test::ApiTestEnvironment::ask(client, "POST", "sessions/listeners/session_created")["code"], 204);

    // A second login over HTTP makes the event; it shall reach the first session's socket.
    env.login("admin", "secret");
    const auto event = test::ApiTestEnvironment::readJson(client);
    EXPECT_EQ(event["event"], "session_created");
    EXPECT_EQ(event["data"]["session"]["user"]["username"], "admin");
    // Events are not replies, and the missing code is how a client can tell them apart.
    EXPECT_FALSE(event.contains("code"));
}

TEST_F(SessionApiTest, IdleSessionsExpireThroughTheClock) {
    env.addUser("admin", "secret");
    // A daemon that has run for a while.
    clock.advance(std::chrono::hours(24 * 100));
    // The limit is given in minutes, so this session ends after 60 seconds without use.
    const auto info = env.http("POST", "sessions/authorize",
                               {{"username", "admin"}, {"password", "secret"}, {"max_inactivity", 1}}).body;
    // 0 switches the limit off, as the check after the 61 seconds shows.
    const auto forever = env.http("POST", "sessions/authorize",
                                  {{"username", "admin"}, {"password", "secret"}, {"max_inactivity", 0}}).body;
    // Cut to whole minutes, but not to 0, which would never expire.
    const auto halfMinute = env.http("POST", "sessions/authorize",
                                     {{"username", "admin"}, {"password", "secret"}, {"max_inactivity", 0.5}}).body;

    // Limits so long that counting them in milliseconds passes the largest number.
    std::vector<SessionPtr> longLived;
    // The first value is the largest that still fits in milliseconds. One minute more would wrap
    // to 8384 ms, less than the 61 seconds below, and end the session at once. Since the clock
    // already stands at 100 days, adding even the first limit to the last activity would wrap as
    // well.
    for (const uint64_t minutes : {UINT64_MAX / 60000, UINT64_MAX / 60000 + 1, UINT64_MAX}) {
        longLived.push_back(env.users().authenticate("admin", "secret", Session::TYPE_PLAIN, minutes, "127.0.0.1"));
    }

    clock.advance(std::chrono::seconds(61));
    // Called by the test itself, so the result does not depend on when the server next looks for
    // expired sessions.
    env.users().checkExpiredSessions();
    EXPECT_FALSE(env.users().findSessionByToken(info["auth_token"]));
    // Half a minute has been raised to one, which the 61 seconds pass too. Treated as 0, the
    // session would still be there.
    EXPECT_FALSE(env.users().findSessionByToken(halfMinute["auth_token"]));
    EXPECT_TRUE(env.users().findSessionByToken(forever["auth_token"]));
    for (const auto& session : longLived) {
        EXPECT_TRUE(env.users().getSessionById(session->getId())) << session->getMaxInactivity();
    }
}

} // namespace
