#include "ShareManager.h"

#include "CoreUtil.h"
#include "File.h"
#include "HashManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TTHBloomFilter.h"
#include "TimerManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <ctime>

namespace vesk {

ShareManager::ShareManager()
    : validator(std::make_unique<ShareValidator>()), nameBloom(NAME_BLOOM_BITS),
      lastFullUpdate(TimerManager::getTick()), lastIncomingUpdate(TimerManager::getTick()) {
    // The release-name lookups match the shared patterns.
    CoreUtil::init();
    vesk::File::ensureDirectory(Util::getPath(Util::ShareCache));
    SettingsManager::getInstance()->addListener(this);
    if (auto* hasher = HashManager::getInstance()) {
        hasher->addListener(this);
        // Before any maintenance run can start, so it never drops what the share still uses.
        watchSharedPaths(true);
    }
}

ShareManager::~ShareManager() {
    abortRefresh();
    joinTaskThread();
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    if (auto* hasher = HashManager::getInstance()) {
        hasher->removeListener(this);
        if (!hasher->isOptimizerRunning())
            watchSharedPaths(false);
    }
    SettingsManager::getInstance()->removeListener(this);
    // The tree goes before the validator that its owner may still ask.
    WLock l(cs);
    shareProfiles.clear();
    dirNameIndex.clear();
    rootPaths.clear();
    tthIndex.clear();
    tempShares.clear();
}

void ShareManager::watchSharedPaths(bool watch) {
    auto& hasher = *HashManager::getInstance();
    auto checks = hasher.getUsageChecks();
    checks.isRealPathShared = nullptr;
    if (watch)
        checks.isRealPathShared = [this](const std::string& path) { return isRealPathSharedOrUnsettled(path); };
    hasher.setUsageChecks(std::move(checks));
}

// ---- Roots ----

bool ShareManager::removeRootDirectory(const std::string& path) {
    ProfileTokenSet profiles;
    std::string rootPath;
    {
        // Let go by its refreshes in the same step: the path shared again at any time after is
        // refreshed by a task of its own.
        Lock t(tasksCS);
        WLock l(cs);
        auto i = rootPaths.find(path);
        if (i == rootPaths.end())
            return false;
        auto root = i->second;
        profiles = root->getRoot()->profiles;
        rootPath = root->getRoot()->path;
        rootPaths.erase(i);
        root->cleanIndices(sharedSize, tthIndex, dirNameIndex);
        vesk::File::deleteFile(root->getRoot()->getCacheXmlPath());
        releaseRemovedRootFromRefreshes(rootPath);
    }

    if (auto* hasher = HashManager::getInstance())
        hasher->stopHashingUnder(path);
    log(formatText(ResourceManager::getString(ResourceManager::SharedDirRemoved), path), LogMessage::SEV_INFO);
    fire(ShareManagerListener::RootRemoved(), path);
    setProfilesDirty(profiles, true);
    return true;
}

ShareDirectoryInfo::Ptr ShareManager::describeRoot(const Directory& root) const {
    int64_t size = 0;
    size_t files = 0;
    size_t folders = 0;
    root.getContentInfo(size, files, folders);

    const auto& record = *root.getRoot();
    auto info = std::make_shared<ShareDirectoryInfo>(root.getRealPath());
    // As the root holds them: the constructor would give a root left without profiles the default one.
    info->profiles = record.profiles;
    info->incoming = record.incoming;
    info->size = size;
    info->folderCount = static_cast<int>(folders);
    info->fileCount = static_cast<int>(files);
    info->virtualName = root.getVirtualName();
    info->refreshState = record.refreshState;
    info->lastRefreshTime = record.lastRefreshTime;
    info->refreshTaskToken = record.refreshTaskToken;
    return info;
}

std::vector<ShareDirectoryInfo::Ptr> ShareManager::getRootInfos() const {
    RLock l(cs);
    std::vector<ShareDirectoryInfo::Ptr> infos;
    for (const auto& entry : rootPaths)
        infos.push_back(describeRoot(*entry.second));
    return infos;
}

ShareDirectoryInfo::Ptr ShareManager::getRootInfo(const std::string& path) const {
    RLock l(cs);
    auto i = rootPaths.find(path);
    return i == rootPaths.end() ? nullptr : describeRoot(*i->second);
}

void ShareManager::getRootPaths(StringList& out) const {
    RLock l(cs);
    for (const auto& entry : rootPaths)
        out.push_back(entry.first);
}

std::map<std::string, std::set<std::string>> ShareManager::getGroupedDirectories() const {
    RLock l(cs);
    std::map<std::string, std::set<std::string>> groups;
    for (const auto& entry : rootPaths)
        groups[entry.second->getVirtualName()].insert(entry.second->getRoot()->path);
    return groups;
}

int64_t ShareManager::getTotalShareSize(int profile) const {
    RLock l(cs);
    int64_t total = 0;
    for (const auto& entry : rootPaths) {
        if (entry.second->getRoot()->hasProfile(profile))
            total += entry.second->getTotalSize();
    }
    return total;
}

int64_t ShareManager::getSharedSize() const {
    RLock l(cs);
    return sharedSize;
}

// The root's fields are written under the exclusive lock, as every reader of them holds it shared.
void ShareManager::setRefreshState(const std::string& path, uint8_t state, bool updateRefreshTime,
                                   const std::optional<int>& refreshTaskToken, const std::optional<int>& heldBy) {
    std::string rootPath;
    {
        WLock l(cs);
        auto i = std::find_if(rootPaths.begin(), rootPaths.end(), [&path](const RootPathMap::value_type& entry) {
            return CoreUtil::isParentOrExactPath(entry.second->getRoot()->path, path);
        });
        if (i == rootPaths.end())
            return;

        auto& root = *i->second->getRoot();
        rootPath = root.path;
        if (path == root.path && (!heldBy || root.refreshTaskToken == heldBy)) {
            root.refreshState = state;
            root.refreshTaskToken = refreshTaskToken;
            if (updateRefreshTime)
                root.lastRefreshTime = static_cast<int64_t>(std::time(nullptr));
        }
    }
    fire(ShareManagerListener::RootRefreshState(), rootPath);
}

std::string ShareManager::validateVirtualName(const std::string& name) {
    // The name stands in every file list.
    auto cleaned = RefreshInfo::toListableName(name);
    std::replace(cleaned.begin(), cleaned.end(), '/', '_');
    std::replace(cleaned.begin(), cleaned.end(), '\\', '_');
    // As a path step in every list and path built from the name, these would leave the root.
    if (cleaned == "." || cleaned == "..")
        cleaned.assign(cleaned.size(), '_');
    return cleaned;
}

// ---- Validation ----

void ShareManager::validateRootPath(const std::string& path, bool matchCurrentRoots) const {
    validator->validateRootPath(path);
    if (!matchCurrentRoots)
        return;

    struct ExistingRoot {
        std::string path;
        std::string profileNames;
    };
    std::vector<ExistingRoot> roots;
    {
        RLock l(cs);
        for (const auto& entry : rootPaths) {
            const auto& root = *entry.second->getRoot();
            roots.push_back(
                {root.path, Util::listToString(ShareProfile::getProfileNames(root.profiles, shareProfiles), false, true)});
        }
    }

    const auto check = [](const std::string& rootPath, const std::string& candidate, const std::string& profileNames) {
        if (CoreUtil::isParentOrExactPath(rootPath, candidate)) {
            if (Util::compareNoCase(rootPath, candidate) == 0)
                throw ShareException(ResourceManager::getString(ResourceManager::DirectoryShared));
            throw ShareException(
                formatText(ResourceManager::getString(ResourceManager::DirectoryParentShared), profileNames));
        }
        if (CoreUtil::isSubPath(rootPath, candidate))
            throw ShareException(
                formatText(ResourceManager::getString(ResourceManager::DirectorySubdirsShared), profileNames));
    };
    // Links are resolved outside the lock, as a slow disk would hold the share meanwhile. Through a
    // link, the same directory would be walked, shared and hashed twice.
    const auto resolved = ShareValidator::canonicalDirectory(path);
    for (const auto& root : roots) {
        check(root.path, path, root.profileNames);
        check(ShareValidator::canonicalDirectory(root.path), resolved, root.profileNames);
    }
}

void ShareManager::validatePathHooked(const std::string& givenPath, bool skipQueueCheck, const void* caller) const {
    ShareValidator::checkRealPath(givenPath);
    // A directory named without its separator is checked as the directory it is: as a file, its
    // name, exclusion and bundle would be looked up under another path.
    const bool isDirectoryPath =
        !givenPath.empty() && (givenPath.back() == '/' || vesk::File::isDirectory(givenPath));
    const auto path = isDirectoryPath ? Util::ensureTrailingSlash(givenPath) : givenPath;
    std::string basePath;
    StringList missingNames;
    bool listedFile = false;
    {
        RLock l(cs);
        const auto directory = findDirectoryByRealPathLocked(isDirectoryPath ? path : Util::getFilePath(path), missingNames);
        if (!directory)
            throw ShareException(ResourceManager::getString(ResourceManager::DirectoryNotFound));
        if (!isDirectoryPath && missingNames.empty())
            listedFile = directory->findFileLower(Utf8::toLower(Util::getFileName(path))) != nullptr;
        basePath = directory->getRealPath();
    }

    validator->validateNewPathTokensHooked(basePath, missingNames, skipQueueCheck, caller);
    if (!isDirectoryPath && !listedFile)
        validator->validateNewPathHooked(path, skipQueueCheck, !missingNames.empty(), caller);
}

bool ShareManager::allowShareDirectoryHooked(const std::string& path, const void* caller) const {
    try {
        validatePathHooked(path, false, caller);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

ShareValidator::StringSet ShareManager::getExcludedPaths() const {
    return validator->getExcludedPaths();
}

void ShareManager::addExcludedPath(const std::string& path) {
    StringList roots;
    getRootPaths(roots);
    validator->addExcludedPath(path, roots);
    // Its files waiting for their hash would join the share once hashed.
    if (auto* hasher = HashManager::getInstance())
        hasher->stopHashingUnder(path);
    fire(ShareManagerListener::ExcludeAdded(), path);
}

bool ShareManager::removeExcludedPath(const std::string& path) {
    if (!validator->removeExcludedPath(path))
        return false;
    fire(ShareManagerListener::ExcludeRemoved(), path);
    return true;
}

void ShareManager::reloadSkiplist() {
    validator->reloadSkiplist();
}

void ShareManager::log(const std::string& message, int severity) const {
    if (auto* logger = LogManager::getInstance())
        logger->postMessage(message, static_cast<LogMessage::Severity>(severity),
                            ResourceManager::getString(ResourceManager::Share));
}

// ---- Hub answers ----

void ShareManager::getBloom(TTHBloomFilter& filter, int profile) const {
    RLock l(cs);
    // The hub may test the filter for any TTH: what its profile hides stays out.
    tthIndex.forEach([&filter, profile](const File& file) {
        if (file.parent->hasProfile(OptionalProfileToken(profile)))
            filter.add(file.tth);
    });
    for (const auto& entry : tempShares)
        filter.add(entry.first);
}

} // namespace vesk
