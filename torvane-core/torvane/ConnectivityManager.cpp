#include "ConnectivityManager.h"

namespace vesk {

bool ConnectivityManager::autoDetectionOn() {
    const auto& settings = *SettingsManager::getInstance();
    return settings.getBool(SettingsManager::AutoDetectIncomingConnection) ||
        settings.getBool(SettingsManager::AutoDetectIncomingConnection6);
}

template <typename T>
bool ConnectivityManager::findDetected(int setting, T& value) const {
    if (!autoDetectionOn())
        return false;

    RLock l(settingsCS);
    auto i = autoSettings.find(setting);
    if (i == autoSettings.end())
        return false;
    value = boost::get<T>(i->second);
    return true;
}

bool ConnectivityManager::getBool(SettingsManager::BoolSetting setting) const {
    bool value = false;
    return findDetected(setting, value) ? value : SettingsManager::getInstance()->getBool(setting);
}

int ConnectivityManager::getInt(SettingsManager::IntSetting setting) const {
    int value = 0;
    return findDetected(setting, value) ? value : SettingsManager::getInstance()->getInt(setting);
}

std::string ConnectivityManager::getStr(SettingsManager::StrSetting setting) const {
    std::string value;
    return findDetected(setting, value) ? value : SettingsManager::getInstance()->getStr(setting);
}

void ConnectivityManager::setText(SettingsManager::StrSetting setting, const std::string& value) {
    if (!autoDetectionOn()) {
        SettingsManager::getInstance()->setStr(setting, value);
        return;
    }

    WLock l(settingsCS);
    autoSettings[setting] = value;
}

std::vector<std::string> ConnectivityManager::getMapperNames(bool) const {
    return {"MiniUPnP"};
}

} // namespace vesk
