#ifndef TORVANE_THROTTLEMANAGER_H
#define TORVANE_THROTTLEMANAGER_H

#include "SettingsManager.h"
#include "Singleton.h"

namespace vesk {

// The transfer speed limits in force, in KiB/s (0: no limit); during the daily time window the
// alternative limits apply.
class ThrottleManager : public Singleton<ThrottleManager> {
public:
    static SettingsManager::IntSetting selectLimitSetting(SettingsManager::IntSetting setting);

    int getDownloadLimit() const;
    int getUploadLimit() const;

    // Values above 1048576 KiB/s are stored as no limit.
    void setSetting(SettingsManager::IntSetting setting, int value);

private:
    static bool timeWindowActive();
};

} // namespace vesk

#endif
