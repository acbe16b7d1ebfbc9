// Adding and changing roots, and the share's part of the settings file.
#include "ShareManager.h"

#include "CoreUtil.h"
#include "Exception.h"
#include "File.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "Util.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>

namespace vesk {

namespace {

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

} // namespace

// ---- Roots ----

bool ShareManager::addRootDirectory(const ShareDirectoryInfo::Ptr& info) {
    {
        WLock l(cs);
        if (rootPaths.find(info->path) != rootPaths.end())
            return false;
        info->profiles = existingProfilesLocked(info->profiles);
        // Cleaned as an update or a load would: a '/' in it would make the root unreachable.
        createRoot(info->path, validateVirtualName(info->virtualName), info->profiles, info->incoming,
                   vesk::File::getLastModified(info->path), rootPaths, dirNameIndex, nameBloom, 0);
    }
    fire(ShareManagerListener::RootCreated(), info->path);
    addRefreshTask(PRIORITY_MANUAL, {info->path}, REFRESH_ADD_DIRECTORY);
    return true;
}

void ShareManager::addRootDirectories(const std::vector<ShareDirectoryInfo::Ptr>& infos) {
    for (const auto& info : infos)
        addRootDirectory(info);
}

bool ShareManager::updateRootDirectory(const ShareDirectoryInfo::Ptr& info) {
    auto dirtyProfiles = info->profiles;
    {
        WLock l(cs);
        auto i = rootPaths.find(info->path);
        if (i == rootPaths.end())
            return false;
        info->profiles = existingProfilesLocked(info->profiles);
        const auto& root = *i->second->getRoot();
        dirtyProfiles.insert(root.profiles.begin(), root.profiles.end());
        setRootSettings(i->second, validateVirtualName(info->virtualName), info->incoming, info->profiles, nameBloom);
    }
    setProfilesDirty(dirtyProfiles, true);
    fire(ShareManagerListener::RootUpdated(), info->path);
    return true;
}

// A profile removed after the caller checked the tokens has left every root already, under cs; a
// root given it now would keep it, and no profile would save that root.
ShareManager::ProfileTokenSet ShareManager::existingProfilesLocked(const ProfileTokenSet& tokens) const {
    ProfileTokenSet existing;
    std::copy_if(tokens.begin(), tokens.end(), std::inserter(existing, existing.end()),
                 [this](int token) { return findProfile(token) != nullptr; });
    if (existing.empty())
        throw ShareException("Share profile " + std::to_string(tokens.empty() ? 0 : *tokens.begin()) +
                             " was not found");
    return existing;
}

void ShareManager::setRootSettings(const DirectoryPtr& directory, const std::string& virtualName, bool incoming,
                                   const ProfileTokenSet& profiles, ShareBloom& bloom) {
    auto& root = *directory->getRoot();
    auto range = dirNameIndex.equal_range(&directory->getVirtualNameFolded().lower);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second == directory) {
            dirNameIndex.erase(entry);
            break;
        }
    }
    root.setName(virtualName);
    Directory::addDirName(directory, dirNameIndex, bloom);
    root.incoming = incoming;
    root.profiles = profiles;
}

void ShareManager::updateRootDirectories(const std::vector<ShareDirectoryInfo::Ptr>& infos) {
    for (const auto& info : infos)
        updateRootDirectory(info);
}

void ShareManager::removeRootDirectories(const StringList& paths) {
    for (const auto& path : paths)
        removeRootDirectory(path);
}

// ---- Settings file ----

void ShareManager::on(SettingsManagerListener::Load, SimpleXML& xml) noexcept {
    loadSettings(xml);
}

void ShareManager::on(SettingsManagerListener::Save, SimpleXML& xml) noexcept {
    saveSettings(xml);
}

void ShareManager::loadSettings(SimpleXML& xml) {
    xml.resetCurrentChild();
    if (xml.findChild("Share")) {
        auto name = xml.getChildAttrib("Name");
        if (name.empty())
            name = ResourceManager::getString(ResourceManager::Default);
        auto token = std::atoi(xml.getChildAttrib("Token").c_str());
        if (token == PROFILE_HIDDEN) {
            token = unusedProfileToken(xml);
            log("The share profile " + name + " had the token of the hidden profile and was loaded with the token " +
                    std::to_string(token),
                LogMessage::SEV_WARNING);
            xml.resetCurrentChild();
            xml.findChild("Share");
        }
        loadProfile(xml, name, token);
    }

    xml.resetCurrentChild();
    while (xml.findChild("ShareProfile")) {
        const auto token = std::atoi(xml.getChildAttrib("Token").c_str());
        const auto name = xml.getChildAttrib("Name");
        // The hidden profile itself is made by the loaded event; only the roots it holds are written.
        if (token == PROFILE_HIDDEN)
            loadRoots(xml, token);
        else if (!name.empty())
            loadProfile(xml, name, token);
    }
}

// The hidden profile is never saved, so a hand-written default element holding its token would
// lose its roots at the next save: it takes the setting's token, or the first one the file leaves free.
int ShareManager::unusedProfileToken(SimpleXML& xml) {
    std::set<int> used{PROFILE_HIDDEN};
    xml.resetCurrentChild();
    while (xml.findChild("ShareProfile"))
        used.insert(std::atoi(xml.getChildAttrib("Token").c_str()));
    int token = settings().getInt(SettingsManager::DefaultShareProfile);
    if (used.count(token))
        token = 0;
    while (used.count(token))
        ++token;
    return token;
}

