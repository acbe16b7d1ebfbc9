#ifndef TORVANE_WEBAPI_SESSION_H
#define TORVANE_WEBAPI_SESSION_H

#include "api/WebUser.h"

#include <cstdint>
#include <memory>
#include <string>

namespace webserver {

// One authenticated client of the web API. Its type fixes the transport it may be used on.
class Session {
public:
    enum SessionType {
        TYPE_PLAIN,
        TYPE_SECURE,
        TYPE_BASIC_AUTH,
        TYPE_EXTENSION,
    };

    Session(WebUserPtr user, std::string token, SessionType type, std::string ip);

    uint32_t getId() const noexcept { return id; }
    const std::string& getToken() const noexcept { return token; }
    SessionType getSessionType() const noexcept { return type; }
    const std::string& getIp() const noexcept { return ip; }
    const WebUserPtr& getUser() const noexcept { return user; }
    uint64_t getStarted() const noexcept { return started; }

private:
    const uint64_t started;
    const uint32_t id;
    const std::string token;
    const SessionType type;
    const std::string ip;
    const WebUserPtr user;
};

using SessionPtr = std::shared_ptr<Session>;

} // namespace webserver

#endif
