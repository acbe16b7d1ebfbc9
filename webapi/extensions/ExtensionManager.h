#ifndef TORVANE_WEBAPI_EXTENSIONMANAGER_H
#define TORVANE_WEBAPI_EXTENSIONMANAGER_H

#include "extensions/Extension.h"
#include "extensions/ExtensionManagerListener.h"
#include "extensions/NpmRepository.h"
#include "server/WebServerManager.h"
#include "api/WebUserManagerListener.h"
#include "server/WebServerManagerListener.h"

#include <torvane/LogMessage.h>
#include <torvane/Speaker.h>
#include <torvane/UpdateManagerListener.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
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
// ask for it by their exit code, stops them with the server, drops a remote one when its client's
// socket closes or its session ends, and re-announces every extension's change to its own listeners.
//
// The reader/writer mutex guards the extension list and nothing else; it may be held shared while
// an extension's listener lock is taken or an extension is stopped, never the other way round.
// Events are fired with the mutex released. An extension's change is re-announced as
// ExtensionStateUpdated on a task thread of the server, after the extension's own delivery has
// ended. The server must outlive the manager.
//
// Installation downloads a package, checks its digest, unpacks it and installs or updates the
// extension, on the download's thread; installations run one at a time, and an uninstallation
// waits for the running one. The update manager's version documents name blocked packages, which
// are uninstalled and refused, and schedule one update check through the package registry.
class ExtensionManager : public vesk::Speaker<ExtensionManagerListener>,
                         public WebServerManagerListener,
                         public vesk::UpdateManagerListener,
                         public ExtensionListener,
                         public WebUserManagerListener {
public:
    using ExtensionList = std::vector<ExtensionPtr>;
    using EngineList = std::vector<ExtensionEngine>;

    static constexpr int RestartDelayMillis = 3000;
    static constexpr int PollMillis = 50;
    static constexpr int64_t UpdateCheckDelayMillis = 10000;
    // Downloads and unpacking end: nothing larger is taken, and a silent or endlessly slow server
    // is given up.
    static constexpr uint64_t MaxPackageBytes = 256 * 1024 * 1024;
    static constexpr uint64_t MaxUnpackedBytes = 1024 * 1024 * 1024;
    static constexpr uint64_t DownloadNoDataTimeoutMillis = 60 * 1000;
    static constexpr uint64_t DownloadTimeLimitMillis = 60 * 60 * 1000;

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

    // ---- Installation ----

    // False when a download of the URL is still pending. The digest is lower-case hexadecimal
    // SHA-1; empty skips the check. An update of the named installed extension (updateOf) replaces
    // that extension or nothing.
    bool downloadExtension(const std::string& installId, const std::string& url, const std::string& sha1,
                           const std::string& updateOf = {});
    void verifyDownload(const std::string& installId, const std::string& url, const std::string& sha1,
                        const std::string& updateOf);
    void installDownloadedExtension(const std::string& installId, const std::string& packagePath,
                                    const std::string& updateOf = {});
    void failInstallation(const std::string& installId, const std::string& error, const std::string& detail);
    void uninstallBlockedExtensions();
    void checkExtensionUpdates();
    bool isBlocked(const std::string& name) const;
    // Downloads and installations still running.
    bool hasPendingDownloads() const;

    void on(vesk::UpdateManagerListener::VersionData, vesk::SimpleXML& xml) noexcept override;

    void loadExtensions();
    // The directory ends in "/"; empty when the package could not be loaded (the reason is logged).
    ExtensionPtr loadLocalExtension(const std::string& directory);
    EngineList getEngines() const;
    static EngineList parseEngines(const nlohmann::json& engines);
    // Throws Exception naming the reason of the last engine tried.
    static StartCommand getStartCommand(const std::vector<std::string>& extensionEngines, const EngineList& engines);
    // The first usable alternative, or the empty text; names are searched along PATH, no shell.
    static std::string resolveCommand(const std::string& commandList);
    // Throws Exception, also for an extension that is no longer listed (uninstalled meanwhile).
    void startExtensionThrow(const ExtensionPtr& extension, const EngineList& engines);
    // Logs a failed start.
    bool startExtension(const ExtensionPtr& extension, const EngineList& engines);
    // A client's stop: a restart that the extension still waits for is called off too, and one under
    // way is waited for and its start stopped, so that it stays stopped. Throws Exception as
    // Extension::stop does.
    void stopExtension(const ExtensionPtr& extension);
    // Called once on the start-up thread after the server started.
    void waitLoaded();
    void onExtensionFailed(const Extension* extension, uint32_t exitCode);

    static void log(const std::string& text, vesk::LogMessage::Severity severity);

    void on(WebServerManagerListener::Started) noexcept override { onServerStarted(); }
    void on(WebServerManagerListener::Stopping) noexcept override { onServerStopping(); }
    void on(WebServerManagerListener::Stopped) noexcept override { onServerStopped(); }
    void on(WebServerManagerListener::SocketDisconnected, const WebSocketPtr& socket) noexcept override;
    void on(WebUserManagerListener::SessionRemoved, const SessionPtr& session, bool) noexcept override;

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
    // At the server's stop: the manager stops listening, a managed extension is stopped (a failure
    // is logged, not thrown) and a remote one lets go of its session.
    void detachAtStop(Extension& extension);
    void detachAllAtStop(const ExtensionList& list);
    // Appends the extension unless one of its name is listed; false then.
    bool addExtension(const ExtensionPtr& extension);
    // The very object, not one of its name.
    bool isListed(const ExtensionPtr& extension) const;
    // Called with the mutex held.
    ExtensionList::const_iterator findExtension(const std::string& name) const;
    bool waitsForReady(const Extension& extension) const;
    void scheduleRestart(const std::string& name);
    // False when the restart was called off meanwhile (the server stops, or a client stopped it).
    bool takeRestartTimer(uint64_t id);
    // Calls off the restarts of the names that match.
    void cancelRestarts(const std::function<bool(const std::string& name)>& matches);
    void restartExtension(const std::string& name);
    // Drops, on a task thread, the remote extensions registered over the session.
    void unregisterRemoteExtensionsOf(const SessionPtr& session);
    void announceStateUpdate(const Extension* extension);

    // Installation steps; each throws the failure to report.
    std::string unpackPackage(const std::string& packagePath, const std::string& unpackDirectory);
    ExtensionPtr placePackage(const std::string& packageDirectory, const std::string& updateOf, bool& updated);
    void checkStartable(const std::vector<std::string>& packageEngines) const;
    void removeInstalledPackage(const Extension& installed, const std::string& root);
    void readBlockedExtensions(vesk::SimpleXML& xml);
    void scheduleUpdateCheck();
    void stopUpdateCheck();

    // Guards the extension list and the blocked extensions.
    mutable std::shared_mutex mutex;
    ExtensionList extensions;
    PendingDownloads pendingDownloads;
    std::map<std::string, std::string> blockedExtensions;
    WebServerManager& server;
    const WebServerManager::TaskStrand stateUpdates;
    // Two installations of one package, or one and an uninstallation, never interleave on its directory;
    // nor do two downloads on their temporary files, which different URLs can share, nor a start and
    // an uninstallation. Recursive: a download's completion holds it around the installation, which
    // takes it too, and an installation starts what it installed.
    std::recursive_mutex installationMutex;
    std::mutex updateCheckMutex;
    TimerPtr updateCheckTimer;
    // Restarts waiting out their delay, by number: a timer's wait holds it only weakly.
    std::mutex restartMutex;
    struct PendingRestart {
        std::string name;
        TimerPtr timer;
    };
    std::map<uint64_t, PendingRestart> restartTimers;
    uint64_t nextRestartId = 0;
    // Held by a restart from taking its timer until its start returned, and by a client's stop, so
    // that a stop never slips in between and is undone by the start.
    std::mutex restartRunMutex;
    // Last: destroyed first, it waits for its checks, whose updates call back into the manager.
    NpmRepository npmRepository;
};

} // namespace webserver

#endif
