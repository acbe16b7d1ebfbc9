// Share profiles and temporary shares.
#include "ShareManager.h"

#include "ResourceManager.h"
#include "SettingsManager.h"

#include <algorithm>

namespace vesk {

namespace {

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

} // namespace

// ---- Profiles ----

ShareProfilePtr ShareManager::findProfile(int token) const {
    // Takes no lock, so the caller must hold cs, shared or exclusive. An unknown token gives null.
    auto i = std::find_if(shareProfiles.begin(), shareProfiles.end(),
                          [token](const ShareProfilePtr& profile) { return profile->token == token; });
    return i == shareProfiles.end() ? nullptr : *i;
}

// The fallback is the front of the list, where setDefaultProfile puts the default profile. Without
// allowFallback an unknown token gives null, which hasProfile depends on.
ShareProfilePtr ShareManager::getShareProfile(int token, bool allowFallback) const {
    RLock l(cs);
    auto profile = findProfile(token);
    if (!profile && allowFallback && !shareProfiles.empty())
        return shareProfiles.front();
    return profile;
}

bool ShareManager::hasProfile(int token) const {
    return getShareProfile(token) != nullptr;
}

// The list is a copy but the profiles in it are shared, so a later rename shows through it while a
// later addition or removal does not.
ShareProfileList ShareManager::getProfiles() const {
    RLock l(cs);
    return shareProfiles;
}

ShareManager::OptionalProfileToken ShareManager::getProfileByName(const std::string& name) const {
    // An empty name stands for the default profile, whose token is taken from the settings without
    // checking that such a profile exists.
    if (name.empty())
        return settings().getInt(SettingsManager::DefaultShareProfile);
    RLock l(cs);
    auto i = std::find_if(shareProfiles.begin(), shareProfiles.end(), [&name](const ShareProfilePtr& profile) {
        return Util::compareNoCase(profile->getName(), name) == 0;
    });
    if (i == shareProfiles.end())
        return std::nullopt;
    return (*i)->token;
}

// Adds to size and files instead of setting them, so the caller must initialise both. An unknown
// profile leaves them unchanged.
void ShareManager::getProfileInfo(int profile, int64_t& size, size_t& files) const {
    RLock l(cs);
    auto record = findProfile(profile);
    if (!record)
        return;
    // Counted under the shared lock; the profile's own lock keeps readers from counting at once.
    const auto totals = record->getTotals([&] {
        ShareProfile::Totals counted;
        for (const auto& entry : rootPaths) {
            if (!entry.second->getRoot()->hasProfile(profile))
                continue;
            size_t fileCount = 0;
            size_t folderCount = 0;
            entry.second->getContentInfo(counted.size, fileCount, folderCount);
            counted.files += static_cast<int>(fileCount);
        }
        return counted;
    });
    size += totals.size;
    files += static_cast<size_t>(totals.files);
}

// Waits for the settings to be loaded because ensureStandardProfiles reads the default token from
// them.
void ShareManager::on(SettingsManagerListener::Loaded, bool) noexcept {
    reloadSkiplist();
    ensureStandardProfiles();
    dropNestedRoots();
}

// Makes the default token and the profile list agree. With token 5 and no profiles, a profile with
// token 5 is created; with profiles 1 and 2 and token 5, the setting is changed to 1 instead.
void ShareManager::ensureStandardProfiles() {
    WLock l(cs);
    const int defaultToken = settings().getInt(SettingsManager::DefaultShareProfile);
    // The hidden profile is never written but may be the default; it is added below.
    if (defaultToken != PROFILE_HIDDEN && !findProfile(defaultToken)) {
        if (shareProfiles.empty())
            shareProfiles.push_back(
                std::make_shared<ShareProfile>(ResourceManager::getString(ResourceManager::Default), defaultToken));
        else
            settings().setInt(SettingsManager::DefaultShareProfile, shareProfiles.front()->token);
    }
    if (!findProfile(PROFILE_HIDDEN)) {
        auto hidden =
            std::make_shared<ShareProfile>(ResourceManager::getString(ResourceManager::ShareHidden), PROFILE_HIDDEN);
        // As the default it goes first, where setDefaultProfile puts the default.
        shareProfiles.insert(defaultToken == PROFILE_HIDDEN ? shareProfiles.begin() : shareProfiles.end(),
                             std::move(hidden));
    }
}

// In a list of Default and Hidden, a new profile goes in between the two. An empty list has no
// last element to step back to, hence the separate case.
void ShareManager::addProfile(const ShareProfilePtr& profile) {
    {
        WLock l(cs);
        // The hidden profile stays last.
        shareProfiles.insert(shareProfiles.empty() ? shareProfiles.end() : std::prev(shareProfiles.end()), profile);
    }
    // Sent after the block has released cs, so a listener that queries the share does not wait for
    // a lock held by its own thread.
    fire(ShareManagerListener::ProfileAdded(), profile->token);
}

void ShareManager::updateProfile(const ShareProfilePtr& profile) {
    fire(ShareManagerListener::ProfileUpdated(), profile->token, true);
}

// Needs the exclusive lock because getProfileByName reads the names under the shared one. No event
// is sent from here; updateProfile does that.
void ShareManager::renameProfile(const ShareProfilePtr& profile, const std::string& name) {
    WLock l(cs);
    profile->setName(name);
}

bool ShareManager::removeProfile(int token) {
    StringList orphanedRoots;
    {
        WLock l(cs);
        // The paths of roots that go with the profile are only noted here. They are removed after
        // the lock is released and the profile's removal has been announced, so the table does not
        // change under this loop.
        for (const auto& entry : rootPaths) {
            if (entry.second->getRoot()->removeProfile(token))
                orphanedRoots.push_back(entry.second->getRoot()->path);
        }
        auto i = std::find_if(shareProfiles.begin(), shareProfiles.end(),
                              [token](const ShareProfilePtr& profile) { return profile->token == token; });
        if (i == shareProfiles.end())
            return false;
        shareProfiles.erase(i);
    }
    fire(ShareManagerListener::ProfileRemoved(), token);
    for (const auto& path : orphanedRoots)
        removeRootDirectory(path);
    return true;
}

void ShareManager::setDefaultProfile(int token) {
    int oldDefault;
    {
        WLock l(cs);
        oldDefault = settings().getInt(SettingsManager::DefaultShareProfile);
        auto i = std::find_if(shareProfiles.begin(), shareProfiles.end(),
                              [token](const ShareProfilePtr& profile) { return profile->token == token; });
        // Brings the chosen profile to the front, where getShareProfile looks for its fallback.
        if (i != shareProfiles.end())
            std::rotate(shareProfiles.begin(), i, shareProfiles.end());
    }
    settings().setInt(SettingsManager::DefaultShareProfile, token);
    fire(ShareManagerListener::DefaultProfileChanged(), oldDefault, token);
    fire(ShareManagerListener::ProfileUpdated(), token, true);
    fire(ShareManagerListener::ProfileUpdated(), oldDefault, true);
}

// Marks the lists and totals of these profiles as outdated. The marks are set before the events go
// out, so a listener reacting to an event meets a profile already marked. A major change also
// forces the XML to be refreshed. Tokens without a profile are skipped when marking.
void ShareManager::setProfilesDirty(const ProfileTokenSet& tokens, bool isMajorChange) {
    {
        RLock l(cs);
        for (int token : tokens) {
            auto profile = findProfile(token);
            if (!profile)
                continue;
            if (isMajorChange)
                profile->profileList.forceXmlRefresh = true;
            profile->profileList.xmlDirty = true;
            profile->setProfileInfoDirty();
        }
    }
    for (int token : tokens)
        fire(ShareManagerListener::ProfileUpdated(), token, isMajorChange);
}

// ---- Temporary shares ----

std::optional<TempShareInfo> ShareManager::addTempShare(const TTHValue& tth, const std::string& name,
                                                        const std::string& path, int64_t size, int profile,
                                                        const UserPtr& user) {
    // Nothing is added, and nullopt returned, for a file the profile already offers. The check
    // comes before the lock below because isFileShared takes cs itself.
    if (isFileShared(tth, profile))
        return std::nullopt;

    TempShareInfo item(name, path, size, tth, user);
    {
        WLock l(cs);
        // A share already open to this user is returned as it is, with no second entry and no
        // event. One closed to them does not stop a new entry under the same TTH.
        auto range = tempShares.equal_range(tth);
        for (auto i = range.first; i != range.second; ++i) {
            if (i->second.isOpenTo(user))
                return i->second;
        }
        // Removal is by id, so a live id is never handed out twice.
        while (std::any_of(tempShares.begin(), tempShares.end(),
                           [&item](const TempShareMap::value_type& entry) { return entry.second.id == item.id; }))
            item.id = static_cast<int>(Util::rand());
        tempShares.emplace(tth, item);
    }
    // item is a local copy, so it stays valid even if another thread has removed the entry by now.
    fire(ShareManagerListener::TempFileAdded(), item);
    return item;
}

bool ShareManager::removeTempShare(int id) {
    std::optional<TempShareInfo> removed;
    {
        WLock l(cs);
        // The map is keyed by TTH, so finding an id means going through the entries one by one.
        auto i = std::find_if(tempShares.begin(), tempShares.end(),
                              [id](const TempShareMap::value_type& entry) { return entry.second.id == id; });
        if (i == tempShares.end())
            return false;
        // Copied before the erase, as the event sent after the lock is released still needs the
        // entry.
        removed = i->second;
        tempShares.erase(i);
    }
    fire(ShareManagerListener::TempFileRemoved(), *removed);
    return true;
}

// Gives false for a TTH without temporary shares, as any_of is false for an empty range.
bool ShareManager::isTempShared(const UserPtr& user, const TTHValue& tth) const {
    RLock l(cs);
    auto range = tempShares.equal_range(tth);
    return std::any_of(range.first, range.second,
                       [&user](const TempShareMap::value_type& entry) { return entry.second.isOpenTo(user); });
}

// Returns copies, so the caller can go on using them without the lock; later additions and
// removals do not show in them.
std::vector<TempShareInfo> ShareManager::getTempShares() const {
    RLock l(cs);
    std::vector<TempShareInfo> items;
    for (const auto& entry : tempShares)
        items.push_back(entry.second);
    return items;
}

std::vector<TempShareInfo> ShareManager::getTempSharesByTTH(const TTHValue& tth) const {
    RLock l(cs);
    std::vector<TempShareInfo> items;
    auto range = tempShares.equal_range(tth);
    for (auto i = range.first; i != range.second; ++i)
        items.push_back(i->second);
    return items;
}

} // namespace vesk
