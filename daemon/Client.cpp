#include "Client.h"

#include "CommandLine.h"
#include "Console.h"

#include <api/WebUserManager.h>
#include <modules/SystemActionThread.h>
#include <server/WebServerManager.h>
#include <torvane/ActivityManager.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/Exception.h>
#include <torvane/FavoriteManager.h>
#include <torvane/LogManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShutdownSteps.h>
#include <torvane/Startup.h>
#include <torvane/TimerManager.h>
#include <torvane/UpdateManager.h>
#include <torvane/Util.h>
#include <torvane/Version.h>

#include <chrono>
#include <mutex>

namespace torvaned {

using vesk::SettingsManager;
using vesk::Util;
using webserver::WebServerManager;

namespace {

// The stop's own bounded waits come one after another: the proxy downloads (10 s), the extension
// processes (5 s, all at once), then a silent socket's close (5 s) and, over TLS, its TLS close (5 s).
// A deadline below their sum gives up on a stop that is only slow.
constexpr std::chrono::seconds webServerStopDeadline{30};

const std::string noConfiguration =
    "No valid configuration found. Run the application with --configure parameter to set up initial configuration.";

void ignoreProgress(float) {}

} // namespace

Client::Client(bool asDaemon) : asDaemon(asDaemon) {}

Client::~Client() = default;

void Client::printLine(const std::string& text) noexcept {
    Console::writeLine(text);
}

void Client::reportProblem(const std::string& text) {
    printLine(text);
    failure += text + "\n";
    lastProblem = text;
}

bool Client::run(const std::function<void()>& onRunning) {
    if (!startup()) {
        if (coreStarted) {
            shutdown();
        }
        return false;
    }
    if (onRunning) {
        onRunning();
    }
    if (enterRunning() && !asDaemon) {
        printBanner();
    }
    semaphore.wait();
    shutDownCleanly = shutdown();
    return true;
}

void Client::printBanner() const {
    auto& server = *WebServerManager::getInstance();
    Console::write(".\n\n" + vesk::fullVersionString + " running, press ctrl-c to exit...\n\n" +
                   "HTTP port: " + std::to_string(server.getPlainServerConfig().port.getNumber()) +
                   ", HTTPS port: " + std::to_string(server.getTlsServerConfig().port.getNumber()) + "\n" +
                   "Config path: " + Util::getPath(Util::UserConfig) + "\n" +
                   "Web resources path: " + server.getFileServer().resourcePath() + "\n");
}

bool Client::startup() {
    WebServerManager::newInstance();
    auto& server = *WebServerManager::getInstance();
    const auto report = [this](const std::string& text) { reportProblem(text); };
    if (!server.load(report) || !server.hasUsers()) {
        WebServerManager::deleteInstance();
        reportProblem(noConfiguration);
        return false;
    }

    coreStarted = true;
    const auto printMessage = [this](const std::string& text, bool /*isQuestion*/, bool isError) {
        if (isError) {
            reportProblem(text);
        } else {
            printLine(text);
        }
        return true;
    };
    vesk::startup([](const std::string& step) { Console::write("Loading " + step + "\n"); }, printMessage, nullptr,
                  ignoreProgress, nullptr, [this](vesk::StartupLoader& loader) { loadModules(loader); });
    if (!launched) {
        return false;
    }

    // A manual away restored by the load stays: as idle, the first activity would end it.
    auto* activity = vesk::ActivityManager::getInstance();
    if (activity->getAwayMode() != vesk::AWAY_MANUAL) {
        activity->setAwayMode(vesk::AWAY_IDLE);
    }
    auto settings = SettingsManager::getInstance();
    settings->setDefault(SettingsManager::MultithreadedRefresh, 0);
    settings->setDefault(SettingsManager::LogIgnored, false);

    vesk::TimerManager::getInstance()->start();
    vesk::UpdateManager::getInstance()->startChecks();
    if (!Util::hasStartupParam("--no-autoconnect")) {
        vesk::FavoriteManager::getInstance()->autoConnect();
    }
    return true;
}

bool Client::enterRunning() {
    std::lock_guard<std::mutex> l(stopMutex);
    if (state == State::Stopping) {
        // The stop came during the start-up, before the wake-up could be posted.
        semaphore.signal();
        return false;
    }
    state = State::Running;
    return true;
}

void Client::startDebugPrinter() {
    const bool hub = Util::hasStartupParam("--cdm-hub");
    const bool client = Util::hasStartupParam("--cdm-client");
    const bool web = Util::hasStartupParam("--cdm-web");
    if (hub || client || web) {
        debugPrinter.reset();
        debugPrinter = std::make_unique<CDMDebug>(client, hub, web);
    }
}

void Client::loadModules(vesk::StartupLoader& loader) {
    const auto resources = CommandLine::absolutePath(Util::getStartupParam("--web-resources").value_or(std::string()));
    loader.stepF(vesk::ResourceManager::getString(vesk::ResourceManager::WebServer));

    // Before the API is served: a hub or list opened while the start-up goes on must be served too,
    // and printed from its first line.
    startDebugPrinter();
    attachToManagers();
    auto& server = *WebServerManager::getInstance();
    launched = server.launch([this](const std::string& text) { reportProblem(text); },
                             resources, [this] { stop(); });
    server.waitExtensionsStarted();
}

void Client::attachToManagers() {
    connectQueue = std::make_unique<vesk::DispatcherQueue>(true, vesk::Thread::NORMAL);
    vesk::DirectoryListingManager::getInstance()->addListener(this);
    vesk::ClientManager::getInstance()->addListener(this);
}

void Client::stop() {
    std::lock_guard<std::mutex> l(stopMutex);
    if (state == State::Stopping) {
        if (!asDaemon) {
            Console::writeLine("Shutdown request ignored, operation in progress");
        }
        return;
    }
    const bool running = state == State::Running;
    state = State::Stopping;
    if (!asDaemon) {
        Console::writeLine("Shutdown requested...");
    }
    if (running) {
        semaphore.signal();
    }
}

bool Client::shutdown() {
    {
        // The request that woke this thread may still be printing; the objects it uses must outlive it.
        std::lock_guard<std::mutex> l(stopMutex);
    }
    debugPrinter.reset();
    // No connect may start once the hubs are being closed.
    vesk::ClientManager::getInstance()->removeListener(this);
    vesk::DirectoryListingManager::getInstance()->removeListener(this);
    connectQueue.reset();
    vesk::ShutdownSteps steps(printLine);
    steps.run("Closing the hubs", [] { vesk::ClientManager::getInstance()->removeAllClients(); });
    steps.run("Stopping the listeners", [] { vesk::ConnectivityManager::getInstance()->stopListeners(); });
    const bool coreShutDown = vesk::shutdown(
        printLine, ignoreProgress,
        [this](const vesk::StepFunction& stepF, const vesk::ProgressFunction&) { stopModules(stepF); },
        [] { WebServerManager::deleteInstance(); });
    return coreShutDown && !steps.hasFailed();
}

void Client::on(vesk::ClientManagerListener::ClientCreated, const vesk::ClientPtr& client) noexcept {
    connectQueue->addTask([client] { connectIfRegistered(client); });
}

void Client::on(vesk::DirectoryListingManagerListener::OpenListing, const ListingPtr& listing,
                const std::string& directory, const std::string& xml) noexcept {
    if (listing->getPartial())
        listing->addPartialListLoadTask(xml, directory, false);
    else
        listing->addFullListTask(directory);
}

// A hub removed before its turn stays unconnected, as nothing would close the connection again;
// one that its creator connected already keeps that connection.
void Client::connectIfRegistered(const vesk::ClientPtr& client) noexcept {
    if (vesk::ClientManager::getInstance()->findClient(client->getClientId()) != client) {
        return;
    }
    try {
        client->connectIfDisconnected(true);
    } catch (const std::exception& e) {
        vesk::LogManager::getInstance()->postMessage(e.what(), vesk::LogMessage::SEV_ERROR, client->getHubUrl());
    }
}

void Client::stopModules(const std::function<void(const std::string&)>& stepF) {
    stepF("Stopping web server");
    webserver::SystemActionThread::closeActions();
    auto& server = *WebServerManager::getInstance();
    vesk::ShutdownSteps steps(stepF);
    steps.runBounded("Stopping the web server", [&server] { server.stopServer(); }, webServerStopDeadline);
    bool saveFailed = false;
    server.save([&saveFailed](const std::string& text) {
        printLine(text);
        saveFailed = true;
    });
    // A file whose save failed earlier in this run fails again without a word, and stays unsaved. As
    // with the core's settings, the shut-down must not pass for a clean one.
    if (saveFailed || server.getSettings().isDirty() || server.getUserManager().isDirty()) {
        throw vesk::Exception("the web server's settings could not be written");
    }
}

} // namespace torvaned
