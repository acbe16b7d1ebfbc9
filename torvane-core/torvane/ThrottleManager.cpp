#include "ThrottleManager.h"

#include <ctime>

namespace vesk {

namespace {

constexpr int maxLimit = 1048576;

} // namespace

bool ThrottleManager::timeWindowActive() {
    const auto& settings = *SettingsManager::getInstance();
    if (!settings.getBool(SettingsManager::TimeDependentThrottle))
        return false;

    const time_t now = std::time(nullptr);
    tm local {};
    if (!localtime_r(&now, &local))
        return false;

    const int hour = local.tm_hour;
    const int start = settings.getInt(SettingsManager::BandwidthLimitStart);
    const int end = settings.getInt(SettingsManager::BandwidthLimitEnd);
    if (start < end)
        return hour >= start && hour < end;
    if (start > end)
        return hour >= start || hour < end;
    return false;
}

SettingsManager::IntSetting ThrottleManager::selectLimitSetting(SettingsManager::IntSetting setting) {
    if (setting != SettingsManager::MaxDownloadSpeedPrimary && setting != SettingsManager::MaxUploadSpeedPrimary)
        return setting;
    if (!timeWindowActive())
        return setting;
    return setting == SettingsManager::MaxDownloadSpeedPrimary ? SettingsManager::MaxDownloadSpeedRealTime
                                                               : SettingsManager::MaxUploadSpeedTime;
}

int ThrottleManager::getDownloadLimit() const {
    return SettingsManager::getInstance()->getInt(selectLimitSetting(SettingsManager::MaxDownloadSpeedPrimary));
}

int ThrottleManager::getUploadLimit() const {
    return SettingsManager::getInstance()->getInt(selectLimitSetting(SettingsManager::MaxUploadSpeedPrimary));
}

void ThrottleManager::setSetting(SettingsManager::IntSetting setting, int value) {
    SettingsManager::getInstance()->setInt(setting, value > maxLimit ? 0 : value);
}

} // namespace vesk
