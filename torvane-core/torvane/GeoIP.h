#ifndef TORVANE_GEOIP_H
#define TORVANE_GEOIP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct MMDB_s;
struct MMDB_entry_s;

namespace vesk {

// One country database in the MaxMind DB format, memory-mapped, and the country text of an address
// in the CountryFormat setting's shape ("%[2code]", "%[continent]", "%[name]" ...). The compressed
// download beside the database (path + ".gz") replaces the database on reload, but only once it has
// unpacked and opens as a database; until then the old one stays in use.
//
// Not thread-safe by itself: GeoManager keeps lookups apart from reloads.
class GeoIP {
public:
    // A download that unpacks to more is refused: a small compressed file could otherwise fill the
    // disk before it is found to be no database.
    static constexpr uint64_t maxDatabaseBytes = 256 * 1024 * 1024;

    explicit GeoIP(std::string path);
    ~GeoIP();
    GeoIP(const GeoIP&) = delete;
    GeoIP& operator=(const GeoIP&) = delete;

    // Empty without a database, for an address the database does not know, and for anything that
    // is not a numeric address.
    std::string getCountry(const std::string& ip) const;
    // False when the download did not unpack into a database; the old one then stays.
    bool reload();
    // Puts the download beside the database file in its place, once it has unpacked and opens as
    // a database; false otherwise, and the file stays as it was.
    static bool unpackDatabase(const std::string& file);

    bool isOpen() const noexcept { return database != nullptr; }
    const std::string& getNameLanguage() const noexcept { return nameLanguage; }

    // The language of the database's country names for an interface locale.
    static std::string nameLanguageOf(const std::string& locale);

private:
    struct MmdbCloser {
        void operator()(MMDB_s* database) const noexcept;
    };
    using Database = std::unique_ptr<MMDB_s, MmdbCloser>;

    static Database openDatabase(const std::string& file);
    static std::string readText(MMDB_entry_s& entry, const std::vector<const char*>& path);

    Database database;
    const std::string path;
    const std::string nameLanguage;
};

} // namespace vesk

#endif
