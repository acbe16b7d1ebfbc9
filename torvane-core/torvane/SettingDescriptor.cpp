/*
 * Passes the reset of one setting on to the settings singleton.
 */
#include "SettingDescriptor.h"

#include "SettingsManager.h"

namespace vesk {

void SettingDescriptor::unset() const noexcept {
    SettingsManager::getInstance()->resetToDefault(key);
}

} // namespace vesk
