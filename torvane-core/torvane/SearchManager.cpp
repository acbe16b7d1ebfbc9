#include "SearchManager.h"

namespace vesk {

std::string SearchManager::getPort() const {
    return std::string();
}

void SearchManager::respond(const AdcCommand&, const OnlineUserPtr&, bool, const std::string&, int) {}

void SearchManager::onRES(const AdcCommand&, const UserPtr&, const std::string&) {}

void SearchManager::onPSR(const AdcCommand&, const UserPtr&, const std::string&) {}

void SearchManager::onPBD(const AdcCommand&, const UserPtr&) {}

} // namespace vesk
