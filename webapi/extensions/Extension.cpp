#include "extensions/Extension.h"

#include "api/Session.h"
#include "api/WebUserManager.h"
#include "server/Timer.h"
#include "server/WebServerManager.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/ResourceManager.h>
#include <torvane/SystemUtil.h>
#include <torvane/Util.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

extern char** environ;

namespace webserver {

using nlohmann::json;
using vesk::Exception;
using vesk::File;
using vesk::ResourceManager;

std::shared_mutex Extension::settingsLock;

namespace {

// The JSON library's integer conversion, with values beyond the range of int held at its ends
// instead of being undefined.
int readInteger(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number))
            return 0;
        return static_cast<int>(std::clamp(number, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
    }
    if (value.is_number_unsigned())
        return static_cast<int>(std::min<uint64_t>(value.get<uint64_t>(), INT_MAX));
    if (value.is_number_integer())
        return static_cast<int>(std::clamp<int64_t>(value.get<int64_t>(), INT_MIN, INT_MAX));
    return value.get<int>();
}

std::string localized(ResourceManager::StringId id) {
    return ResourceManager::getString(id);
}

// A package name becomes a directory of its own below "extensions"; the path is cut at a NUL
// byte, so "x\0" would be the directory of the extension "x", and a hidden directory is never
// loaded at the start.
bool isUsableName(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string parentDirectoryName(std::string directory) {
    while (!directory.empty() && directory.back() == '/')
        directory.pop_back();
    directory = directory.substr(0, directory.rfind('/') == std::string::npos ? 0 : directory.rfind('/'));
    const auto slash = directory.rfind('/');
    return slash == std::string::npos ? directory : directory.substr(slash + 1);
}

template <typename List>
auto findSetting(List& settings, const std::string& key) {
    return std::find_if(settings.begin(), settings.end(), [&key](const auto& item) { return item.name == key; });
}

std::string systemError(int error) {
    return std::strerror(error);
}

} // namespace

// ---- Package ----

Extension::Extension(const std::string& packageDirectory, ErrorFunction errorF, bool skipPathCheck)
    : managed(true), errorF(std::move(errorF)) {
    readPackageJson(packageDirectory, skipPathCheck);
}

Extension::Extension(const SessionPtr& session, const json& packageJson) : managed(false), session(session) {
    parsePackageJson(packageJson, package);
}

Extension::~Extension() {
    if (timer)
        timer->stop(true);
}

void Extension::parsePackageJson(const json& json, Package& result) {
    const auto name = json.at("name").get<std::string>();
    const auto description = json.at("description").get<std::string>();
    const auto entry = json.at("main").get<std::string>();
    const auto version = json.at("version").get<std::string>();

    const auto& author = json.at("author");
    result.author = author.is_string() ? author.get<std::string>() : author.at("name").get<std::string>();
    result.isPrivate = json.value("private", false);

    result.name = name;
    result.description = description;
    result.entry = entry;
    result.version = version;
    result.homepage = json.value("homepage", std::string());

    result.engines.clear();
    if (const auto engines = json.find("engines"); engines != json.end()) {
        if (engines->is_object()) {
            for (const auto& item : engines->items())
                result.engines.push_back(item.key());
        } else if (engines->is_array()) {
            for (size_t i = 0; i < engines->size(); ++i)
                result.engines.push_back(std::to_string(i));
        } else if (!engines->is_null()) {
            result.engines.emplace_back();
        }
    }
    if (result.engines.empty())
        result.engines.emplace_back("node");

    if (const auto os = json.find("os"); os != json.end()) {
        const auto platforms = os->get<std::vector<std::string>>();
        if (std::find(platforms.begin(), platforms.end(), vesk::SystemUtil::getPlatform()) == platforms.end())
            throw Exception(localized(ResourceManager::WebExtensionOsUnsupported));
    }

    parseApiData(json.at("torvane"), result);
}

void Extension::parseApiData(const json& json, Package& result) {
    const auto& apiVersion = json.at("apiVersion");
    if (!apiVersion.is_number() && !apiVersion.is_boolean())
        apiVersion.get<int>(); // the library's type error
    result.apiVersion = readInteger(apiVersion);
    result.minApiFeatureLevel = json.contains("minApiFeatureLevel") ? readInteger(json.at("minApiFeatureLevel")) : 0;
    result.signalReady = json.value("signalReady", false);
}

void Extension::readPackageJson(const std::string& packageDirectory, bool skipPathCheck) {
    std::string content;
    try {
        File file(packageDirectory + "package.json", File::READ, 0);
        content = file.read();
    } catch (const vesk::FileException& e) {
        throw Exception("Could not open " + packageDirectory + "package.json (" + e.getError() + ")");
    }

    // Steps that ran before a failure keep their fields; readers only ever see whole values.
    Package updated;
    {
        std::lock_guard<std::mutex> l(packageMutex);
        updated = package;
    }
    const auto commit = [&] {
        std::lock_guard<std::mutex> l(packageMutex);
        package = updated;
    };
    try {
        parsePackageJson(json::parse(content, nullptr, true, false), updated);
    } catch (const std::exception& e) {
        commit();
        throw Exception(std::string("Could not parse package.json (") + e.what() + ")");
    }
    commit();

    const auto pathError = Exception("Extension path doesn't match with the extension name " + updated.name);
    if (!isUsableName(updated.name))
        throw pathError;
    if (!skipPathCheck && parentDirectoryName(packageDirectory) != updated.name)
        throw pathError;
}

template <typename T>
T Extension::packageField(T Package::*field) const {
    std::lock_guard<std::mutex> l(packageMutex);
    return package.*field;
}

std::string Extension::getName() const { return packageField(&Package::name); }
std::string Extension::getDescription() const { return packageField(&Package::description); }
std::string Extension::getEntry() const { return packageField(&Package::entry); }
std::string Extension::getVersion() const { return packageField(&Package::version); }
std::string Extension::getAuthor() const { return packageField(&Package::author); }
std::string Extension::getHomepage() const { return packageField(&Package::homepage); }
std::vector<std::string> Extension::getEngines() const { return packageField(&Package::engines); }
bool Extension::isPrivate() const { return packageField(&Package::isPrivate); }
bool Extension::isSignalReady() const { return packageField(&Package::signalReady); }
int Extension::getApiVersion() const { return packageField(&Package::apiVersion); }
int Extension::getMinApiFeatureLevel() const { return packageField(&Package::minApiFeatureLevel); }

void Extension::checkApiCompatibility() const {
    const auto apiVersion = getApiVersion();
    if (apiVersion != ApiVersion)
        throw Exception(vesk::formatText(localized(ResourceManager::WebExtensionApiVersionUnsupported), apiVersion, ApiVersion));
    const auto minLevel = getMinApiFeatureLevel();
    if (minLevel > ApiFeatureLevel)
        throw Exception(vesk::formatText(localized(ResourceManager::WebExtensionApiFeaturesUnsupported), minLevel, ApiFeatureLevel));
}

void Extension::reload(const std::string& packageDirectory) {
    readPackageJson(packageDirectory, false);
    fire(ExtensionListener::PackageUpdated(), this);
}

std::string Extension::getRootPath(const std::string& name) {
    return vesk::Util::getPath(vesk::Util::UserConfig) + "extensions/" + name + "/";
}

std::vector<vesk::FilesystemItem> Extension::getLogs() const {
    std::vector<vesk::FilesystemItem> logs;
    if (!managed)
        return logs;
    File::forEachFile(getRootPath() + "logs/", "*.log", [&logs](const vesk::FilesystemItem& item) {
        if (!item.isDirectory)
            logs.push_back(item);
    });
    return logs;
}

SessionPtr Extension::getSession() const {
    std::lock_guard<std::mutex> l(sessionMutex);
    return session;
}

// ---- Settings ----

bool Extension::hasSettings() const {
    std::shared_lock<std::shared_mutex> l(settingsLock);
    return !settings.empty();
}

ExtensionSettingItem::List Extension::getSettings() const {
    std::shared_lock<std::shared_mutex> l(settingsLock);
    return settings;
}

std::optional<ExtensionSettingItem> Extension::getSetting(const std::string& key) const {
    std::shared_lock<std::shared_mutex> l(settingsLock);
    const auto found = findSetting(settings, key);
    if (found == settings.end())
        return std::nullopt;
    return *found;
}

Extension::SettingValueMap Extension::getSettingValues() const {
    std::shared_lock<std::shared_mutex> l(settingsLock);
    SettingValueMap values;
    for (const auto& item : settings)
        values.emplace(item.name, item.getValue());
    return values;
}

void Extension::swapSettingDefinitions(ExtensionSettingItem::List& definitions) {
    {
        std::unique_lock<std::shared_mutex> l(settingsLock);
        settings.swap(definitions);
    }
    fire(ExtensionListener::StateUpdated(), this);
}

void Extension::setSettingValues(const SettingValueMap& values, const UserList& users) {
    {
        std::unique_lock<std::shared_mutex> l(settingsLock);
        for (const auto& [key, value] : values) {
            if (const auto found = findSetting(settings, key); found != settings.end())
                found->setValue(value);
        }
        userReferences.insert(users.begin(), users.end());
    }
    fire(ExtensionListener::SettingsUpdated(), this, values);
}

void Extension::resetSettings() {
    {
        std::unique_lock<std::shared_mutex> l(settingsLock);
        settings.clear();
        userReferences.clear();
    }
    fire(ExtensionListener::StateUpdated(), this);
}

// ---- Process ----

std::string Extension::getApiUrl(WebServerManager& webServer) const {
    return webServer.localServerAddress(webServer.getPlainServerConfig()) + "/api/v1/";
}

void Extension::startThrow(const std::string& command, WebServerManager& webServer,
                           const std::vector<std::string>& engineArguments) {
    if (!managed)
        return;
    if (!webServer.isServing())
        throw Exception(localized(ResourceManager::WebExtensionServerNotRunning));
    if (!webServer.isListeningPlain())
        throw Exception(localized(ResourceManager::WebExtensionHttpNotEnabled));

    std::lock_guard<std::recursive_mutex> l(processMutex);
    if (running)
        return;

    File::ensureDirectory(getRootPath() + "logs/");
    File::ensureDirectory(getRootPath() + "settings/");
    checkApiCompatibility();

    server = &webServer;
    {
        auto opened = webServer.getUserManager().createExtensionSession(getName());
        std::lock_guard<std::mutex> sl(sessionMutex);
        session = std::move(opened);
    }
    try {
        launchProcess(command, webServer, engineArguments);
    } catch (...) {
        // No process got the session's token: kept, it would stay an administrator's session
        // until its idle limit, or for good without one.
        resetSession();
        throw;
    }
    running = true;
    fire(ExtensionListener::ExtensionStarted(), this);

    if (timer)
        timer->stop(true);
    std::weak_ptr<Extension> weak = weak_from_this();
    timer = webServer.createTimer(
        [weak] {
            if (const auto self = weak.lock())
                self->checkProcessState();
        },
        ExitPollMillis);
    timer->start(false);
}

std::vector<std::string> Extension::buildLaunchArguments(WebServerManager& webServer,
                                                         const std::vector<std::string>& engineArguments) const {
    const auto root = getRootPath();
    auto arguments = engineArguments;
    arguments.push_back(root + "package/" + getEntry());
    const auto option = [&arguments](const std::string& key, const std::string& value) {
        arguments.push_back("--" + key + (value.empty() ? "" : "=" + value));
    };
    option("name", getName());
    option("apiUrl", getApiUrl(webServer));
    const auto current = getSession();
    option("authToken", current ? current->getToken() : std::string());
    option("logPath", root + "logs/");
    option("settingsPath", root + "settings/");
    if (webServer.getSettings().getSettingItem(WebServerSettings::EXTENSIONS_DEBUG_MODE).getBool())
        option("debug", "");
    if (isSignalReady())
        option("signalReady", "");
    option("appPid", std::to_string(::getpid()));
    return arguments;
}

std::string Extension::findExecutable(const std::string& command) {
    // A file without execute permission is passed over, as the shell's search does.
    const auto isExecutableFile = [](const std::string& candidate) {
        struct stat status {};
        return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
    };
    if (command.empty())
        return std::string();
    // A path is not searched for, but it must be there, or the next alternative never gets its turn.
    if (command.find('/') != std::string::npos)
        return isExecutableFile(command) ? command : std::string();
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const auto colon = directories.find(':', start);
        auto directory = directories.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (directory.empty())
            directory = ".";
        const auto candidate = directory + "/" + command;
        if (isExecutableFile(candidate))
            return candidate;
        if (colon == std::string::npos)
            return std::string();
        start = colon + 1;
    }
}

