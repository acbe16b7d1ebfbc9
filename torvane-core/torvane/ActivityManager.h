#ifndef TORVANE_ACTIVITYMANAGER_H
#define TORVANE_ACTIVITYMANAGER_H

#include "ActivityManagerListener.h"
#include "SettingsManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "Util.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk {

// The away state of the whole client. Only manual away is stored (in the Away setting), so it
// survives a restart; idle follows the activity that the web clients report.
class ActivityManager : public Speaker<ActivityManagerListener>,
                        public Singleton<ActivityManager>,
                        private TimerManagerListener,
                        private SettingsManagerListener {
public:
    ActivityManager();
    ~ActivityManager() override;

    bool isAwayActive() const noexcept { return mode != AWAY_OFF; }
    AwayMode getAwayMode() const noexcept { return mode; }

    void setAwayMode(AwayMode newMode);
    // Reported activity ends idle away, never manual away.
    void recordActivity(uint64_t tick);

    // The away message with "idleTI" set to the time since the last activity.
    std::string formatAwayMessage(const std::string& format, ParameterMap& params) const;

private:
    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(SettingsManagerListener::Loaded, bool loaded) noexcept override;

    // The change with its stored Away setting; false when it changes nothing. Needs modeMutex.
    bool changeMode(AwayMode newMode);
    // Outside modeMutex: the hubs and listeners read the mode of the moment.
    void announceMode();

    // Changed from the timer, the web server and the start-up threads, each change decided and made
    // under modeMutex, so that none is undone by another decided on the mode it replaced; read freely.
    std::mutex modeMutex;
    std::atomic<AwayMode> mode{AWAY_OFF};
    std::atomic<uint64_t> lastActivity;

    // Announcements of changes made at once on several threads can run in any order: each sends
    // the mode in force, under announceMutex, and only when it differs from the one last sent, so
    // the listeners always end with the mode in force. Recursive, so that a listener that changes
    // the mode does not deadlock.
    std::recursive_mutex announceMutex;
    AwayMode announced = AWAY_OFF;
};

} // namespace vesk

#endif
