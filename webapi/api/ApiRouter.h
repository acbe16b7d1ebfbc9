#ifndef TORVANE_WEBAPI_APIROUTER_H
#define TORVANE_WEBAPI_APIROUTER_H

#include "api/ApiRequest.h"
#include "server/HttpUtil.h"
#include "server/WebServerManagerListener.h"

#include <cstddef>
#include <string>

namespace webserver {

// Turns every API call of both transports into one dispatch with the checks they share: the API
// version, the session and its transport, then the session's module for the section. Holds no
// state; runs on the thread that received the call, and so do the route handlers.
class ApiRouter {
public:
    // Answers on the socket unless the call was deferred.
    void handleSocketRequest(const std::string& message, const WebSocketPtr& socket, bool secure);

    int handleHttpApiRequest(const std::string& url, const HttpRequest& request, json& data, json& error,
                             bool secure, const std::string& ip, const SessionPtr& session,
                             const ApiRequest::DeferHandler& defer);

    int dispatchRequest(ApiRequest& request, bool secure, const WebSocketPtr& socket, const std::string& ip);

    // Turns what a handler throws into a status and an error body. Programming errors answer 500
    // with a generic text and are logged, so that no internal text reaches the client.
    template <typename Handler>
    static int runGuarded(ApiRequest& request, Handler&& handler) {
        try {
            return handler();
        } catch (...) {
            return handlerFailed(request);
        }
    }

private:
    // The status and error body of the exception in flight; one that is no std::exception goes on.
    static int handlerFailed(ApiRequest& request);
    static int handleUnauthenticatedRequest(ApiRequest& request, bool secure, const WebSocketPtr& socket,
                                            const std::string& ip);
    static int internalError(ApiRequest& request, const std::exception& e);
    // Whether the session is still the one the user manager keeps under its id.
    static bool isRegistered(const SessionPtr& session);
    static bool transportAllowed(const Session& session, bool secure) noexcept;
    static json parsingFailed(const std::exception& e);
    // How many values a call's JSON may hold: bounded only before a login.
    static size_t bodyValueLimit(const SessionPtr& session);
};

} // namespace webserver

#endif
