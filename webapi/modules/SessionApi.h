#ifndef TORVANE_WEBAPI_SESSIONAPI_H
#define TORVANE_WEBAPI_SESSIONAPI_H

#include "api/SubscribableApiModule.h"
#include "api/WebUserManagerListener.h"

#include <string>

namespace webserver {

class WebUserManager;

// The section "sessions": logging in and attaching a socket (reached without a session through the
// router), and for a session its activity, its own session and the administration of all sessions.
// Session events come on the thread that adds or removes the session.
class SessionApi : public SubscribableApiModule, public WebUserManagerListener {
public:
    explicit SessionApi(Session* session);
    ~SessionApi() override;

    static int handleLogin(ApiRequest& request, bool secure, const WebSocketPtr& socket, const std::string& ip);
    static int handleSocketConnect(ApiRequest& request, bool secure, const WebSocketPtr& socket);

    static json serializeSession(const SessionPtr& session);
    static std::string getSessionTypeName(Session::SessionType type);
    static json getLoginInfo(const SessionPtr& session, const std::string& refreshToken);

    void on(WebUserManagerListener::SessionCreated, const SessionPtr& session) noexcept override;
    void on(WebUserManagerListener::SessionRemoved, const SessionPtr& session, bool timedOut) noexcept override;

private:
    static WebUserManager& userManager();
    static void attachSocket(const SessionPtr& session, const WebSocketPtr& socket);

    int failAuthenticatedRequest(ApiRequest& request);
    int handleActivity(ApiRequest& request);
    int handleGetCurrentSession(ApiRequest& request);
    int handleLogout(ApiRequest& request);
    int handleGetSessions(ApiRequest& request);
    int handleGetSession(ApiRequest& request);
    int handleRemoveSession(ApiRequest& request);
    int logout(ApiRequest& request, const SessionPtr& target);
    SessionPtr getSession(ApiRequest& request) const;
};

} // namespace webserver

#endif
