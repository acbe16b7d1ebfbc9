#ifndef TORVANE_PROFILESETTINGDESCRIPTOR_H
#define TORVANE_PROFILESETTINGDESCRIPTOR_H

#include "SettingDescriptor.h"

#include <string>
#include <vector>

namespace vesk {

// The value that one settings profile gives a setting; the key's type tells which value counts.
class ProfileSettingDescriptor : public SettingDescriptor {
public:
    ProfileSettingDescriptor(int key, ResourceManager::StringId title, std::string text)
        : SettingDescriptor(key, title), textValue(std::move(text)) {}
    ProfileSettingDescriptor(int key, ResourceManager::StringId title, bool flag)
        : SettingDescriptor(key, title), boolValue(flag) {}
    ProfileSettingDescriptor(int key, ResourceManager::StringId title, int number)
        : SettingDescriptor(key, title), intValue(number) {}

    const std::string& getTextValue() const noexcept { return textValue; }
    bool getBoolValue() const noexcept { return boolValue; }
    int getIntValue() const noexcept { return intValue; }

    // Makes the profile value the setting's default; with reset the setting first becomes unset.
    void setProfileToDefault(bool reset) const;

    // The descriptors of a profile, selected by the value of SettingsProfile; empty for an unknown one.
    static const std::vector<ProfileSettingDescriptor>& getProfile(int profile);

private:
    std::string textValue;
    bool boolValue = false;
    int intValue = 0;
};

} // namespace vesk

#endif
