#include "GeoManager.h"

#include "SettingsManager.h"
#include "Util.h"

#include <functional>

namespace vesk {

std::atomic<uint64_t> GeoManager::databaseGeneration{0};

GeoManager::~GeoManager() {
    databaseChanged();
}

void GeoManager::openDatabase() {
    // Built outside geoLock, so lookups go on while opening unpacks the download.
    Lock unpacking(unpackCS);
    auto opened = std::make_unique<GeoIP>(databasePath());
    WLock l(geoLock);
    geo.swap(opened);
    databaseChanged();
}

void GeoManager::closeDatabase() {
    WLock l(geoLock);
    geo.reset();
    databaseChanged();
}

bool GeoManager::refreshDatabase() {
    Lock unpacking(unpackCS);
    WLock l(geoLock);
    const bool refreshed = geo ? geo->reload() : GeoIP::unpackDatabase(databasePath());
    databaseChanged();
    return refreshed;
}

std::string GeoManager::lookupCountry(const std::string& ip) const {
    if (ip.empty())
        return {};
    RLock l(geoLock);
    return geo ? geo->getCountry(ip) : std::string();
}

uint64_t GeoManager::getDatabaseGeneration() {
    // Nothing tells of a new country format, so its value is part of the generation.
    const auto* settings = SettingsManager::getInstance();
    const std::string format = settings ? settings->getStr(SettingsManager::CountryFormat) : std::string();
    return databaseGeneration.load(std::memory_order_acquire) ^ std::hash<std::string>{}(format);
}

std::string GeoManager::databasePath() {
    return Util::getPath(Util::UserData) + "country_ip_db.mmdb";
}

} // namespace vesk
