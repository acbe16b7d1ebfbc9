/*
 * Runs a real web server for the tests and records what it reports. The constructor creates the
 * server instance and fills in its settings, but nothing listens until start(). From then on the
 * listener callbacks append to buffers that the query methods read, both under one mutex. The
 * buffers are never cleared, so counts and lines add up over several starts of the same
 * environment.
 */
#include "WebServerTestEnvironment.h"

#include "support/LoopbackPort.h"

#include <algorithm>

namespace webserver::test {

WebServerTestEnvironment::WebServerTestEnvironment() {
    resources.write("index.html", "<html>index</html>");
    // Registered before the server instance exists, so that log lines written during its creation
    // are recorded too.
    vesk::LogManager::getInstance()->addListener(this);
    WebServerManager::newInstance();
    server().addTrafficListener(this);
    server().getFileServer().setResourcePath(resources.path());

    plainPort = vesk::test::LoopbackPort::pickFree();
    tlsPort = vesk::test::LoopbackPort::pickFree();
    setSetting(WebServerSettings::PLAIN_PORT, plainPort);
    setSetting(WebServerSettings::PLAIN_BIND_ADDRESS, "127.0.0.1");
    setSetting(WebServerSettings::TLS_PORT, tlsPort);
    setSetting(WebServerSettings::TLS_BIND_ADDRESS, "127.0.0.1");
    setSetting(WebServerSettings::TLS_CERT_PATH, certificate.certificatePath());
    setSetting(WebServerSettings::TLS_CERT_KEY_PATH, certificate.keyPath());
}

WebServerTestEnvironment::~WebServerTestEnvironment() {
    // Repeats the steps when a derived destructor has already called detach(). It must precede
    // deleteInstance(), because server() dereferences the instance.
    detach();
    WebServerManager::deleteInstance();
}

void WebServerTestEnvironment::detach() {
    // Stopping while still registered lets the disconnects and log lines of the shutdown reach the
    // buffers.
    server().stopServer();
    server().removeTrafficListener(this);
    vesk::LogManager::getInstance()->removeListener(this);
}

void WebServerTestEnvironment::setSetting(WebServerSettings::Setting setting, const nlohmann::json& value) {
    auto& settings = server().getSettings();
    settings.setItemValue(settings.getSettingItems()[setting], value);
}

bool WebServerTestEnvironment::start() {
    return server().startServer([this](const std::string& message) {
        std::lock_guard<std::mutex> l(mutex);
        errors.push_back(message);
    });
}

std::vector<std::string> WebServerTestEnvironment::startErrors() const {
    std::lock_guard<std::mutex> l(mutex);
    return errors;
}

bool WebServerTestEnvironment::logged(const std::string& prefix) const {
    // Takes no lock here: countLogged() locks the mutex, which is not recursive.
    return countLogged(prefix) > 0;
}

int WebServerTestEnvironment::countLogged(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mutex);
    return static_cast<int>(std::count_if(logLines.begin(), logLines.end(), [&prefix](const std::string& line) {
        // A line shorter than the prefix doesn't match, and an empty prefix matches every line.
        // With "fatal: ", the line "fatal: x" counts but "error: fatal: x" does not.
        return line.compare(0, prefix.size(), prefix) == 0;
    }));
}

std::vector<std::string> WebServerTestEnvironment::traffic() const {
    std::lock_guard<std::mutex> l(mutex);
    return trafficLines;
}

WebSocketPtr WebServerTestEnvironment::lastConnectedSocket() const {
    std::lock_guard<std::mutex> l(mutex);
    return connected;
}

int WebServerTestEnvironment::disconnectedSockets() const {
    std::lock_guard<std::mutex> l(mutex);
    return disconnected;
}

void WebServerTestEnvironment::on(WebServerManagerListener::SocketData, const std::string& data, TransportType,
                                  Direction, const std::string&) noexcept {
    std::lock_guard<std::mutex> l(mutex);
    trafficLines.push_back(data);
}

void WebServerTestEnvironment::on(WebServerManagerListener::SocketConnected, const WebSocketPtr& socket) noexcept {
    std::lock_guard<std::mutex> l(mutex);
    // Stays set after the socket disconnects, so a test awaiting a further client compares with
    // the previous socket instead of null.
    connected = socket;
}

void WebServerTestEnvironment::on(WebServerManagerListener::SocketDisconnected, const WebSocketPtr&) noexcept {
    std::lock_guard<std::mutex> l(mutex);
    ++disconnected;
}

void WebServerTestEnvironment::on(vesk::LogManagerListener::Message, const vesk::LogMessagePtr& message) noexcept {
    std::lock_guard<std::mutex> l(mutex);
    logLines.push_back(message->getText());
}

} // namespace webserver::test
