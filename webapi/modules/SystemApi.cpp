/*
 * Answers the system routes from process-wide managers and keeps no state of its own beyond the
 * listener registration. Away changes take one path whatever caused them: the route only sets the
 * mode on the activity manager, and the listener callback sends the event. Restart and shut-down
 * are handed to an action thread through one holder shared by all sessions, so their handlers
 * return before the action begins.
 */
#include "modules/SystemApi.h"

#include "api/JsonFields.h"
#include "api/WebUserManager.h"
#include "modules/SystemActionThread.h"
#include "server/WebServerManager.h"

#include <torvane/ActivityManager.h>
#include <torvane/ClientManager.h>
#include <torvane/LanguageList.h>
#include <torvane/SystemUtil.h>
#include <torvane/TimerManager.h>
#include <torvane/Version.h>

namespace webserver {

using vesk::ActivityManager;
using vesk::AwayMode;
using vesk::SystemUtil;

namespace {

// Shared by every session: the latest restart or shut-down that was asked for. Never destroyed, since
// an action may still be waiting when the process exits.
SystemActionThread::Holder& systemActions() {
    static auto* holder = new SystemActionThread::Holder;
    return *holder;
}

// The default branch covers AWAY_OFF and also any mode without a case here, so a mode added later
// reads as "off" until it gets its own name.
std::string awayModeName(AwayMode mode) {
    switch (mode) {
        case vesk::AWAY_IDLE:
            return "idle";
        case vesk::AWAY_MANUAL:
            return "manual";
        default:
            return "off";
    }
}

} // namespace

// Reading and setting the away state is open to any access, while the two routes that stop
// something need ADMIN. The listener is added last, once the routes are in place, because an away
// event may arrive on another thread as soon as it is registered.
SystemApi::SystemApi(Session* session) : SubscribableApiModule(session, Access::ANY, {"away_state"}) {
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("stats")}, &SystemApi::handleGetStats);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("away")}, &SystemApi::handleGetAwayState);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("away")}, &SystemApi::handleSetAwayState);
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {literal("restart_web")}, &SystemApi::handleRestartWeb);
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {literal("shutdown")}, &SystemApi::handleShutdown);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("system_info")}, &SystemApi::handleGetSystemInfo);
    ActivityManager::getInstance()->addListener(this);
}

SystemApi::~SystemApi() {
    ActivityManager::getInstance()->removeListener(this);
}

nlohmann::json SystemApi::getSystemInfo() {
    const auto* clients = vesk::ClientManager::getInstance();
    // The client manager may be absent, in which case "cid" is an empty string and the remaining
    // members are still filled in.
    return {
        {"api_version", 1},
        {"api_feature_level", 8},
        {"path_separator", "/"},
        {"platform", SystemUtil::getPlatform()},
        {"hostname", SystemUtil::getHostname()},
        {"cid", clients ? clients->getOwnCid().toBase32() : std::string()},
        {"client_version", vesk::fullVersionStringWithArch},
        {"client_started", static_cast<int64_t>(vesk::TimerManager::getStartTime())},
        {"language", vesk::LanguageList::getCurrentLocale()},
    };
}

nlohmann::json SystemApi::serializeAwayState() {
    return {{"id", awayModeName(ActivityManager::getInstance()->getAwayMode())}};
}

int SystemApi::handleGetStats(ApiRequest& request) {
    auto& server = session->getServer();
    request.setResponseData({
        {"server_threads", server.getSettings().getSettingItem(WebServerSettings::SERVER_THREADS).getNumber()},
        {"active_sessions", server.getUserManager().countUserSessions()},
    });
    return 200;
}

int SystemApi::handleGetAwayState(ApiRequest& request) {
    request.setResponseData(serializeAwayState());
    return 200;
}

int SystemApi::handleSetAwayState(ApiRequest& request) {
    const auto& value = JsonFields::lookupField("away", request.getRequestBody(), true);
    // The lenient reader still refuses null, with "Field can't be empty".
    const auto away = JsonFields::parseBool("away", value, true);
    // A client can choose only between manual and off: true gives "manual", false gives "off",
    // even when the mode was "idle" before. The answer reads the mode back from the manager
    // instead of echoing the request, so it shows what holds at that moment.
    ActivityManager::getInstance()->setAwayMode(away ? vesk::AWAY_MANUAL : vesk::AWAY_OFF);
    request.setResponseData(serializeAwayState());
    return 200;
}

// The 204 says that the action was scheduled, not that it succeeded. If the thread cannot start,
// schedule throws and the 204 is never reached.
int SystemApi::handleRestartWeb(ApiRequest&) {
    SystemActionThread::schedule(systemActions(), false);
    return 204;
}

int SystemApi::handleShutdown(ApiRequest&) {
    SystemActionThread::schedule(systemActions(), true);
    return 204;
}

int SystemApi::handleGetSystemInfo(ApiRequest& request) {
    request.setResponseData(getSystemInfo());
    return 200;
}

void SystemApi::on(vesk::ActivityManagerListener::AwayModeChanged, AwayMode) noexcept {
    // The mode of the moment is sent, which may already differ from the announced one.
    sendIfSubscribed("away_state", [] { return serializeAwayState(); });
}

} // namespace webserver
