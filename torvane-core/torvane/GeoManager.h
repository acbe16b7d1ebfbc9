#ifndef TORVANE_GEOMANAGER_H
#define TORVANE_GEOMANAGER_H

#include "CriticalSection.h"
#include "GeoIP.h"
#include "Singleton.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// The one country database of the process: opened by the start-up while GetUserCountry is on,
// refreshed by the update manager after a download, closed at shut-down.
//
// Any thread may look up countries while another opens, refreshes or closes the database: geoLock
// is held shared by lookups and exclusively by everything that changes geo. unpackCS is taken
// before it by whatever may unpack the download, as both write the same temporary file.
class GeoManager : public Singleton<GeoManager> {
public:
    ~GeoManager() override;

    void openDatabase();
    void closeDatabase();
    // Puts the download beside the database in its place, also while none is open, so that the
    // next open finds it; false when it did not unpack into a database.
    bool refreshDatabase();
    std::string lookupCountry(const std::string& ip) const;
    // Changes whenever the answers of lookupCountry may change (a database opened, refreshed or
    // closed, the manager gone, another country format), so what was made from them knows when to
    // be made again.
    static uint64_t getDatabaseGeneration();

    // "country_ip_db.mmdb" in the user data directory; its download is this path + ".gz".
    static std::string databasePath();

private:
    static void databaseChanged() noexcept { databaseGeneration.fetch_add(1, std::memory_order_acq_rel); }

    static std::atomic<uint64_t> databaseGeneration;
    CriticalSection unpackCS;
    mutable SharedMutex geoLock;
    std::unique_ptr<GeoIP> geo;
};

} // namespace vesk

#endif
