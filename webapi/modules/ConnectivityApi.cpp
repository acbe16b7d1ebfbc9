#include "modules/ConnectivityApi.h"

#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>

namespace webserver {

using vesk::ConnectivityManager;
using vesk::ResourceManager;
using S = vesk::SettingsManager;

namespace {

constexpr int modeDisabled = -1;

ConnectivityManager& connectivity() {
    return *ConnectivityManager::getInstance();
}

std::string orUndefined(const std::string& value) {
    return value.empty() ? "undefined" : value;
}

// The localised name of the family's incoming mode, or "Invalid configuration" for a value that
// has none.
std::string modeName(S::IntSetting modeSetting) {
    const auto options = S::getInstance()->getEnumOptions(modeSetting, true);
    const auto option = options.find(S::getInstance()->getInt(modeSetting));
    return option == options.end() ? "Invalid configuration" : ResourceManager::getString(option->second);
}

} // namespace

ConnectivityApi::ConnectivityApi(Session* session)
    : SubscribableApiModule(session, Access::SETTINGS_VIEW,
                            {"connectivity_detection_message", "connectivity_detection_started",
                             "connectivity_detection_finished"}) {
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("status")}, &ConnectivityApi::handleGetStatus);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("detect")}, &ConnectivityApi::handleDetect);
    connectivity().addListener(this);
}

ConnectivityApi::~ConnectivityApi() {
    connectivity().removeListener(this);
}

json ConnectivityApi::serializeStatus(bool v6) {
    const auto& settings = *S::getInstance();
    const auto modeSetting = v6 ? S::IncomingConnections6 : S::IncomingConnections;
    const bool enabled = settings.getInt(modeSetting) != modeDisabled;
    const bool autoDetect =
        enabled && settings.getBool(v6 ? S::AutoDetectIncomingConnection6 : S::AutoDetectIncomingConnection);
    return {
        {"auto_detect", autoDetect},
        {"enabled", enabled},
        {"text", autoDetect ? connectivity().getStatusText(v6) : modeName(modeSetting)},
        {"bind_address", orUndefined(connectivity().getStr(v6 ? S::BindAddress6 : S::BindAddress))},
        {"external_ip", orUndefined(connectivity().getStr(v6 ? S::ExternalIp6 : S::ExternalIp))},
    };
}

int ConnectivityApi::handleGetStatus(ApiRequest& request) {
    const auto& connections = *vesk::ConnectionManager::getInstance();
    request.setResponseData({
        {"status_v4", serializeStatus(false)},
        {"status_v6", serializeStatus(true)},
        {"tcp_port", connections.getPort()},
        {"tls_port", connections.getSecurePort()},
        {"udp_port", vesk::SearchManager::getInstance()->getPort()},
    });
    return 200;
}

int ConnectivityApi::handleDetect(ApiRequest&) {
    connectivity().runAutoDetection();
    return 204;
}

void ConnectivityApi::on(vesk::ConnectivityManagerListener::Message, const std::string& message) noexcept {
    sendIfSubscribed("connectivity_detection_message", [&message] { return json(message); });
}

void ConnectivityApi::on(vesk::ConnectivityManagerListener::Started, bool v6) noexcept {
    sendIfSubscribed("connectivity_detection_started", [v6] { return json{{"v6", v6}}; });
}

void ConnectivityApi::on(vesk::ConnectivityManagerListener::Finished, bool v6, bool failed) noexcept {
    sendIfSubscribed("connectivity_detection_finished", [v6, failed] { return json{{"v6", v6}, {"failed", failed}}; });
}

} // namespace webserver