void Extension::rotateLogFile(const std::string& path) {
    const auto old = path + ".old";
    if (File::getSize(old) >= 0 && !File::deleteFile(old))
        throw vesk::FileException(systemError(errno));
    // Moved, not copied: a log that grew to fill the disk has no room for a copy, and the
    // extension could never start again.
    if (File::getSize(path) >= 0)
        File::renameFile(path, old);
}

int Extension::createLogFile(const std::string& path) {
    try {
        rotateLogFile(path);
    } catch (const vesk::FileException& e) {
        throw Exception("Failed to initialize the extension log " + path + ": " + e.getError());
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw Exception("Failed to initialize the extension log " + path + ": " + systemError(errno));
    return fd;
}

void Extension::launchProcess(const std::string& command, WebServerManager& webServer,
                              const std::vector<std::string>& engineArguments) {
    const int outputLog = createLogFile(getOutputLogPath());
    int errorLog = -1;
    try {
        errorLog = createLogFile(getErrorLogPath());
    } catch (...) {
        ::close(outputLog);
        throw;
    }

    // Everything the child uses is made here: after the fork it may only make async-signal-safe
    // calls, since another thread may have held any lock at that moment.
    auto executable = findExecutable(command);
    if (executable.empty())
        executable = command;
    std::vector<std::string> arguments = {command};
    const auto launchArguments = buildLaunchArguments(webServer, engineArguments);
    arguments.insert(arguments.end(), launchArguments.begin(), launchArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto failurePrefix = "Failed to start the extension " + getName() + ": ";

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(outputLog);
        ::close(errorLog);
        throw Exception("Failed to fork the process process: " + systemError(error));
    }
    if (child == 0) {
        ::dup2(outputLog, STDOUT_FILENO);
        ::dup2(errorLog, STDERR_FILENO);
        // The daemon blocks SIGTERM in every thread for its signal thread, and the mask survives
        // the exec: without this the extension would never hear its stop signal.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // An extension gets the standard descriptors only, never the daemon's sockets and files.
        ::close_range(3, ~0U, 0);
        ::execve(executable.c_str(), argv.data(), environ);
        const char* error = strerrordesc_np(errno);
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, failurePrefix.data(), failurePrefix.size());
        written = ::write(STDERR_FILENO, error, std::strlen(error));
        written = ::write(STDERR_FILENO, "\n", 1);
        ::_exit(0);
    }
    pid = child;
    ::close(outputLog);
    ::close(errorLog);
}

