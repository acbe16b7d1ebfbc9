#ifndef TORVANE_TESTS_APITESTENVIRONMENT_H
#define TORVANE_TESTS_APITESTENVIRONMENT_H

#include "webapi/server/WebServerTestEnvironment.h"

#include "api/ApiModule.h"
#include "api/WebUserManager.h"

#include "support/HttpTestClient.h"
#include "support/WebSocketTestClient.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webserver::test {

// A started web server with API helpers: users put straight into the store, HTTP calls with JSON
// bodies and answers, and WebSocket calls that wait for their answer.
class ApiTestEnvironment : public WebServerTestEnvironment {
public:
    using json = nlohmann::json;
    using Headers = std::map<std::string, std::string>;

    struct Answer {
        int status = 0;
        json body;
    };

    ApiTestEnvironment();
    ~ApiTestEnvironment() override { detach(); }

    WebUserManager& users() { return server().getUserManager(); }
    WebUserPtr addUser(const std::string& name, const std::string& password,
                       const std::vector<std::string>& permissions = {"admin"});

    Answer http(const std::string& method, const std::string& path, const json& body = nullptr,
                const Headers& headers = {}, bool tls = false);
    // A password login over HTTP; its answer body.
    json login(const std::string& name, const std::string& password);
    static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
    static Headers basic(const std::string& credentials);
    // Logs every session out and waits until none is held any more, so that their modules have
    // left the managers they listen to; false when one outlives the wait.
    bool endAllSessions();

    // A socket on the plain endpoint, attached to the session of the token.
    std::unique_ptr<vesk::test::WebSocketTestClient> openSocket(const std::string& token);
    // One request on the socket; its answer (events that arrive first are skipped).
    static json ask(vesk::test::WebSocketTestClient& client, const std::string& method, const std::string& path,
                    const json& data = nullptr, int callbackId = 1);
    static json readJson(vesk::test::WebSocketTestClient& client);

    // One request routed straight to a module built by the test, with the router's error mapping;
    // the path follows the section.
    static Answer route(ApiModule& module, const SessionPtr& session, const std::string& method,
                        const std::string& path, const json& body = nullptr);
    // The session's module of the section, first asked for on another thread while the test runs
    // `meanwhile`: for entries removed while a module takes its listing at its start.
    static ApiModule* moduleStartedDuring(const SessionPtr& session, const std::string& section,
                                          const std::function<void()>& meanwhile);
};

} // namespace webserver::test

#endif
