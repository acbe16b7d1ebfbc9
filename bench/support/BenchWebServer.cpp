/*
 * Sets up a working web server inside a throwaway directory and takes everything down again. The
 * constructor runs in a fixed order: directory, certificate and index page first, then the core
 * managers, then the server's settings, and the start last, since the settings name files and
 * ports that must be known by then. A failed step ends the process through fail, so a constructed
 * object has a started server. The settings and users are reached through the WebServerManager
 * singleton, not through members.
 */
#include "BenchWebServer.h"

#include "api/WebUserManager.h"
#include "server/WebServerManager.h"

#include <torvane/ActivityManager.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vesk::bench {

namespace {

using boost::asio::ip::tcp;
using webserver::WebServerManager;
using webserver::WebServerSettings;

// Port 0 lets the system choose an unused port. The acceptor closes on return, which leaves the
// port for the server to bind.
uint16_t freePort() {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

} // namespace

BenchWebServer::BenchWebServer(const std::string& name, int serverThreads) {
    auto pattern = "/tmp/" + name + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real directory name afterwards.
    if (!mkdtemp(pattern.data())) {
        fail("no temporary directory");
    }
    // The trailing slash lets the other methods append bare file names, as in directory +
    // "key.pem".
    directory = pattern + "/";
    Util::initialize(directory);
    writeCertificate();
    writeIndexPage();

    SettingsManager::newInstance();
    SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
    LogManager::newInstance();
    TimerManager::newInstance();
    ActivityManager::newInstance();
    WebServerManager::newInstance();
    auto& server = *WebServerManager::getInstance();
    server.getFileServer().setResourcePath(directory);
    plainPort = freePort();
    tlsPort = freePort();
    set(WebServerSettings::PLAIN_PORT, plainPort);
    set(WebServerSettings::PLAIN_BIND_ADDRESS, "127.0.0.1");
    set(WebServerSettings::TLS_PORT, tlsPort);
    set(WebServerSettings::TLS_BIND_ADDRESS, "127.0.0.1");
    set(WebServerSettings::TLS_CERT_PATH, certificatePath());
    set(WebServerSettings::TLS_CERT_KEY_PATH, directory + "key.pem");
    set(WebServerSettings::SERVER_THREADS, serverThreads);
    if (!server.startServer(nullptr)) {
        fail("the web server did not start");
    }
}

// Stops the server before deleting its manager, then deletes the managers in the exact reverse of
// their creation, with the settings last.
BenchWebServer::~BenchWebServer() {
    WebServerManager::getInstance()->stopServer();
    WebServerManager::deleteInstance();
    ActivityManager::deleteInstance();
    TimerManager::deleteInstance();
    LogManager::deleteInstance();
    SettingsManager::deleteInstance();
    std::error_code ignored;
    // The error_code overload reports file system errors in its argument; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(directory, ignored);
}

webserver::WebUserPtr BenchWebServer::addUser(const std::string& name, const std::string& password) {
    auto user = std::make_shared<webserver::WebUser>(name, password, true);
    WebServerManager::getInstance()->getUserManager().insertUser(user);
    return user;
}

void BenchWebServer::writeCertificate() const {
    // -nodes leaves the key without a passphrase, so nothing has to prompt for one.
    const auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                         directory + "key.pem' -out '" + certificatePath() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        fail("openssl failed");
    }
}

void BenchWebServer::writeIndexPage() const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(directory + "index.html") << "<html>index</html>";
}

// Works on the singleton, so it can be called only after WebServerManager::newInstance.
void BenchWebServer::set(WebServerSettings::Setting setting, const nlohmann::json& value) {
    auto& settings = WebServerManager::getInstance()->getSettings();
    settings.setItemValue(settings.getSettingItems()[setting], value);
}

} // namespace vesk::bench
