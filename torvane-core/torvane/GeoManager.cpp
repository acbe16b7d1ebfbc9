#include "GeoManager.h"

#include "Util.h"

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

std::string GeoManager::databasePath() {
    return Util::getPath(Util::UserData) + "country_ip_db.mmdb";
}

} // namespace vesk
