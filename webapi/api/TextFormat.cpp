/*
 * Builds short display texts by joining a value with its country or by listing a user's nicks.
 */
#include "api/TextFormat.h"

#include <torvane/ClientManager.h>
#include <torvane/GeoManager.h>
#include <torvane/Util.h>

namespace webserver {

std::string TextFormat::joinWithParens(const std::string& inner, const std::string& outer) {
    return outer.empty() ? inner : outer + " (" + inner + ")";
}

std::string TextFormat::formatIpWithCountry(const std::string& ip) {
    const auto* geo = vesk::GeoManager::getInstance();
    // Without a country database the country counts as empty, so the address comes back alone.
    return joinWithParens(ip, geo ? geo->lookupCountry(ip) : std::string());
}

std::string TextFormat::formatNicks(const vesk::HintedUser& user) {
    return vesk::Util::listToString(vesk::ClientManager::getInstance()->getNicks(user), false, true);
}

} // namespace webserver
