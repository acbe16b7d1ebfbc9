/*
 * Applies the values of a settings profile as setting defaults and holds the table of built-in
 * profiles. getProfile selects a list of descriptors by number, and setProfileToDefault on a
 * descriptor then writes its one value under its key.
 */
#include "ProfileSettingDescriptor.h"

#include "SettingsManager.h"

#include <array>

namespace vesk {

void ProfileSettingDescriptor::setProfileToDefault(bool reset) const {
    auto* settings = SettingsManager::getInstance();
    if (reset)
        unset();

    // The key's type picks both the setter and the value field; a key that is neither string nor
    // boolean is treated as an integer.
    const int key = getKey();
    if (SettingsManager::isStrKey(key)) {
        settings->setDefault(static_cast<SettingsManager::StrSetting>(key), textValue);
    } else if (SettingsManager::isBoolKey(key)) {
        settings->setDefault(static_cast<SettingsManager::BoolSetting>(key), boolValue);
    } else {
        settings->setDefault(static_cast<SettingsManager::IntSetting>(key), intValue);
    }
}

const std::vector<ProfileSettingDescriptor>& ProfileSettingDescriptor::getProfile(int profile) {
    using S = SettingsManager;
    using R = ResourceManager;
    // The position is the profile number, so the order must stay: 1 gives the RAR list, which has
    // no MaxFileSizeShared entry.
    static const std::array<std::vector<ProfileSettingDescriptor>, 3> profiles = {{
        // Normal
        {{S::MultiChunk, R::Segments, true},
         {S::MaxFileSizeShared, R::DontShareBiggerThan, 0},
         {S::MinimumSearchInterval, R::MinimumSearchInterval, 15},
         {S::AutoFollow, R::SettingsAutoFollow, true}},
        // RAR hubs
        {{S::MultiChunk, R::Segments, false},
         {S::MinimumSearchInterval, R::MinimumSearchInterval, 10},
         {S::AutoFollow, R::SettingsAutoFollow, false}},
        // LAN/WAN hubs
        {{S::MultiChunk, R::Segments, true},
         {S::MaxFileSizeShared, R::DontShareBiggerThan, 0},
         {S::MinimumSearchInterval, R::MinimumSearchInterval, 10},
         {S::AutoFollow, R::SettingsAutoFollow, true}},
    }};
    static const std::vector<ProfileSettingDescriptor> unknown;
    return profile >= 0 && profile < static_cast<int>(profiles.size()) ? profiles[profile] : unknown;
}

} // namespace vesk
