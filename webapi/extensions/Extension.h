#ifndef TORVANE_WEBAPI_EXTENSION_H
#define TORVANE_WEBAPI_EXTENSION_H

#include "extensions/ExtensionListener.h"
#include "settings/ExtensionSettingItem.h"

#include <torvane/FilesystemItem.h>
#include <torvane/Speaker.h>
#include <torvane/User.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace webserver {

class Session;
using SessionPtr = std::shared_ptr<Session>;
class Timer;
using TimerPtr = std::shared_ptr<Timer>;
class WebServerManager;

// One extension: an npm-layout package that the daemon runs as a child process (managed), or an
// API client that posted its package description (unmanaged, remote).
//
// Locks: the package fields sit behind the package mutex, so a reload never shows a reader a
// half-replaced field; getters hand out copies. The setting definitions and user references of
// every extension share one reader/writer lock. The process mutex serialises a stop with the exit
// check, since both collect the child. Events are fired with no lock held.
class Extension : public vesk::Speaker<ExtensionListener>, public std::enable_shared_from_this<Extension> {
public:
    using ErrorFunction = std::function<void(const Extension*, uint32_t exitCode)>;
    using SettingValueMap = std::map<std::string, nlohmann::json>;
    using UserList = std::vector<vesk::UserPtr>;

    static constexpr int ApiVersion = 1;
    static constexpr int ApiFeatureLevel = 8;
    static constexpr int64_t ExitPollMillis = 2500;
    // How long a stop waits after SIGTERM before it kills.
    static constexpr int TerminateGraceMillis = 5000;

    // A managed extension from its unpacked package directory (ending in "/"); throws Exception.
    Extension(const std::string& packageDirectory, ErrorFunction errorF, bool skipPathCheck = false);
    // An unmanaged extension; the JSON library's exceptions and Exception pass out unchanged.
    Extension(const SessionPtr& session, const nlohmann::json& packageJson);
    ~Extension() override;
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;

    // ---- Package ----

    void checkApiCompatibility() const;
    // Re-reads the installed package; throws Exception.
    void reload() { reload(getRootPath() + "package/"); }
    // From a package directory (ending in "/") whose parent is named after the package.
    void reload(const std::string& packageDirectory);
    static std::string getRootPath(const std::string& name);
    std::string getRootPath() const { return getRootPath(getName()); }
    std::vector<vesk::FilesystemItem> getLogs() const;

    std::string getName() const;
    std::string getDescription() const;
    std::string getEntry() const;
    std::string getVersion() const;
    std::string getAuthor() const;
    std::string getHomepage() const;
    std::vector<std::string> getEngines() const;
    bool isPrivate() const;
    bool isSignalReady() const;
    int getApiVersion() const;
    int getMinApiFeatureLevel() const;

    bool isManaged() const noexcept { return managed; }
    bool isReady() const noexcept { return ready; }
    void setReady() noexcept { ready = true; }
    bool isRunning() const noexcept { return running; }
    SessionPtr getSession() const;
    pid_t getPid() const noexcept { return pid; }

    // ---- Settings ----

    bool hasSettings() const;
    ExtensionSettingItem::List getSettings() const;
    // A copy, so a clear by the process's end cannot free it under the caller.
    std::optional<ExtensionSettingItem> getSetting(const std::string& key) const;
    SettingValueMap getSettingValues() const;
    // The given list receives the previous definitions.
    void swapSettingDefinitions(ExtensionSettingItem::List& definitions);
    void setSettingValues(const SettingValueMap& values, const UserList& users);
    void resetSettings();

    // ---- Process ----

    // Throws Exception; nothing happens for an unmanaged or running extension.
    void startThrow(const std::string& command, WebServerManager& server, const std::vector<std::string>& engineArguments);
    // Throws Exception; a stopped managed extension is left as it is.
    void stop();
    void resetSession();

    std::string getApiUrl(WebServerManager& server) const;
    std::string getOutputLogPath() const { return getRootPath() + "logs/output.log"; }
    std::string getErrorLogPath() const { return getRootPath() + "logs/error.log"; }

    // The command line after the command; the token is a secret and is never logged.
    std::vector<std::string> buildLaunchArguments(WebServerManager& server, const std::vector<std::string>& engineArguments) const;
    // The executable a command names: itself when it holds "/" and is an executable file, else the
    // first executable file of that name along PATH; the empty text when nothing matches.
    static std::string findExecutable(const std::string& command);

private:
    struct Package {
        std::string name;
        std::string description;
        std::string entry;
        std::string version;
        std::string author;
        std::string homepage;
        std::vector<std::string> engines;
        bool isPrivate = false;
        bool signalReady = false;
        int apiVersion = 0;
        int minApiFeatureLevel = 0;
    };

    static void parsePackageJson(const nlohmann::json& json, Package& package);
    static void parseApiData(const nlohmann::json& json, Package& package);
    void readPackageJson(const std::string& packageDirectory, bool skipPathCheck);
    template <typename T>
    T packageField(T Package::*field) const;

    void launchProcess(const std::string& command, WebServerManager& server, const std::vector<std::string>& engineArguments);
    static int createLogFile(const std::string& path);
    static void rotateLogFile(const std::string& path);
    void checkProcessState();
    void onProcessExited(uint32_t exitCode);
    void terminateProcess();
    void onStopped(bool failed);

    mutable std::mutex packageMutex;
    Package package;

    struct UserHash {
        size_t operator()(const vesk::UserPtr& user) const noexcept { return std::hash<vesk::User*>()(user.get()); }
    };

    ExtensionSettingItem::List settings;
    std::unordered_set<vesk::UserPtr, UserHash> userReferences;
    static std::shared_mutex settingsLock;

    const bool managed;
    std::atomic<bool> ready{false};
    std::atomic<bool> running{false};
    const ErrorFunction errorF;

    mutable std::mutex sessionMutex;
    SessionPtr session;
    TimerPtr timer;
    // Recursive: a listener of the stop event may ask for a stop or a start again.
    std::recursive_mutex processMutex;
    std::atomic<pid_t> pid{0};
    WebServerManager* server = nullptr;
};

using ExtensionPtr = std::shared_ptr<Extension>;

} // namespace webserver

#endif
