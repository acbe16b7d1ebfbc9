#ifndef TORVANE_WEBAPI_WEBUSERMANAGER_H
#define TORVANE_WEBAPI_WEBUSERMANAGER_H

#include "api/Session.h"
#include "server/WebServerManagerListener.h"

#include <string>

namespace webserver {

class WebServerManager;

// The web users and their sessions. Until users can be stored and log in there are none, so every
// credential is refused with the text a client would see for it. The server must outlive it.
class WebUserManager : public WebServerManagerListener {
public:
    explicit WebUserManager(WebServerManager& server);
    ~WebUserManager() override;
    WebUserManager(const WebUserManager&) = delete;
    WebUserManager& operator=(const WebUserManager&) = delete;

    bool hasUsers() const noexcept { return false; }

    // The session that a request's Authorization text names; throws std::runtime_error with the
    // reason when there is none.
    SessionPtr authenticateHttpRequest(const std::string& authorization, const std::string& ip);

    // Empty when no live session has the token.
    SessionPtr findSessionByToken(const std::string& token) const;

private:
    WebServerManager& server;
};

} // namespace webserver

#endif
