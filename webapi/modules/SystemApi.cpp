#include "modules/SystemApi.h"

#include <torvane/ClientManager.h>
#include <torvane/LanguageList.h>
#include <torvane/TimerManager.h>
#include <torvane/Version.h>

#include <unistd.h>


namespace webserver {

std::string SystemApi::getHostname() {
    char name[128] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return name;
}

nlohmann::json SystemApi::getSystemInfo() {
    const auto* clients = vesk::ClientManager::getInstance();
    return {
        {"api_version", 1},
        {"api_feature_level", 8},
        {"path_separator", "/"},
        {"platform", getPlatform()},
        {"hostname", getHostname()},
        {"cid", clients ? clients->getOwnCid().toBase32() : std::string()},
        {"client_version", vesk::fullVersionStringWithArch},
        {"client_started", static_cast<int64_t>(vesk::TimerManager::getStartTime())},
        {"language", vesk::LanguageList::getCurrentLocale()},
    };
}

} // namespace webserver
