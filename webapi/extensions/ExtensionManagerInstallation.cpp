// The extension manager's packages on disk: download, verification, unpacking, installation and
// updates, blocked packages and the registry's update check.
#include "extensions/ExtensionManager.h"

#include "extensions/TarFile.h"
#include "server/Timer.h"
#include "server/WebServerManager.h"

#include <torvane/CryptoManager.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/HttpDownload.h>
#include <torvane/ResourceManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/UpdateManager.h>
#include <torvane/Util.h>
#include <torvane/ZUtils.h>

#include <boost/algorithm/hex.hpp>

#include <iterator>
#include <stdexcept>

namespace webserver {

using vesk::Exception;
using vesk::File;
using vesk::LogMessage;
using vesk::ResourceManager;
using vesk::Util;

namespace {

const std::string& localized(ResourceManager::StringId id) {
    return ResourceManager::getString(id);
}

// A failed installation step: the error and its optional detail.
struct InstallationFailure {
    std::string error;
    std::string detail;
};

InstallationFailure packageRemovalFailure(const std::string& package, const vesk::FileException& e) {
    return { "Failed to remove the old extension package directory " + package, e.getError() };
}

// What a package that failed to load left in the directory belongs to no installed extension.
void removeLeftPackage(const std::string& package) {
    try {
        File::removeDirectoryForced(package);
    } catch (const vesk::FileException& e) {
        throw packageRemovalFailure(package, e);
    }
}

bool isNewerVersion(const std::string& version, const std::string& than) {
    try {
        return NpmRepository::parseVersion(than) < NpmRepository::parseVersion(version);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::string sha1Hex(const std::string& data) {
    const auto digest = vesk::CryptoManager::sha1Digest(data);
    if (!digest)
        return {};
    std::string text;
    boost::algorithm::hex_lower(digest->begin(), digest->end(), std::back_inserter(text));
    return text;
}

// The names made from it (the package file with ".tmp_DECOMPRESSED", the unpack directory with
// "extension_" before it) must stay within the system's limit of 255 bytes a name.
constexpr size_t MaxPackageFileNameLength = 200;

// A longer URL, such as a signed download link, is named by its digest instead.
std::string packageFilePath(const std::string& url) {
    auto name = Util::cleanPath(url, true);
    if (name.size() > MaxPackageFileNameLength)
        name = sha1Hex(url);
    return Util::getPath(Util::Temporary) + name + ".tmp";
}

// Nothing of it may be there, or it cannot be removed; neither changes an installation's outcome.
void removeDirectoryQuietly(const std::string& directory) noexcept {
    try {
        File::removeDirectoryForced(directory);
    } catch (const Exception&) {
    }
}

// Removes what an installation left in the temporary directory, whatever its outcome.
class InstallationLeftovers {
public:
    InstallationLeftovers(std::string tarPath, std::string unpackDirectory)
        : tarPath(std::move(tarPath)), unpackDirectory(std::move(unpackDirectory)) {}
    ~InstallationLeftovers() {
        removeDirectoryQuietly(unpackDirectory);
        File::deleteFile(tarPath);
    }
    InstallationLeftovers(const InstallationLeftovers&) = delete;
    InstallationLeftovers& operator=(const InstallationLeftovers&) = delete;

private:
    const std::string tarPath;
    const std::string unpackDirectory;
};

// Beside the installed package, below the extension's directory.
constexpr const char* StagedPackage = "package.new";

InstallationFailure moveFailure(const vesk::FileException& e) {
    return { "Failed to move extension files to the final destination directory", e.getError() };
}

// The removal of the old package passes over names it cannot read (outside UTF-8): then its
// directory is still there, and the new files are moved in beside them.
void placeStagedPackage(const std::string& staged, const std::string& package) {
    try {
        File::renameFile(staged, package.substr(0, package.size() - 1));
    } catch (const vesk::FileException&) {
        try {
            File::moveDirectory(staged, package, "*", true);
        } catch (const vesk::FileException& e) {
            throw moveFailure(e);
        }
    }
}

void stagePackage(const std::string& packageDirectory, const std::string& staged) {
    // What a crash left there belongs to no installation.
    removeDirectoryQuietly(staged);
    try {
        // Every file of the package counts, dot files too.
        File::moveDirectory(packageDirectory, staged, "*", true);
    } catch (const vesk::FileException& e) {
        throw moveFailure(e);
    }
}

} // namespace

// ---- Downloads ----

bool ExtensionManager::downloadExtension(const std::string& installId, const std::string& url,
                                         const std::string& sha1, const std::string& updateOf) {
    fire(ExtensionManagerListener::InstallationStarted(), installId);

    vesk::HttpRequestOptions options;
    options.maxBodyBytes = MaxPackageBytes;
    options.noDataTimeoutMillis = DownloadNoDataTimeoutMillis;
    options.timeLimitMillis = DownloadTimeLimitMillis;

    // A second download of the URL is refused before anything starts.
    return pendingDownloads.start(url, [&] {
        return std::make_shared<vesk::HttpDownload>(
            url, [this, installId, url, sha1, updateOf] { verifyDownload(installId, url, sha1, updateOf); },
            options);
    });
}

void ExtensionManager::verifyDownload(const std::string& installId, const std::string& url, const std::string& sha1,
                                      const std::string& updateOf) {
    const std::string packagePath = packageFilePath(url);
    std::unique_lock<std::recursive_mutex> ownsTheFiles(installationMutex);
    if (const auto download = pendingDownloads.find(url)) {
        if (download->body.empty()) {
            failInstallation(installId, localized(ResourceManager::WebExtensionDownloadFailed), download->resultText);
        } else if (!sha1.empty() && sha1Hex(download->body) != sha1) {
            failInstallation(installId, localized(ResourceManager::WebExtensionDownloadFailed),
                             localized(ResourceManager::WebExtensionChecksumMismatch));
        } else {
            try {
                File(packagePath, File::WRITE, File::CREATE | File::TRUNCATE)
                    .write(download->body.data(), download->body.size());
                installDownloadedExtension(installId, packagePath, updateOf);
            } catch (const vesk::FileException& e) {
                failInstallation(installId, localized(ResourceManager::WebExtensionPackageSaveFailed), e.getError());
            }
        }
    }

    File::deleteFile(packagePath);
    ownsTheFiles.unlock();
    pendingDownloads.remove(url);
}

bool ExtensionManager::hasPendingDownloads() const {
    return !pendingDownloads.empty();
}

// ---- Installation ----

void ExtensionManager::installDownloadedExtension(const std::string& installId, const std::string& packagePath,
                                                  const std::string& updateOf) {
    std::lock_guard<std::recursive_mutex> oneAtATime(installationMutex);
    const std::string tarPath = packagePath + "_DECOMPRESSED";
    const std::string unpackDirectory =
        Util::getPath(Util::Temporary) + "extension_" + Util::getFileName(packagePath) + "/";
    const InstallationLeftovers leftovers(tarPath, unpackDirectory);

    try {
        const std::string packageDirectory = unpackPackage(packagePath, unpackDirectory);
        bool updated = false;
        const auto extension = placePackage(packageDirectory, updateOf, updated);
        if (!extension)
            return;
        startExtension(extension, getEngines());
        fire(ExtensionManagerListener::InstallationSucceeded(), installId, extension, updated);
    } catch (const InstallationFailure& failure) {
        failInstallation(installId, failure.error, failure.detail);
    }
}

// Gives the package's one top directory.
std::string ExtensionManager::unpackPackage(const std::string& packagePath, const std::string& unpackDirectory) {
    const std::string tarPath = packagePath + "_DECOMPRESSED";
    // An installation from the URL that a crash cut short may have left its files there.
    removeDirectoryQuietly(unpackDirectory);
    try {
        vesk::GZ::decompress(packagePath, tarPath, MaxUnpackedBytes);
        TarFile(tarPath).extract(unpackDirectory);
    } catch (const Exception& e) {
        throw InstallationFailure{ localized(ResourceManager::WebExtensionPackageExtractFailed), e.getError() };
    }

    const auto directories = File::findFiles(unpackDirectory, "*", File::TYPE_DIRECTORY);
    if (directories.size() != 1)
        throw InstallationFailure{ localized(ResourceManager::WebExtensionPackageMalformedContent),
                                   "There should be a single directory directly inside the extension package" };
    return directories.front();
}

// Installs the package as a new extension or over the installed one of its name; empty when the
// new extension could not be loaded (the reason is logged).
ExtensionPtr ExtensionManager::placePackage(const std::string& packageDirectory, const std::string& updateOf,
                                           bool& updated) {
    std::string name;
    std::string version;
    std::vector<std::string> engines;
    try {
        const Extension package(packageDirectory, nullptr, true);
        package.checkApiCompatibility();
        name = package.getName();
        version = package.getVersion();
        engines = package.getEngines();
    } catch (const std::exception& e) {
        throw InstallationFailure{ localized(ResourceManager::WebExtensionLoadError), e.what() };
    }

    {
        std::shared_lock<std::shared_mutex> l(mutex);
        if (const auto blocked = blockedExtensions.find(name); blocked != blockedExtensions.end())
            throw InstallationFailure{ localized(ResourceManager::WebExtensionInstallBlocked), blocked->second };
    }

    const auto installed = getExtension(name);
    // Found for one installed extension, an update must not install one uninstalled while it was
    // fetched, nor replace another extension that its package names, nor a newer version installed
    // meanwhile.
    if (!updateOf.empty() &&
        (!installed || vesk::Util::stricmp(name, updateOf) != 0 || !isNewerVersion(version, installed->getVersion())))
        throw InstallationFailure{ localized(ResourceManager::WebExtensionLoadError),
                                   "The package is not an update of the installed extension " + updateOf };
    const std::string root = Extension::getRootPath(name);
    const std::string installedPackage = root + "package/";
    if (installed) {
        if (!installed->isManaged())
            throw InstallationFailure{ localized(ResourceManager::WebExtensionExists),
                                       "Unmanaged extensions can't be upgraded" };
        checkStartable(engines);
    }

    // The files are moved in beside the installed ones while that version still runs, and take their
    // place by a rename: a move cut short (a full disk, when the temporary directory lies on another
    // file system) leaves that version whole, and nothing that the next start would load.
    const std::string currentRoot = installed ? installed->getRootPath() : root;
    try {
        stagePackage(packageDirectory, currentRoot + StagedPackage);
        if (installed) {
            try {
                installed->stop();
            } catch (const Exception& e) {
                throw InstallationFailure{ e.getError(), {} };
            }
            removeInstalledPackage(*installed, root);
        } else {
            removeLeftPackage(installedPackage);
        }
        placeStagedPackage(root + StagedPackage, installedPackage);
    } catch (const InstallationFailure&) {
        // Wherever a rename of the extension's directory (to the name's new letter case) left them.
        removeDirectoryQuietly(currentRoot + StagedPackage);
        removeDirectoryQuietly(root + StagedPackage);
        if (!installed)
            File::removeDirectory(root);
        throw;
    }

    if (installed) {
        try {
            installed->reload(installedPackage);
        } catch (const Exception& e) {
            throw InstallationFailure{ "Failed to reload the updated extension package", e.getError() };
        }
        log(vesk::formatText(localized(ResourceManager::WebExtensionUpdated), installed->getName()), LogMessage::SEV_INFO);
        updated = true;
        return installed;
    }

    const auto added = loadLocalExtension(root);
    if (added) {
        fire(ExtensionManagerListener::ExtensionAdded(), added);
        log(vesk::formatText(localized(ResourceManager::WebExtensionInstalled), added->getName()), LogMessage::SEV_INFO);
    }
    return added;
}

// An update that no engine can run must not take the place of the working version.
void ExtensionManager::checkStartable(const std::vector<std::string>& packageEngines) const {
    try {
        getStartCommand(packageEngines, getEngines());
    } catch (const std::exception& e) {
        throw InstallationFailure{ localized(ResourceManager::WebExtensionLoadError), e.what() };
    }
}

// The old package goes; an update whose name differs in case takes the extension's directory, logs
// and settings along to the new name, so that the directory keeps matching the name.
void ExtensionManager::removeInstalledPackage(const Extension& installed, const std::string& root) {
    const std::string oldPackage = installed.getRootPath() + "package/";
    try {
        File::removeDirectoryForced(oldPackage);
        if (installed.getRootPath() != root)
            File::renameFile(installed.getRootPath(), root);
    } catch (const vesk::FileException& e) {
        throw packageRemovalFailure(oldPackage, e);
    }
}

void ExtensionManager::failInstallation(const std::string& installId, const std::string& error,
                                        const std::string& detail) {
    const std::string message = detail.empty() ? error : error + " (" + detail + ")";
    fire(ExtensionManagerListener::InstallationFailed(), installId, message);
    log(vesk::formatText(localized(ResourceManager::WebExtensionInstallationFailed), installId, message),
        LogMessage::SEV_ERROR);
}

// ---- Blocked packages and updates ----

void ExtensionManager::on(vesk::UpdateManagerListener::VersionData, vesk::SimpleXML& xml) noexcept {
    if (server.getSettings().getSettingItem(WebServerSettings::EXTENSIONS_AUTO_UPDATE).getBool())
        scheduleUpdateCheck();
    try {
        readBlockedExtensions(xml);
    } catch (const vesk::SimpleXMLException& e) {
        log("Failed to read blocked extensions: " + e.getError(), LogMessage::SEV_ERROR);
    }
    uninstallBlockedExtensions();
}

void ExtensionManager::readBlockedExtensions(vesk::SimpleXML& xml) {
    xml.resetCurrentChild();
    if (!xml.findChild("BlockedExtensions"))
        return;
    xml.stepIn();
    while (xml.findChild("BlockedExtension")) {
        const std::string reason = xml.getChildAttrib("Reason");
        const std::string name = xml.getChildData();
        std::unique_lock<std::shared_mutex> l(mutex);
        blockedExtensions.emplace(name, reason);
    }
    xml.stepUp();
}

bool ExtensionManager::isBlocked(const std::string& name) const {
    std::shared_lock<std::shared_mutex> l(mutex);
    return blockedExtensions.count(name) != 0;
}

void ExtensionManager::uninstallBlockedExtensions() {
    std::vector<std::pair<ExtensionPtr, std::string>> blocked;
    {
        std::shared_lock<std::shared_mutex> l(mutex);
        for (const auto& extension : extensions) {
            if (const auto found = blockedExtensions.find(extension->getName()); found != blockedExtensions.end())
                blocked.emplace_back(extension, found->second);
        }
    }
    for (const auto& [extension, reason] : blocked) {
        log(vesk::formatText(localized(ResourceManager::WebExtensionUninstallBlocked), extension->getName(), reason),
            LogMessage::SEV_WARNING);
        try {
            uninstallExtension(extension, true);
        } catch (const Exception& e) {
            log(e.getError(), LogMessage::SEV_ERROR);
        }
    }
}

void ExtensionManager::scheduleUpdateCheck() {
    auto timer = server.createTimer(
        [this] {
            checkExtensionUpdates();
            stopUpdateCheck();
        },
        UpdateCheckDelayMillis);
    TimerPtr replaced;
    {
        std::lock_guard<std::mutex> l(updateCheckMutex);
        replaced = std::exchange(updateCheckTimer, timer);
    }
    if (replaced)
        replaced->stop(true);
    timer->start(false);
}

// Also from the timer's own tick: the timer is stopped there and released by a task, since it
// cannot release itself while it runs.
void ExtensionManager::stopUpdateCheck() {
    TimerPtr timer;
    {
        std::lock_guard<std::mutex> l(updateCheckMutex);
        timer = updateCheckTimer;
    }
    if (!timer)
        return;
    timer->stop(true);
    server.postTask([this, timer] {
        std::lock_guard<std::mutex> l(updateCheckMutex);
        if (updateCheckTimer == timer)
            updateCheckTimer.reset();
    });
}

void ExtensionManager::checkExtensionUpdates() {
    // Asked outside the lock: an answer may install an update, which takes it.
    std::vector<std::pair<std::string, std::string>> packages;
    {
        std::shared_lock<std::shared_mutex> l(mutex);
        for (const auto& extension : extensions) {
            if (extension->isManaged() && !extension->isPrivate())
                packages.emplace_back(extension->getName(), extension->getVersion());
        }
    }
    for (const auto& [name, version] : packages)
        npmRepository.checkUpdates(name, version);
}

} // namespace webserver
