// API requests from hostile text, as a WebSocket message (first byte even) or as an HTTP body to one of
// a few routes (first byte odd, the next one picks the route), through request parsing, the router and
// the routes' field readers on an administrator's session. Every outcome is a status code; a failure
// carries an error body with a message.
#include "support/FuzzEnvironment.h"

#include "api/ApiRouter.h"
#include "api/Session.h"
#include "api/WebUser.h"
#include "api/WebUserManager.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace {

using nlohmann::json;
using vesk::fuzz::FuzzEnvironment;
using namespace webserver;

// Their modules need core managers that this process does not make, or they defer to a task pool
// that does not run here.
bool reachable(const ApiRequest& request) {
    static const std::set<std::string> sections{"settings", "sessions"};
    const auto& tokens = request.getPathTokens();
    return sections.count(request.getSection()) != 0 && !(!tokens.empty() && tokens.front() == "set");
}

const std::array<const char*, 7> httpRoutes{
    "/api/v1/settings/get",      "/api/v1/settings/get_defaults", "/api/v1/settings/definitions",
    "/api/v1/settings/reset",    "/api/v1/sessions/activity",     "/api/v2/settings/get",
    "/api/v1/no_such_section/x",
};

struct Server {
    Server() {
        FuzzEnvironment::get();
        WebServerManager::newInstance();
        // Logged in through the user manager: the router refuses a session that it does not keep.
        auto& users = WebServerManager::getInstance()->getUserManager();
        users.insertUser(std::make_shared<WebUser>("fuzz", "fuzz", true));
        session = users.authenticate("fuzz", "fuzz", Session::TYPE_PLAIN, 0, "127.0.0.1");
    }

    ApiRouter router;
    SessionPtr session;
};

Server& server() {
    static Server instance;
    return instance;
}

void checkOutcome(int status, const json& error) {
    FuzzEnvironment::require(status >= 200 && status <= 599, "a status code: " + std::to_string(status));
    // Every call carries the logged-in session, so a refusal as unauthorised means the input never
    // got past the router.
    FuzzEnvironment::require(status != 401, "the session taken as logged in: " +
                                                  error.dump(-1, ' ', false, json::error_handler_t::replace));
    if (status >= 400) {
        const bool described = error.is_object() && error.contains("message") && error["message"].is_string();
        // Texts from the input may be invalid UTF-8; the server replaces such bytes when it sends.
        FuzzEnvironment::require(described, "an error body with a message: " +
                                                error.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

const ApiRequest::DeferHandler refuseDeferral = []() -> ApiRequest::CompletionFunction {
    FuzzEnvironment::require(false, "no reachable route defers");
    return nullptr;
};

void socketMessage(const std::string& text) {
    int callbackId = -1;
    WebSocket::ApiRequestMessage message;
    try {
        message = WebSocket::parseApiRequest(text, callbackId);
    } catch (const std::exception&) {
        return; // answered 400 by the router
    }
    json data;
    json error;
    int status = 0;
    try {
        ApiRequest request("/api/v1/" + message.path, message.method, std::move(message.data), server().session,
                           refuseDeferral, data, error);
        if (!reachable(request)) {
            return;
        }
        status = server().router.dispatchRequest(request, false, nullptr, "127.0.0.1");
    } catch (const std::invalid_argument&) {
        return; // a URL or method the router refuses with 400
    }
    checkOutcome(status, error);
}

void httpBody(uint8_t route, const std::string& body) {
    HttpRequest request;
    request.set_method("POST");
    request.set_body(body);
    json data;
    json error;
    const auto status = server().router.handleHttpApiRequest(httpRoutes[route % httpRoutes.size()], request, data,
                                                             error, false, "127.0.0.1", server().session,
                                                             refuseDeferral);
    checkOutcome(status, error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 2 == 0) {
        socketMessage(std::string(1, static_cast<char>(data[1])) + rest);
    } else {
        httpBody(data[1], rest);
    }
    return 0;
}
