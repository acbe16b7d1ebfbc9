#ifndef TORVANE_TESTS_WEBSERVERTESTENVIRONMENT_H
#define TORVANE_TESTS_WEBSERVERTESTENVIRONMENT_H

#include "server/WebServerManager.h"

#include "support/ScopedInstances.h"
#include "support/SocketThreadsWait.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"

#include <torvane/LogManager.h>
#include <torvane/LogManagerListener.h>
#include <torvane/SettingsManager.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webserver::test {

// A web server in a fresh configuration directory, on free ports of 127.0.0.1, with a self-signed
// certificate and a resource directory of its own; records the start errors, the core log and
// the traffic and socket events it announces.
class WebServerTestEnvironment : public WebServerManagerListener, public vesk::LogManagerListener {
public:
    WebServerTestEnvironment();
    ~WebServerTestEnvironment() override;

    WebServerManager& server() { return *WebServerManager::getInstance(); }
    void setSetting(WebServerSettings::Setting setting, const nlohmann::json& value);

    // Starts on the chosen ports; false when the server did not start.
    bool start();
    void stop() { server().stopServer(); }
    // Stops the server and leaves its listener lists: a derived environment calls it first in its
    // own destructor, since server threads must not call into a half-destroyed listener.
    void detach();

    uint16_t plainPort = 0;
    uint16_t tlsPort = 0;
    vesk::test::TempDirectory resources;
    vesk::test::SelfSignedCertificate certificate;

    std::vector<std::string> startErrors() const;
    bool logged(const std::string& prefix) const;
    int countLogged(const std::string& prefix) const;
    std::vector<std::string> traffic() const;
    // The socket that connected last; empty when none did.
    WebSocketPtr lastConnectedSocket() const;
    int disconnectedSockets() const;

    void on(WebServerManagerListener::SocketData, const std::string& data, TransportType, Direction,
            const std::string&) noexcept override;
    void on(WebServerManagerListener::SocketConnected, const WebSocketPtr& socket) noexcept override;
    void on(WebServerManagerListener::SocketDisconnected, const WebSocketPtr&) noexcept override;
    void on(vesk::LogManagerListener::Message, const vesk::LogMessagePtr& message) noexcept override;

private:
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager> core;
    vesk::test::SocketThreadsWait socketThreads;

    mutable std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::string> logLines;
    std::vector<std::string> trafficLines;
    WebSocketPtr connected;
    int disconnected = 0;
};

} // namespace webserver::test

#endif