void Extension::checkProcessState() {
    std::lock_guard<std::recursive_mutex> l(processMutex);
    if (!running || pid == 0)
        return;
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == 0)
        return;
    uint32_t exitCode = 0;
    if (result > 0)
        exitCode = WIFSIGNALED(status) ? 1 : static_cast<uint32_t>(WEXITSTATUS(status));
    onProcessExited(exitCode);
}

void Extension::onProcessExited(uint32_t exitCode) {
    if (timer)
        timer->stop(false);
    onStopped(true);
    if (errorF)
        errorF(this, exitCode);
}

void Extension::stop() {
    if (!managed)
        throw Exception("Remote extensions can't be stopped");
    std::lock_guard<std::recursive_mutex> l(processMutex);
    if (!running)
        return;
    if (timer)
        timer->stop(false);
    try {
        terminateProcess();
        onStopped(false);
    } catch (const Exception& e) {
        throw Exception(vesk::formatText(localized(ResourceManager::WebExtensionTerminateProcessFailed), e.getError()));
    }
}

void Extension::terminateProcess() {
    const pid_t child = pid;
    if (::kill(child, SIGTERM) != 0)
        throw Exception(systemError(errno));
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TerminateGraceMillis);
    for (;;) {
        const pid_t result = ::waitpid(child, &status, WNOHANG);
        if (result == child)
            return;
        if (result < 0)
            throw Exception(systemError(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // It ignored the signal: it must not hold the web server's stop for ever.
    ::kill(child, SIGKILL);
    if (::waitpid(child, &status, 0) < 0)
        throw Exception(systemError(errno));
}

void Extension::onStopped(bool failed) {
    running = false;
    fire(ExtensionListener::ExtensionStopped(), this, failed);
    resetSession();
    pid = 0;
    resetSettings();
}

void Extension::resetSession() {
    SessionPtr previous;
    {
        std::lock_guard<std::mutex> l(sessionMutex);
        previous.swap(session);
    }
    if (previous && managed && server)
        server->getUserManager().logoutSession(previous);
}

} // namespace webserver
