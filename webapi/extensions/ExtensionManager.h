#ifndef TORVANE_WEBAPI_EXTENSIONMANAGER_H
#define TORVANE_WEBAPI_EXTENSIONMANAGER_H

#include "extensions/Extension.h"
#include "extensions/ExtensionManagerListener.h"
#include "server/WebServerManager.h"
#include "server/WebServerManagerListener.h"

#include <torvane/LogMessage.h>
#include <torvane/Speaker.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace webserver {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A configured script engine.
struct ExtensionEngine {
    std::string name;
    // Alternatives separated by ";", tried in order.
    std::string command;
    std::vector<std::string> arguments;
};

// The command and arguments chosen to start one extension.
struct StartCommand {
    std::string command;
    std::vector<std::string> arguments;
};

// The web server's owner of every extension: managed ones (installed packages run as child
// processes) and remote ones (API clients that registered their package). It loads and starts
// the installed extensions with the web server, waits for their ready signals, restarts those that
// ask for it by their exit code, stops them with the server and re-announces every extension's
// change to its own listeners.
//
// The reader/writer mutex guards the extension list and nothing else; it may be held shared while
// an extension's listener lock is taken or an extension is stopped, never the other way round.
// Events are fired with the mutex released. An extension's change is re-announced as
// ExtensionStateUpdated on a task thread of the server, after the extension's own delivery has
// ended. The server must outlive the manager.
class ExtensionManager : public vesk::Speaker<ExtensionManagerListener>,
                         public WebServerManagerListener,
                         public ExtensionListener {
public:
    using ExtensionList = std::vector<ExtensionPtr>;
    using EngineList = std::vector<ExtensionEngine>;

    static constexpr int RestartDelayMillis = 3000;
    static constexpr int PollMillis = 50;

    explicit ExtensionManager(WebServerManager& server);
    ~ExtensionManager() override;
    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

    ExtensionList getExtensions() const;
    // Compared without regard to case; empty when none has the name.
    ExtensionPtr getExtension(const std::string& name) const;

    // Throws Exception (and the JSON library's exceptions for a bad package description).
    ExtensionPtr registerRemoteExtension(const SessionPtr& session, const nlohmann::json& packageJson);
    void unregisterRemoteExtension(const ExtensionPtr& extension);
    bool removeExtension(const ExtensionPtr& extension);
    // Stops the extension, deletes its directory and forgets it; throws Exception. With logErrors a
    // failed stop is logged and the rest still runs.
    void uninstallExtension(const ExtensionPtr& extension, bool logErrors);

    void loadExtensions();
    // The directory ends in "/"; empty when the package could not be loaded (the reason is logged).
    ExtensionPtr loadLocalExtension(const std::string& directory);
    EngineList getEngines() const;
    static EngineList parseEngines(const nlohmann::json& engines);
    // Throws Exception naming the reason of the last engine tried.
    static StartCommand getStartCommand(const std::vector<std::string>& extensionEngines, const EngineList& engines);
    // The first usable alternative, or the empty text; names are searched along PATH, no shell.
    static std::string resolveCommand(const std::string& commandList);
    bool startExtension(const ExtensionPtr& extension, const EngineList& engines);
    // Called once on the start-up thread after the server started.
    void waitLoaded();
    void onExtensionFailed(const Extension* extension, uint32_t exitCode);

    static void log(const std::string& text, vesk::LogMessage::Severity severity);

    void on(WebServerManagerListener::Started) noexcept override { onServerStarted(); }
    void on(WebServerManagerListener::Stopping) noexcept override { onServerStopping(); }
    void on(WebServerManagerListener::Stopped) noexcept override { onServerStopped(); }
    void on(WebServerManagerListener::SocketDisconnected, const WebSocketPtr& socket) noexcept override;

    void on(ExtensionListener::ExtensionStarted, const Extension* extension) noexcept override;
    void on(ExtensionListener::ExtensionStopped, const Extension* extension, bool) noexcept override;
    void on(ExtensionListener::SettingsUpdated, const Extension* extension,
            const Extension::SettingValueMap&) noexcept override;
    void on(ExtensionListener::StateUpdated, const Extension* extension) noexcept override;
    void on(ExtensionListener::PackageUpdated, const Extension* extension) noexcept override;

private:
    void onServerStarted();
    void onServerStopping();
    void onServerStopped();
    void addExtension(const ExtensionPtr& extension);
    bool waitsForReady(const Extension& extension) const;
    void restartExtension(const std::string& name);
    void announceStateUpdate(const Extension* extension);

    mutable std::shared_mutex mutex;
    ExtensionList extensions;
    WebServerManager& server;
    const WebServerManager::TaskStrand stateUpdates;
};

} // namespace webserver

#endif
