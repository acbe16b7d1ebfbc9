/*
 * Starts a web server for API tests and offers three ways to reach it: HTTP calls, WebSocket
 * calls, and requests routed straight to a module without the network. A usual path is addUser,
 * then login for a token, then openSocket, which attaches a new socket with that token. Failed
 * set-up steps are recorded as test expectations and do not stop the test.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "api/ApiRouter.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <websocketpp/base64/base64.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace webserver::test {

ApiTestEnvironment::ApiTestEnvironment() {
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor, so
    // a failed start is recorded and the test goes on.
    EXPECT_TRUE(start());
}

WebUserPtr ApiTestEnvironment::addUser(const std::string& name, const std::string& password,
                                       const std::vector<std::string>& permissions) {
    auto user = std::make_shared<WebUser>(name, password);
    user->setPermissions(permissions);
    EXPECT_TRUE(users().insertUser(user));
    return user;
}

ApiTestEnvironment::Answer ApiTestEnvironment::http(const std::string& method, const std::string& path,
                                                    const json& body, const Headers& headers, bool tls) {
    // The path "sessions/authorize" becomes "/api/v1/sessions/authorize". A null body is sent as
    // an empty one, not as the text "null".
    const auto answer = vesk::test::HttpTestClient::request(tls ? tlsPort : plainPort, method, "/api/v1/" + path,
                                                            headers, body.is_null() ? std::string() : body.dump(), tls);
    // With exceptions switched off, a body that is not JSON gives a discarded value, so the caller
    // can still check the status. An empty body gives null.
    return {answer.status, answer.body.empty() ? json() : json::parse(answer.body, nullptr, false)};
}

bool ApiTestEnvironment::endAllSessions() {
    // Weak pointers watch the sessions without keeping them alive. A caller that still holds one
    // of the sessions makes the wait end with false.
    std::vector<std::weak_ptr<Session>> ended;
    for (const auto& session : users().listSessions()) {
        ended.push_back(session);
        users().logoutSession(session);
    }
    return vesk::test::eventually([&ended] {
        return std::all_of(ended.begin(), ended.end(), [](const auto& session) { return session.expired(); });
    });
}

json ApiTestEnvironment::login(const std::string& name, const std::string& password) {
    const auto answer = http("POST", "sessions/authorize", {{"username", name}, {"password", password}});
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body;
}

ApiTestEnvironment::Headers ApiTestEnvironment::basic(const std::string& credentials) {
    return {{"Authorization", "Basic " + websocketpp::base64_encode(credentials)}};
}

std::unique_ptr<vesk::test::WebSocketTestClient> ApiTestEnvironment::openSocket(const std::string& token) {
    auto client = std::make_unique<vesk::test::WebSocketTestClient>(plainPort, "/api/v1/");
    EXPECT_EQ(ask(*client, "POST", "sessions/socket", {{"auth_token", token}})["code"], 204);
    return client;
}

json ApiTestEnvironment::readJson(vesk::test::WebSocketTestClient& client) {
    const auto text = client.read();
    // Null stands for "nothing was read" and ends the loops that wait for an answer. Unlike in
    // http, text that is not JSON makes parse throw.
    return text ? json::parse(*text) : json();
}

json ApiTestEnvironment::ask(vesk::test::WebSocketTestClient& client, const std::string& method,
                             const std::string& path, const json& data, int callbackId) {
    json message = {{"method", method}, {"path", path}, {"callback_id", callbackId}};
    if (!data.is_null()) {
        message["data"] = data;
    }
    client.send(message.dump());
    for (;;) {
        auto answer = readJson(client);
        if (answer.is_null() || answer.contains("code")) {
            return answer;
        }
    }
}

ApiTestEnvironment::Answer ApiTestEnvironment::route(ApiModule& module, const SessionPtr& session,
                                                     const std::string& method, const std::string& path,
                                                     const json& body) {
    Answer answer;
    json data;
    json error;
    // The path "5/name" becomes "/api/v1/module/5/name". The module's section name plays no part
    // here, since the module is given directly.
    ApiRequest request("/api/v1/module/" + path, method, body, session, nullptr, data, error);
    answer.status = ApiRouter::runGuarded(request, [&] { return module.routeRequest(request); });
    // An error takes the place of the data, so callers find either one in the same field.
    answer.body = error.is_null() ? data : error;
    return answer;
}

ApiModule* ApiTestEnvironment::moduleStartedDuring(const SessionPtr& session, const std::string& section,
                                                   const std::function<void()>& meanwhile) {
    std::atomic<bool> started{false};
    ApiModule* module = nullptr;
    std::thread starter([&] {
        // Raised just before getModule, so that meanwhile runs at about the time the module
        // starts; which of the two gets ahead is up to the scheduler.
        started = true;
        module = session->getModule(section);
    });
    while (!started) {
        std::this_thread::yield();
    }
    meanwhile();
    // The other thread writes module through a reference, so it may be read only after the join.
    starter.join();
    return module;
}

} // namespace webserver::test
