#include "extensions/ExtensionManager.h"

#include "api/Session.h"
#include "api/WebUserManager.h"
#include "server/Timer.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/StringTokenizer.h>
#include <torvane/TimerManager.h>
#include <torvane/UpdateManager.h>
#include <torvane/Util.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>

namespace webserver {

using vesk::Exception;
using vesk::LogMessage;
using vesk::ResourceManager;

namespace {

const std::string& localized(ResourceManager::StringId id) {
    return ResourceManager::getString(id);
}

void sleepMillis(int millis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

} // namespace

ExtensionManager::ExtensionManager(WebServerManager& server)
    : server(server), stateUpdates(server.makeTaskStrand()),
      npmRepository([this](const std::string& name, const std::string& url,
                           const std::string& sha1) { downloadExtension(name, url, sha1, name); },
                    &ExtensionManager::log) {
    server.addListener(this);
}

ExtensionManager::~ExtensionManager() {
    server.removeListener(this);
}

void ExtensionManager::log(const std::string& text, LogMessage::Severity severity) {
    if (auto logManager = vesk::LogManager::getInstance())
        logManager->postMessage(text, severity, localized(ResourceManager::Extensions));
}

// ---- The list ----

ExtensionManager::ExtensionList ExtensionManager::getExtensions() const {
    std::shared_lock<std::shared_mutex> l(mutex);
    return extensions;
}

ExtensionManager::ExtensionList::const_iterator ExtensionManager::findExtension(const std::string& name) const {
    return std::find_if(extensions.begin(), extensions.end(), [&name](const ExtensionPtr& extension) {
        return vesk::Util::stricmp(extension->getName(), name) == 0;
    });
}

ExtensionPtr ExtensionManager::getExtension(const std::string& name) const {
    std::shared_lock<std::shared_mutex> l(mutex);
    const auto found = findExtension(name);
    return found == extensions.end() ? nullptr : *found;
}

// The name is looked up and the extension appended under one lock, so that two registrations or
// installations of one name at once leave one extension of it.
bool ExtensionManager::addExtension(const ExtensionPtr& extension) {
    {
        std::unique_lock<std::shared_mutex> l(mutex);
        if (findExtension(extension->getName()) != extensions.end())
            return false;
        extensions.push_back(extension);
    }
    extension->addListener(this);
    return true;
}

bool ExtensionManager::isListed(const ExtensionPtr& extension) const {
    std::shared_lock<std::shared_mutex> l(mutex);
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

bool ExtensionManager::removeExtension(const ExtensionPtr& extension) {
    {
        std::unique_lock<std::shared_mutex> l(mutex);
        const auto found = std::find(extensions.begin(), extensions.end(), extension);
        if (found == extensions.end())
            return false;
        extensions.erase(found);
    }
    extension->removeListener(this);
    fire(ExtensionManagerListener::ExtensionRemoved(), extension);
    return true;
}

ExtensionPtr ExtensionManager::registerRemoteExtension(const SessionPtr& session, const nlohmann::json& packageJson) {
    auto extension = std::make_shared<Extension>(session, packageJson);
    ExtensionPtr replaced;
    {
        // Replaced under one lock, as addExtension appends.
        std::unique_lock<std::shared_mutex> l(mutex);
        const auto existing = findExtension(extension->getName());
        if (existing != extensions.end()) {
            if ((*existing)->isManaged())
                throw Exception(localized(ResourceManager::WebExtensionExists));
            replaced = *existing;
            extensions.erase(existing);
        }
        extensions.push_back(extension);
    }
    if (replaced) {
        replaced->resetSession();
        replaced->removeListener(this);
        fire(ExtensionManagerListener::ExtensionRemoved(), replaced);
    }
    extension->addListener(this);
    fire(ExtensionManagerListener::ExtensionAdded(), extension);
    return extension;
}

void ExtensionManager::unregisterRemoteExtension(const ExtensionPtr& extension) {
    extension->resetSession();
    removeExtension(extension);
}

void ExtensionManager::uninstallExtension(const ExtensionPtr& extension, bool logErrors) {
    // An update of the extension would otherwise put its files back and start it after its removal.
    std::lock_guard<std::recursive_mutex> noInstallation(installationMutex);
    extension->removeListener(this);
    try {
        extension->stop();
    } catch (const Exception& e) {
        if (!logErrors)
            throw;
        log(e.getError(), LogMessage::SEV_ERROR);
    }
    // One taken out already may have been installed again since, into the same directory.
    if (!isListed(extension))
        throw Exception("Extension was not found");
    if (extension->isManaged())
        vesk::File::removeDirectoryForced(extension->getRootPath());
    if (!removeExtension(extension))
        throw Exception("Extension was not found");
    // The walk skips names it cannot read (outside UTF-8): they, and so the directory, stay.
    if (extension->isManaged() && vesk::File::isDirectory(extension->getRootPath()))
        throw Exception("Extension " + extension->getName() + " was removed, but its directory " +
                        extension->getRootPath() + " could not be deleted completely");
    log(vesk::formatText(localized(ResourceManager::WebExtensionUninstalled), extension->getName()), LogMessage::SEV_INFO);
}

// ---- Loading and starting ----

void ExtensionManager::loadExtensions() {
    const auto directories = vesk::File::findFiles(vesk::Util::getPath(vesk::Util::UserConfig) + "extensions/", "*",
                                                   vesk::File::TYPE_DIRECTORY);
    const auto engines = getEngines();
    int started = 0;
    for (const auto& directory : directories) {
        if (const auto extension = loadLocalExtension(directory); extension && startExtension(extension, engines))
            ++started;
    }
    if (started == 0)
        return;
    const auto text = vesk::formatText(localized(ResourceManager::XExtensionsLoaded), started);
    const bool debug = server.getSettings().getSettingItem(WebServerSettings::EXTENSIONS_DEBUG_MODE).getBool();
    log(debug ? vesk::formatText("%1% (debug mode)", text) : text, LogMessage::SEV_INFO);
}

ExtensionPtr ExtensionManager::loadLocalExtension(const std::string& directory) {
    const auto failed = [&directory](const std::string& reason) {
        log(vesk::formatText(localized(ResourceManager::WebExtensionLoadErrorX), directory, reason), LogMessage::SEV_ERROR);
        return ExtensionPtr();
    };
    ExtensionPtr extension;
    try {
        extension = std::make_shared<Extension>(
            directory + "package/",
            [this](const Extension* ended, uint32_t exitCode) { onExtensionFailed(ended, exitCode); });
    } catch (const Exception& e) {
        return failed(e.getError());
    }
    if (!addExtension(extension))
        return failed(localized(ResourceManager::WebExtensionExists));
    return extension;
}

ExtensionManager::EngineList ExtensionManager::getEngines() const {
    return parseEngines(server.getSettings().getSettingItem(WebServerSettings::EXTENSION_ENGINES).getValue());
}

ExtensionManager::EngineList ExtensionManager::parseEngines(const nlohmann::json& engines) {
    EngineList list;
    for (const auto& engine : engines.get<std::vector<nlohmann::json>>()) {
        list.push_back({engine.at("name").get<std::string>(), engine.at("command").get<std::string>(),
                        engine.at("arguments").get<std::vector<std::string>>()});
    }
    return list;
}

StartCommand ExtensionManager::getStartCommand(const std::vector<std::string>& extensionEngines, const EngineList& engines) {
    std::string lastError;
    for (const auto& name : extensionEngines) {
        const auto engine = std::find_if(engines.begin(), engines.end(), [&name](const auto& e) { return e.name == name; });
        if (engine == engines.end()) {
            lastError = vesk::formatText(localized(ResourceManager::WebExtensionEngineNoConfig), name);
            continue;
        }
        auto command = resolveCommand(engine->command);
        if (!command.empty())
            return {std::move(command), engine->arguments};
        lastError = vesk::formatText(localized(ResourceManager::WebExtensionEngineNotInstalled), name, engine->command);
    }
    throw Exception(lastError);
}

std::string ExtensionManager::resolveCommand(const std::string& commandList) {
    const vesk::StringTokenizer alternatives(commandList, ';');
    for (const auto& alternative : alternatives.getTokens()) {
        if (alternative.size() >= 2 && alternative[0] == '/') {
            if (vesk::File::getSize(alternative) >= 0)
                return alternative;
        } else if (alternative.size() >= 2 && alternative.compare(0, 2, "./") == 0) {
            const auto path = vesk::Util::getAppDirectory() + alternative.substr(2);
            if (vesk::File::getSize(path) >= 0)
                return path;
        } else if (!Extension::findExecutable(alternative).empty()) {
            return alternative;
        }
    }
    return std::string();
}

// Under the installation lock, as an uninstallation takes the extension out: a restart or a start
// request that found it just before would otherwise run it outside the list, where no stop reaches it.
void ExtensionManager::startExtensionThrow(const ExtensionPtr& extension, const EngineList& engines) {
    const auto command = getStartCommand(extension->getEngines(), engines);
    std::lock_guard<std::recursive_mutex> notUninstalled(installationMutex);
    if (!isListed(extension))
        throw Exception("Extension was not found");
    extension->startThrow(command.command, server, command.arguments);
}

bool ExtensionManager::startExtension(const ExtensionPtr& extension, const EngineList& engines) {
    try {
        startExtensionThrow(extension, engines);
        return true;
    } catch (const Exception& e) {
        log(vesk::formatText(localized(ResourceManager::WebExtensionStartError), extension->getName(), e.getError()),
            LogMessage::SEV_ERROR);
        return false;
    }
}

// A restart finds its extension by name, without regard to case; it is called off the same way.
void ExtensionManager::stopExtension(const ExtensionPtr& extension) {
    // A restart that took its turn already finishes first, and what it started is stopped here.
    std::lock_guard<std::mutex> noRestartUnderWay(restartRunMutex);
    const auto name = extension->getName();
    const auto callOff = [this, &name] {
        cancelRestarts([&name](const std::string& restarted) { return vesk::Util::stricmp(restarted, name) == 0; });
    };
    callOff();
    extension->stop();
    // The stop waited for an end by itself that was being handled, which may have asked for a restart.
    callOff();
}

bool ExtensionManager::waitsForReady(const Extension& extension) const {
    return extension.isRunning() && extension.isSignalReady() && !extension.isReady();
}

void ExtensionManager::waitLoaded() {
    const auto timeout = server.getSettings().getSettingItem(WebServerSettings::EXTENSIONS_INIT_TIMEOUT).getNumber();
    const auto deadline = vesk::TimerManager::getTick() + static_cast<uint64_t>(timeout) * 1000;
    for (;;) {
        if (vesk::TimerManager::getTick() >= deadline) {
            for (const auto& extension : getExtensions()) {
                if (waitsForReady(*extension))
                    log(vesk::formatText(localized(ResourceManager::WebExtensionInitTimedOut), extension->getName()),
                        LogMessage::SEV_WARNING);
            }
            return;
        }
        {
            std::shared_lock<std::shared_mutex> l(mutex);
            if (std::none_of(extensions.begin(), extensions.end(), [this](const auto& e) { return waitsForReady(*e); }))
                return;
        }
        sleepMillis(PollMillis);
    }
}

// ---- Ends, restarts and removals ----

void ExtensionManager::onExtensionFailed(const Extension* extension, uint32_t exitCode) {
    const auto name = extension->getName();
    if (exitCode == 74 || exitCode == 75 || exitCode == 124) {
        scheduleRestart(name);
        return;
    }
    if (server.getSettings().getSettingItem(WebServerSettings::EXTENSIONS_DEBUG_MODE).getBool())
        log("Extension " + name + " exited with code " + std::to_string(exitCode), LogMessage::SEV_ERROR);
    log(vesk::formatText(localized(ResourceManager::WebExtensionExited), name, extension->getErrorLogPath()),
        LogMessage::SEV_ERROR);
}

// A timer, not a task that sleeps: the server may have a single task thread, and every other task
// and timer would wait out the delay with it.
void ExtensionManager::scheduleRestart(const std::string& name) {
    std::lock_guard<std::mutex> l(restartMutex);
    const auto id = nextRestartId++;
    auto timer = server.createTimer(
        [this, id, name] {
            std::lock_guard<std::mutex> underWay(restartRunMutex);
            if (takeRestartTimer(id))
                restartExtension(name);
        },
        RestartDelayMillis);
    restartTimers.emplace(id, PendingRestart{name, timer});
    timer->start(false);
}

bool ExtensionManager::takeRestartTimer(uint64_t id) {
    TimerPtr timer;
    {
        std::lock_guard<std::mutex> l(restartMutex);
        const auto found = restartTimers.find(id);
        if (found == restartTimers.end())
            return false;
        timer = std::move(found->second.timer);
        restartTimers.erase(found);
    }
    // Released within its own tick: the tick holds the timer until it returns.
    timer->stop(true);
    return true;
}

void ExtensionManager::cancelRestarts(const std::function<bool(const std::string& name)>& matches) {
    std::vector<TimerPtr> cancelled;
    {
        std::lock_guard<std::mutex> l(restartMutex);
        for (auto i = restartTimers.begin(); i != restartTimers.end();) {
            if (matches(i->second.name)) {
                cancelled.push_back(std::move(i->second.timer));
                i = restartTimers.erase(i);
            } else {
                ++i;
            }
        }
    }
    for (const auto& timer : cancelled)
        timer->stop(true);
}

void ExtensionManager::restartExtension(const std::string& name) {
    const auto extension = getExtension(name);
    if (!extension)
        return;
    if (startExtension(extension, getEngines()))
        log(vesk::formatText(localized(ResourceManager::WebExtensionTimedOut), extension->getName()), LogMessage::SEV_INFO);
}

void ExtensionManager::on(WebServerManagerListener::SocketDisconnected, const WebSocketPtr& socket) noexcept {
    if (const auto session = socket->getSession())
        unregisterRemoteExtensionsOf(session);
}

// A session that ended can never be used again, also one without a socket or one logged out before
// its socket closed.
void ExtensionManager::on(WebUserManagerListener::SessionRemoved, const SessionPtr& session, bool) noexcept {
    unregisterRemoteExtensionsOf(session);
}

void ExtensionManager::unregisterRemoteExtensionsOf(const SessionPtr& session) {
    // The task holds the session weakly: a task that the stopping server never runs would otherwise
    // keep it for ever, and the stop waits for every session to be let go. A session that is gone
    // belongs to no extension, since a remote extension holds its own.
    server.postTask([this, weakSession = std::weak_ptr<Session>(session)] {
        const auto session = weakSession.lock();
        if (!session)
            return;
        // A client may have registered several extensions over its session; each of them goes.
        ExtensionList owned;
        {
            std::shared_lock<std::shared_mutex> l(mutex);
            std::copy_if(extensions.begin(), extensions.end(), std::back_inserter(owned),
                         [&session](const auto& e) { return !e->isManaged() && e->getSession() == session; });
        }
        for (const auto& extension : owned)
            unregisterRemoteExtension(extension);
    });
}

// ---- The web server's start and stop ----

void ExtensionManager::onServerStarted() {
    // The web users are made after the manager.
    server.getUserManager().addListener(this);
    if (auto updates = vesk::UpdateManager::getInstance())
        updates->addListener(this);
    try {
        loadExtensions();
    } catch (const std::exception& e) {
        // A malformed engine setting must not take the server's start with it.
        log(vesk::formatText(localized(ResourceManager::WebExtensionLoadErrorX), "extensions", e.what()),
            LogMessage::SEV_ERROR);
    }
    fire(ExtensionManagerListener::ExtensionsStarted());
}

void ExtensionManager::detachAtStop(Extension& extension) {
    extension.removeListener(this);
    if (!extension.isManaged()) {
        // The web users' stop waits for every session to be let go, and the sessions' extension
        // modules hold the extension; a remote extension registers again after a restart anyway.
        extension.resetSession();
        return;
    }
    try {
        extension.stop();
    } catch (const Exception& e) {
        log(vesk::formatText(localized(ResourceManager::WebExtensionStopFailed), extension.getName(), e.getError()),
            LogMessage::SEV_ERROR);
    }
}

// Each process gets its grace period at the same time: taken one after another, a few extensions
// slow to end would outlast the deadline of the whole stop and be left running.
void ExtensionManager::detachAllAtStop(const ExtensionList& list) {
    std::vector<std::thread> stopping;
    for (const auto& extension : list) {
        try {
            stopping.emplace_back([this, extension] { detachAtStop(*extension); });
        } catch (const std::system_error&) {
            detachAtStop(*extension);
        }
    }
    for (auto& thread : stopping)
        thread.join();
}

void ExtensionManager::onServerStopping() {
    stopUpdateCheck();
    {
        std::shared_lock<std::shared_mutex> l(mutex);
        detachAllAtStop(extensions);
    }
    if (auto updates = vesk::UpdateManager::getInstance())
        updates->removeListener(this);
    fire(ExtensionManagerListener::ExtensionsStopped());
}

// Waits for the running update checks, downloads and installations: each ends, by its size
// limit and its time-outs at the latest. A check may still start a download.
void ExtensionManager::onServerStopped() {
    while (npmRepository.hasPendingRequests() || hasPendingDownloads())
        sleepMillis(PollMillis);
    // The stopped task threads run a restart still waiting only after the next start, where it
    // would start an extension of that name that was meant to stay stopped.
    cancelRestarts([](const std::string&) { return true; });
    ExtensionList released;
    {
        std::unique_lock<std::shared_mutex> l(mutex);
        released.swap(extensions);
    }
    // A restart, an update or a start route may have started an extension after the stopping loop
    // had passed it; dropped running, its process would outlive its owner and run twice after the
    // next start. A client's registration that waited behind that loop holds its session likewise.
    // Nothing can start or register one any more: the server's threads and downloads have ended.
    detachAllAtStop(released);
    server.getUserManager().removeListener(this);
}

// ---- Every change of an extension, re-announced ----

// An extension fires its events with its listener lock held, while the manager's listeners join and
// leave extensions inside the manager's own events: firing here would take the two listener locks in
// the other order. The update is fired on the task pool instead, in the order of the changes.
void ExtensionManager::announceStateUpdate(const Extension* extension) {
    const auto changed = extension->weak_from_this().lock();
    if (!changed)
        return;
    server.postTask(stateUpdates,
                    [this, changed] { fire(ExtensionManagerListener::ExtensionStateUpdated(), changed.get()); });
}

void ExtensionManager::on(ExtensionListener::ExtensionStarted, const Extension* extension) noexcept {
    announceStateUpdate(extension);
}

void ExtensionManager::on(ExtensionListener::ExtensionStopped, const Extension* extension, bool) noexcept {
    announceStateUpdate(extension);
}

void ExtensionManager::on(ExtensionListener::SettingsUpdated, const Extension* extension,
                          const Extension::SettingValueMap&) noexcept {
    announceStateUpdate(extension);
}

void ExtensionManager::on(ExtensionListener::StateUpdated, const Extension* extension) noexcept {
    announceStateUpdate(extension);
}

void ExtensionManager::on(ExtensionListener::PackageUpdated, const Extension* extension) noexcept {
    announceStateUpdate(extension);
}

} // namespace webserver
