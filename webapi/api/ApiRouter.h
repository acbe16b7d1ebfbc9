#ifndef TORVANE_WEBAPI_APIROUTER_H
#define TORVANE_WEBAPI_APIROUTER_H

#include "api/ApiRequest.h"
#include "server/HttpUtil.h"
#include "server/WebServerManagerListener.h"

#include <string>

namespace webserver {

// Turns every API call of both transports into one dispatch with the checks they share: the API
// version, the session and its transport. Holds no state; runs on the thread that received the
// call. Until the API modules exist, every authenticated call ends at "Section not found".
class ApiRouter {
public:
    // Answers on the socket unless the call was deferred.
    void handleSocketRequest(const std::string& message, const WebSocketPtr& socket, bool secure);

    int handleHttpApiRequest(const std::string& url, const HttpRequest& request, json& data, json& error,
                             bool secure, const std::string& ip, const SessionPtr& session,
                             const ApiRequest::DeferHandler& defer);

    int dispatchRequest(ApiRequest& request, bool secure, const WebSocketPtr& socket, const std::string& ip);

private:
    static int handleUnauthenticatedRequest(ApiRequest& request);
    static bool transportAllowed(const Session& session, bool secure) noexcept;
    static json parsingFailed(const std::exception& e);
};

} // namespace webserver

#endif
