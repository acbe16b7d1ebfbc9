#include "ActivityManager.h"

#include "ClientManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <ctime>

namespace vesk {

ActivityManager::ActivityManager() : lastActivity(TimerManager::getTick()) {
    TimerManager::getInstance()->addListener(this);
    SettingsManager::getInstance()->addListener(this);
}

ActivityManager::~ActivityManager() {
    TimerManager::getInstance()->removeListener(this);
    SettingsManager::getInstance()->removeListener(this);
}

void ActivityManager::setAwayMode(AwayMode newMode) {
    {
        std::lock_guard<std::mutex> l(modeMutex);
        if (!changeMode(newMode))
            return;
    }
    announceMode();
}

bool ActivityManager::changeMode(AwayMode newMode) {
    if (newMode == mode)
        return false;

    auto* settings = SettingsManager::getInstance();
    if (newMode == AWAY_IDLE) {
        if (settings->getInt(SettingsManager::AwayIdleTime) <= 0)
            return false;
    } else if (newMode == AWAY_MANUAL) {
        settings->setBool(SettingsManager::Away, true);
    } else if (mode == AWAY_MANUAL) {
        settings->setBool(SettingsManager::Away, false);
    }
    mode = newMode;

    // Entering away starts its idle time. Leaving it is the user's doing too, so the timer must not
    // count the time spent away and turn idle at once; activity reported ahead of the clock stays.
    const uint64_t now = TimerManager::getTick();
    if (newMode != AWAY_OFF || lastActivity < now)
        lastActivity = now;
    return true;
}

void ActivityManager::announceMode() {
    // The hubs announce the away state in the own information.
    if (auto* clients = ClientManager::getInstance())
        clients->resendOwnInfo();

    std::lock_guard<std::recursive_mutex> l(announceMutex);
    const AwayMode current = mode;
    if (current == announced)
        return;
    announced = current;
    fire(ActivityManagerListener::AwayModeChanged(), current);
}

void ActivityManager::recordActivity(uint64_t tick) {
    {
        std::lock_guard<std::mutex> l(modeMutex);
        if (tick < lastActivity)
            return;
        lastActivity = tick;
        if (mode == AWAY_MANUAL || !changeMode(AWAY_OFF))
            return;
    }
    announceMode();
}

std::string ActivityManager::formatAwayMessage(const std::string& format, ParameterMap& params) const {
    // Read before the clock, and never ahead of it: activity reported meanwhile is no idle time.
    const uint64_t last = lastActivity;
    const uint64_t now = TimerManager::getTick();
    const auto idleSeconds = static_cast<int64_t>((now > last ? now - last : 0) / 1000);
    params["idleTI"] = Util::formatSeconds(idleSeconds, false);
    return Util::formatParams(format, params, nullptr, std::time(nullptr));
}

void ActivityManager::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    {
        std::lock_guard<std::mutex> l(modeMutex);
        // A negative time from the API counts as off instead of wrapping around.
        const int idleMinutes = SettingsManager::getInstance()->getInt(SettingsManager::AwayIdleTime);
        const bool due = idleMinutes > 0 && lastActivity + static_cast<uint64_t>(idleMinutes) * 60 * 1000 < tick;
        if (!due || mode != AWAY_OFF || !changeMode(AWAY_IDLE))
            return;
    }
    announceMode();
}

void ActivityManager::on(SettingsManagerListener::Loaded, bool) noexcept {
    if (SettingsManager::getInstance()->getBool(SettingsManager::Away))
        setAwayMode(AWAY_MANUAL);
}

} // namespace vesk
