/*
 * Sends requests that route matching must refuse, over HTTP and over a web socket, and checks that
 * both transports report the same status and text. The cases run as an administrator or as a user
 * with one permission, which separates routing errors from permission errors. A second test sends
 * a path with too many parts, once without a session and once with one.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include <gtest/gtest.h>

#include <string>

using namespace webserver;
using nlohmann::json;

namespace {

// The answers of route matching, over both transports of the real server.
class RoutingErrorsTest : public ::testing::Test {
protected:
    RoutingErrorsTest() {
        env.addUser("admin", "secret");
        // This user holds settings_view alone, so routes needing admin or settings_edit answer
        // 403. The administrator serves for the cases where a permission must not be what stops
        // the request.
        env.addUser("viewer", "secret", {"settings_view"});
        adminToken = env.login("admin", "secret")["auth_token"];
        viewerToken = env.login("viewer", "secret")["auth_token"];
    }

    test::ApiTestEnvironment env;
    std::string adminToken;
    std::string viewerToken;
};

TEST_F(RoutingErrorsTest, StatusAndTextOfEachRefusal) {
    const struct {
        bool asViewer;
        std::string method;
        std::string path;
        int status;
        std::string message;
    } cases[] = {
        {false, "GET", "no_such_section", 404, "Section not found"},
        {false, "GET", "no_such_section/5", 404, "Section not found"},
        {false, "PATCH", "sessions/self", 405, "Method PATCH is not supported for this handler"},
        {false, "PUT", "settings/get", 405, "Method PUT is not supported for this handler"},
        {false, "GET", "settings/set", 405, "Method GET is not supported for this handler"},
        {false, "GET", "web_users/a.b", 400,
         "The supplied URL /api/v1/web_users/a.b doesn't match any method in this API module"},
        {false, "GET", "sessions/self/more", 400,
         "The supplied URL /api/v1/sessions/self/more doesn't match any method in this API module"},
        // A literal word matches itself alone, not a longer or shorter word.
        {false, "GET", "sessions/selfish", 400,
         "The supplied URL /api/v1/sessions/selfish doesn't match any method in this API module"},
        {false, "GET", "sessions/sel", 400,
         "The supplied URL /api/v1/sessions/sel doesn't match any method in this API module"},
        {false, "GET", "sessions/x?y=1", 400,
         "The supplied URL /api/v1/sessions/x?y=1 doesn't match any method in this API module"},
        {false, "DELETE", "settings", 400,
         "The supplied URL /api/v1/settings doesn't match any method in this API module"},
        {true, "GET", "web_users", 403, "The permission admin is required for accessing this method"},
        {true, "POST", "settings/set", 403, "The permission settings_edit is required for accessing this method"},
        {true, "GET", "sessions", 403, "The permission admin is required for accessing this method"},
        // The method is checked before the permission, and the tokens before the method.
        {true, "PATCH", "web_users", 405, "Method PATCH is not supported for this handler"},
        {true, "GET", "web_users/a.b", 400,
         "The supplied URL /api/v1/web_users/a.b doesn't match any method in this API module"},
    };

    // One socket per user serves all the cases, so a refusal must leave the connection open for
    // the next request.
    auto adminSocket = env.openSocket(adminToken);
    auto viewerSocket = env.openSocket(viewerToken);
    // The order of the checks shows in the viewer's cases: "GET web_users" fails on the permission
    // with 403, "PATCH web_users" already on the method with 405, and "GET web_users/a.b" on the
    // path with 400, though the viewer lacks the permission in all three.
    for (const auto& c : cases) {
        const auto& token = c.asViewer ? viewerToken : adminToken;
        const auto overHttp = env.http(c.method, c.path, nullptr, test::ApiTestEnvironment::bearer(token));
        EXPECT_EQ(overHttp.status, c.status) << c.method << " " << c.path;
        // The whole body is compared, so the answer may hold nothing besides the message.
        EXPECT_EQ(overHttp.body, (json{{"message", c.message}})) << c.method << " " << c.path;

        auto& socket = c.asViewer ? *viewerSocket : *adminSocket;
        const auto overSocket = test::ApiTestEnvironment::ask(socket, c.method, c.path, nullptr, 5);
        // A socket answer has no HTTP status line, so the status travels as "code" and the HTTP
        // body as "error". The 5 is the callback id sent with the request, by which a client
        // matches the answer to its call.
        EXPECT_EQ(overSocket, (json{{"callback_id", 5}, {"code", c.status}, {"error", {{"message", c.message}}}}))
            << c.method << " " << c.path;
    }
}

TEST_F(RoutingErrorsTest, APathLongerThanAnyRouteIsRefusedWithOrWithoutASession) {
    std::string path = "sessions/authorize";
    // Adds as many parts as the limit allows to a path that already has some, so the limit is
    // exceeded whether or not the section name counts.
    for (size_t i = 0; i < ApiRequest::MAX_PATH_TOKENS; ++i) {
        path += "/a";
    }
    // The number comes from the constant, so the expected text follows when the limit changes.
    const json refused = {{"message", "Parsing failed: Too many URL parameters (more than " +
                                          std::to_string(ApiRequest::MAX_PATH_TOKENS) + ")"}};

    vesk::test::WebSocketTestClient anonymous(env.plainPort, "/api/v1/");
    const json login = {{"username", "admin"}, {"password", "secret"}};
    // The login data is valid, but the path is refused first: the answer is 400 for the path,
    // neither a login nor a complaint about the missing session.
    EXPECT_EQ(test::ApiTestEnvironment::ask(anonymous, "POST", path, login, 3),
              (json{{"callback_id", 3}, {"code", 400}, {"error", refused}}));

    const auto overHttp = env.http("GET", path, nullptr, test::ApiTestEnvironment::bearer(adminToken));
    EXPECT_EQ(overHttp.status, 400);
    EXPECT_EQ(overHttp.body, refused);
}

} // namespace
