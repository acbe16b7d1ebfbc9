#ifndef TORVANE_CONNECTIVITYMANAGER_H
#define TORVANE_CONNECTIVITYMANAGER_H

#include "CriticalSection.h"
#include "SettingsManager.h"
#include "Singleton.h"

#include <boost/variant.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

// The connection settings as the rest of the core reads them: while automatic detection is on, the
// detected values take precedence over the user's settings without overwriting them.
class ConnectivityManager : public Singleton<ConnectivityManager> {
public:
    bool getBool(SettingsManager::BoolSetting setting) const;
    int getInt(SettingsManager::IntSetting setting) const;
    std::string getStr(SettingsManager::StrSetting setting) const;

    // The port mappers of the family in the order they are tried; every family has the one UPnP
    // mapper of the system.
    std::vector<std::string> getMapperNames(bool v6) const;

    // Stored in the settings unless detection is on, then only in the detected values.
    void setText(SettingsManager::StrSetting setting, const std::string& value);

private:
    using SettingValue = boost::variant<bool, int, std::string>;

    static bool autoDetectionOn();

    template <typename T>
    bool findDetected(int setting, T& value) const;

    std::unordered_map<int, SettingValue> autoSettings;
    mutable SharedMutex settingsCS;
};

} // namespace vesk

#endif
