#ifndef TORVANE_WEBAPI_SESSIONAPI_H
#define TORVANE_WEBAPI_SESSIONAPI_H

#include "api/SubscribableApiModule.h"
#include "api/WebUserManagerListener.h"

#include <cstdint>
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

    // Answered deferred, from the task pool, where the password is verified.
    static int handleLogin(ApiRequest& request, bool secure, const WebSocketPtr& socket, const std::string& ip);
    static int handleSocketConnect(ApiRequest& request, bool secure, const WebSocketPtr& socket);

    static json serializeSession(const SessionPtr& session);
    static std::string getSessionTypeName(Session::SessionType type);
    static json getLoginInfo(const SessionPtr& session, const std::string& refreshToken);

    void on(WebUserManagerListener::SessionCreated, const SessionPtr& session) noexcept override;
    void on(WebUserManagerListener::SessionRemoved, const SessionPtr& session, bool timedOut) noexcept override;

private:
    struct LoginRequest {
        Session::SessionType type = Session::TYPE_PLAIN;
        uint64_t inactivityMinutes = 0;
        bool byRefreshToken = false;
        std::string userName;
        // The password or the refresh token.
        std::string secret;
    };

    static WebUserManager& userManager();
    // Field errors are thrown before anything is deferred.
    static LoginRequest readLoginRequest(const json& body, bool secure);
    static int completeLogin(const LoginRequest& login, const WebSocketPtr& socket, const std::string& ip, json& data,
                             json& error);
    enum class Attachment {
        ATTACHED,
        // Another session took the socket meanwhile, which keeps it, or the socket closed.
        SOCKET_REFUSED,
        // The session ended meanwhile; the socket is left without a session.
        SESSION_ENDED,
    };
    static Attachment attachSocket(const SessionPtr& session, const WebSocketPtr& socket);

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
