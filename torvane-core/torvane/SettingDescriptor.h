#ifndef TORVANE_SETTINGDESCRIPTOR_H
#define TORVANE_SETTINGDESCRIPTOR_H

#include "ResourceManager.h"

namespace vesk {

// Names one setting of the store together with the text key of its title.
class SettingDescriptor {
public:
    SettingDescriptor(int key, ResourceManager::StringId title) noexcept : key(key), title(title) {}

    int getKey() const noexcept { return key; }
    ResourceManager::StringId getTitle() const noexcept { return title; }

    // The setting reads its default again, including a default that a profile gave it.
    void unset() const noexcept;

private:
    int key;
    ResourceManager::StringId title;
};

} // namespace vesk

#endif
