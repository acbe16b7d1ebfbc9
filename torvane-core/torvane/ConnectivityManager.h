#ifndef TORVANE_CONNECTIVITYMANAGER_H
#define TORVANE_CONNECTIVITYMANAGER_H

#include "ConnectivityManagerListener.h"
#include "CriticalSection.h"
#include "LogMessage.h"
#include "MappingManager.h"
#include "SettingsManager.h"
#include "Singleton.h"
#include "Speaker.h"

#include <boost/variant.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vesk {

class StartupLoader;

// How the client is reached from outside, per address family: the incoming mode set by hand, or
// detected from the machine's own address (public: active; private: active through a port mapping
// on the router; ports that cannot be opened: passive). Detected values live in an overlay and
// never overwrite the user's settings; the rest of the core reads the connection settings through
// getBool, getInt and getStr, which answer from the overlay while detection is on.
//
// Threads: detection and applySettings run on their caller's thread, one at a time (detectionCS);
// the end of a mapping, setText and family messages also come from the mapping workers. settingsCS
// guards the overlay and the status texts; the running and detected flags are atomic. Events are
// fired on the thread that causes them.
class ConnectivityManager : public Singleton<ConnectivityManager>, public Speaker<ConnectivityManagerListener> {
public:
    // What a status message is about: no family, one family, or the families being set up now.
    enum StatusType { TYPE_NONE = 0, TYPE_V4 = 1, TYPE_V6 = 2, TYPE_RUNNING = 3 };

    ConnectivityManager();
    // closeMappings comes first; a working mapper left over is dropped without removing its rules.
    ~ConnectivityManager() override;

    bool getBool(SettingsManager::BoolSetting setting) const;
    int getInt(SettingsManager::IntSetting setting) const;
    std::string getStr(SettingsManager::StrSetting setting) const;
    // Stored in the settings unless detection is on or the family's configuration came from it,
    // then only in the detected values.
    void setText(SettingsManager::StrSetting setting, const std::string& value);

    // The start-up step: applies the settings of both families; a port that cannot be opened goes
    // to the loader's message function.
    void startupConnectivity(StartupLoader& loader);
    // After the connection settings of a family changed; throws Exception when a port cannot be
    // opened outside detection.
    void applySettings(bool v4Changed, bool v6Changed);
    // Returns at once while a family is being set up; detects every family that is auto.
    void runAutoDetection();

    // The last status message of the family, empty while its detection starts.
    std::string getStatusText(bool v6) const;
    std::vector<std::string> getMapperNames(bool v6) const;
    // To the system log under "Connectivity", and for a family also as its status and as event.
    void postStatus(const std::string& message, LogMessage::Severity severity, int type);
    // A mapping attempt of the family has ended; the mapper's name, or empty when every mapper
    // failed. Called from the mapping worker.
    void onMappingDone(const std::string& mapper, bool v6);

    // For the shut-down: from then on neither a detection nor a settings change opens listeners or
    // maps ports again, as nothing would close or remove them.
    void stopListeners();
    void closeMappings();

private:
    using SettingValue = boost::variant<bool, int, std::string>;
    // The ports and bind addresses in force: what the listeners are opened with.
    using ListenerSettings = std::tuple<int, int, int, std::string, std::string>;

    static bool autoDetectionOn();
    static bool isAuto(bool v6);
    static SettingValue defaultValue(int setting);

    template <typename T>
    bool findDetected(int setting, T& value) const;
    void putDetected(int setting, const SettingValue& value);
    bool overlayEmpty() const;
    ListenerSettings listenerSettings() const;
    void resetOverlay(bool v6, bool toDefaults);

    void detect();
    void detectIpv4Mode(bool& needsMapping);
    void detectIpv6Mode();
    void failDetection(const std::string& reason, bool v4, bool v6);
    void setStatus(const std::string& message, bool v4, bool v6);
    void stopSockets();
    void restartListeners();
    void openSockets();
    void closeFamily(bool v6);
    void startPortMapping();
    void startManualMapping(bool v6);
    bool beginFamilyMapping(bool v6);
    void finishFamily(bool v6, bool failed);

    MappingManager& mapping(bool v6) noexcept { return v6 ? mapper6 : mapper4; }
    std::atomic<bool>& running(bool v6) noexcept { return v6 ? running6 : running4; }
    std::atomic<bool>& autoDetected(bool v6) noexcept { return v6 ? autoDetected6 : autoDetected4; }

    std::atomic<bool> autoDetected4{ false };
    std::atomic<bool> autoDetected6{ false };
    std::atomic<bool> running4{ false };
    std::atomic<bool> running6{ false };
    // The IPv4 mapping under way was started by a detection (detection never maps IPv6).
    std::atomic<bool> detectionMapping4{ false };
    // Set by stopListeners; read and written under detectionCS.
    bool shutDown = false;
    std::string status4;
    std::string status6;
    std::unordered_map<int, SettingValue> autoSettings;
    mutable SharedMutex settingsCS;
    std::recursive_mutex detectionCS;
    MappingManager mapper4{ false };
    MappingManager mapper6{ true };
};

} // namespace vesk

#endif
