#include "BenchApiClient.h"

#include "api/WebUserManager.h"
#include "server/WebServerManager.h"

#include <chrono>
#include <stdexcept>

namespace vesk::bench {

using webserver::WebServerManager;

BenchApiClient::BenchApiClient(uint16_t port, const webserver::WebUserPtr& user) : socket(port, "/api/v1/") {
    auto& users = WebServerManager::getInstance()->getUserManager();
    // Not kept: the server waits for the last holder of a session when it stops.
    const auto token = users.authenticateRefreshToken(users.createRefreshToken(user), webserver::Session::TYPE_PLAIN,
                                                      60, "127.0.0.1")
                           ->getToken();
    require(ask("POST", "sessions/socket", {{"auth_token", token}}), 204);
}

void BenchApiClient::send(const std::string& method, const std::string& path, const json& data) {
    socket.send(json{{"method", method}, {"path", path}, {"data", data}, {"callback_id", ++callbackId}}.dump());
}

BenchApiClient::json BenchApiClient::ask(const std::string& method, const std::string& path, const json& data) {
    send(method, path, data);
    for (;;) {
        const auto text = socket.read(std::chrono::seconds(30));
        if (!text) {
            throw std::runtime_error("the socket closed while " + path + " was pending");
        }
        auto message = json::parse(*text);
        if (message.contains("code")) {
            return message;
        }
    }
}

const BenchApiClient::json& BenchApiClient::require(const json& answer, int code) {
    if (answer.value("code", 0) != code) {
        throw std::runtime_error("unexpected answer " + answer.dump());
    }
    return answer;
}

} // namespace vesk::bench
