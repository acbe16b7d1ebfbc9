/*
 * Turns a numeric address into country text by looking it up in a memory-mapped MaxMind DB file
 * and filling in the CountryFormat setting. Opening goes through openDatabase, which gives either
 * a working handle or null, so a null handle is the one sign that no database is in use. The
 * constructor tries the file on disk first and falls back to the packed download, while reload
 * starts from the download. Lookups read straight out of the mapping, so the handle must stay in
 * place until the text is built.
 */
#include "GeoIP.h"

#include "Exception.h"
#include "File.h"
#include "LanguageList.h"
#include "SettingsManager.h"
#include "Util.h"
#include "ZUtils.h"

#include <maxminddb.h>

#include <ctime>
#include <map>

namespace vesk {

namespace {

const std::map<std::string, std::string> nameLanguages = {
    { "de-DE", "de" }, { "en-US", "en" }, { "es-ES", "es" }, { "fr-FR", "fr" }, { "pt-BR", "pt-BR" }, { "ru-RU", "ru" },
};

} // namespace

void GeoIP::MmdbCloser::operator()(MMDB_s* opened) const noexcept {
    MMDB_close(opened);
    delete opened;
}

std::string GeoIP::nameLanguageOf(const std::string& locale) {
    // A locale outside the table falls back to English: "de-DE" gives "de", "sv-SE" gives "en".
    const auto found = nameLanguages.find(locale);
    return found == nameLanguages.end() ? "en" : found->second;
}

GeoIP::GeoIP(std::string databasePath)
    : path(std::move(databasePath)), nameLanguage(nameLanguageOf(LanguageList::getCurrentLocale())) {
    if (File::getSize(path) > 0)
        database = openDatabase(path);
    // Reached both when there is no file and when the one there does not open, so a good download
    // can replace a damaged database at start-up.
    if (!database && unpackDatabase(path))
        database = openDatabase(path);
}

GeoIP::~GeoIP() = default;

GeoIP::Database GeoIP::openDatabase(const std::string& file) {
    Database opened(new MMDB_s{});
    if (MMDB_open(file.c_str(), MMDB_MODE_MMAP, opened.get()) != MMDB_SUCCESS) {
        // A failed open leaves nothing to close.
        delete opened.release();
        return nullptr;
    }
    return opened;
}

// Unpacks beside the database and checks the result before it takes the database's place, so a
// damaged or foreign download never costs the database in use.
bool GeoIP::unpackDatabase(const std::string& file) {
    const std::string packed = file + ".gz";
    const std::string unpacked = file + ".new";
    if (File::getSize(packed) <= 0)
        return false;
    try {
        GZ::decompress(packed, unpacked, maxDatabaseBytes);
        // The handle is a temporary, closed again before the rename below.
        if (!openDatabase(unpacked))
            throw Exception("Not a country database");
        // A mapping of the old file keeps reading the old contents.
        File::renameFile(unpacked, file);
    } catch (const Exception&) {
        File::deleteFile(unpacked);
        return false;
    }
    return true;
}

bool GeoIP::reload() {
    if (!unpackDatabase(path))
        return false;
    database = openDatabase(path);
    return database != nullptr;
}

std::string GeoIP::readText(MMDB_entry_s& entry, const std::vector<const char*>& valuePath) {
    std::vector<const char*> terminated = valuePath;
    // libmaxminddb follows the path until it meets a null pointer, so one is added to a copy of
    // the caller's list.
    terminated.push_back(nullptr);
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&entry, &data, terminated.data()) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return {};
    // Strings in the database have a length and no terminating zero.
    return std::string(data.utf8_string, data.data_size);
}

std::string GeoIP::getCountry(const std::string& ip) const {
    if (!database || ip.empty())
        return {};
    int resolverError = 0;
    int databaseError = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(database.get(), ip.c_str(), &resolverError, &databaseError);
    if (resolverError != 0 || databaseError != MMDB_SUCCESS || !result.found_entry)
        return {};

    MMDB_entry_s entry = result.entry;
    // Each callback holds its own copy of entry, and is mutable because readText takes it by
    // non-const reference.
    const auto countryName = [this, entry]() mutable {
        return readText(entry, { "country", "names", nameLanguage.c_str() });
    };
    const ParameterMap params = {
        { "2code", std::function<std::string()>([entry]() mutable { return readText(entry, { "country", "iso_code" }); }) },
        { "continent", std::function<std::string()>([entry]() mutable { return readText(entry, { "continent", "code" }); }) },
        { "engname", std::function<std::string()>(countryName) },
        { "name", std::function<std::string()>(countryName) },
        { "officialname", std::function<std::string()>(countryName) },
    };
    return Util::formatParams(SettingsManager::getInstance()->getStr(SettingsManager::CountryFormat), params,
                              nullptr, std::time(nullptr));
}

} // namespace vesk
