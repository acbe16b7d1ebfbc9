#include "api/WebUserManager.h"

#include "server/WebServerManager.h"

#include <websocketpp/base64/base64.hpp>

#include <stdexcept>

namespace webserver {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

WebUserManager::WebUserManager(WebServerManager& server) : server(server) {
    server.addListener(this);
}

WebUserManager::~WebUserManager() {
    server.removeListener(this);
}

SessionPtr WebUserManager::authenticateHttpRequest(const std::string& authorization, const std::string& /*ip*/) {
    static const std::string basic = "Basic ";
    static const std::string bearer = "Bearer ";

    if (startsWith(authorization, basic)) {
        const auto credentials = websocketpp::base64_decode(authorization.substr(basic.size()));
        if (auto session = findSessionByToken(credentials)) {
            return session;
        }
        if (credentials.find(':') == std::string::npos) {
            throw std::runtime_error("Invalid authorization token format");
        }
        throw std::runtime_error("Invalid username or password");
    }

    const auto token = startsWith(authorization, bearer) ? authorization.substr(bearer.size()) : authorization;
    if (auto session = findSessionByToken(token)) {
        return session;
    }
    throw std::runtime_error("Invalid authorization token (session expired?)");
}

SessionPtr WebUserManager::findSessionByToken(const std::string& /*token*/) const {
    return nullptr;
}

} // namespace webserver
