#ifndef TORVANE_GEOMANAGER_H
#define TORVANE_GEOMANAGER_H

#include "CriticalSection.h"
#include "GeoIP.h"
#include "Singleton.h"

#include <memory>
#include <string>

namespace vesk {

// The one country database of the process: opened by the start-up while GetUserCountry is on,
// refreshed by the update manager after a download, closed at shut-down.
//
// Any thread may look up countries while another opens, refreshes or closes the database: geoLock
// is held shared by lookups and exclusively by everything that changes geo.
class GeoManager : public Singleton<GeoManager> {
public:
    void openDatabase();
    void closeDatabase();
    // False when a database is open and the download beside it did not replace it.
    bool refreshDatabase();
    std::string lookupCountry(const std::string& ip) const;

    // "country_ip_db.mmdb" in the user data directory; its download is this path + ".gz".
    static std::string databasePath();

private:
    mutable SharedMutex geoLock;
    std::unique_ptr<GeoIP> geo;
};

} // namespace vesk

#endif