void ShareManager::loadProfile(SimpleXML& xml, const std::string& name, int token) {
    // A hand-written file may repeat a token; one token names one profile, so the roots join it.
    ShareProfilePtr holder;
    {
        WLock l(cs);
        holder = findProfile(token);
        if (!holder)
            shareProfiles.push_back(std::make_shared<ShareProfile>(name, token));
    }
    if (holder)
        log("The share profile " + name + " has the token of the share profile " + holder->getName() +
                " and was merged into it",
            LogMessage::SEV_WARNING);
    loadRoots(xml, token);
}

void ShareManager::loadRoots(SimpleXML& xml, int token) {
    xml.stepIn();
    while (xml.findChild("Directory")) {
        const auto path = Util::validatePath(xml.getChildData(), true);
        if (path.empty() || path == "/")
            continue;
        WLock l(cs);
        auto existing = rootPaths.find(path);
        if (existing != rootPaths.end()) {
            existing->second->getRoot()->profiles.insert(token);
            continue;
        }
        auto virtualName = xml.getChildAttrib("Virtual");
        if (virtualName.empty())
            virtualName = Util::getLastDir(path);
        const auto incoming = xml.getChildAttrib("Incoming");
        const auto lastRefresh = std::strtoll(xml.getChildAttrib("LastRefreshTime").c_str(), nullptr, 10);
        createRoot(path, validateVirtualName(virtualName), {token}, !incoming.empty() && incoming[0] == '1', 0,
                   rootPaths, dirNameIndex, nameBloom, lastRefresh);
    }
    // With the hidden profile as the default, which has no element of its own, the first element
    // written holds them.
    const int defaultToken = settings().getInt(SettingsManager::DefaultShareProfile);
    if (token == defaultToken || defaultToken == PROFILE_HIDDEN)
        validator->loadExcludes(xml);
    xml.stepUp();
}

void ShareManager::saveSettings(SimpleXML& xml) const {
    RLock l(cs);
    const int defaultToken = settings().getInt(SettingsManager::DefaultShareProfile);
    bool excludesWritten = false;
    ShareProfilePtr hidden;
    for (const auto& profile : shareProfiles) {
        if (profile->token == PROFILE_HIDDEN) {
            hidden = profile;
            continue;
        }
        const bool withExcludes =
            profile->token == defaultToken || (defaultToken == PROFILE_HIDDEN && !excludesWritten);
        saveProfile(xml, profile->token == defaultToken ? "Share" : "ShareProfile", *profile, withExcludes);
        excludesWritten = excludesWritten || withExcludes;
    }
    // The hidden profile is no profile of the file, but the roots it holds are written under its
    // token: the API may give it to a root, alone too, and such a root would be gone at the next start.
    const bool holdsRoots = std::any_of(rootPaths.begin(), rootPaths.end(), [](const RootPathMap::value_type& entry) {
        return entry.second->getRoot()->hasProfile(PROFILE_HIDDEN);
    });
    if (hidden && holdsRoots)
        saveProfile(xml, "ShareProfile", *hidden, defaultToken == PROFILE_HIDDEN && !excludesWritten);
}

void ShareManager::saveProfile(SimpleXML& xml, const std::string& tag, const ShareProfile& profile,
                               bool withExcludes) const {
    xml.addTag(tag);
    xml.addChildAttrib("Token", std::to_string(profile.token));
    xml.addChildAttrib("Name", profile.getName());
    xml.stepIn();
    for (const auto& entry : rootPaths) {
        const auto& root = *entry.second->getRoot();
        if (!root.hasProfile(profile.token))
            continue;
        xml.addTag("Directory", root.path);
        xml.addChildAttrib("Virtual", root.virtualName->getOriginal());
        xml.addChildAttrib("Incoming", root.incoming ? "1" : "0");
        xml.addChildAttrib("LastRefreshTime", std::to_string(root.lastRefreshTime));
    }
    if (withExcludes)
        validator->saveExcludes(xml);
    xml.stepUp();
}

void ShareManager::dropNestedRoots() {
    StringList dropped;
    {
        WLock l(cs);
        const auto roots = rootPaths;
        for (const auto& inner : roots) {
            const auto& innerPath = inner.second->getRoot()->path;
            const bool nested = std::any_of(roots.begin(), roots.end(), [&innerPath](const RootPathMap::value_type& outer) {
                return CoreUtil::isSubPath(innerPath, outer.second->getRoot()->path);
            });
            if (!nested)
                continue;
            auto range = dirNameIndex.equal_range(&inner.second->getVirtualNameFolded().lower);
            for (auto entry = range.first; entry != range.second; ++entry) {
                if (entry->second == inner.second) {
                    dirNameIndex.erase(entry);
                    break;
                }
            }
            rootPaths.erase(inner.first);
            dropped.push_back(innerPath);
        }
    }
    for (const auto& path : dropped)
        log("The directory " + path +
                " was not loaded: parent of this directory is shared in another profile, which is not supported in "
                "this client version.",
            LogMessage::SEV_WARNING);
}

} // namespace vesk
