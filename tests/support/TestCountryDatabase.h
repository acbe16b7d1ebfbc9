#ifndef TORVANE_TESTS_TESTCOUNTRYDATABASE_H
#define TORVANE_TESTS_TESTCOUNTRYDATABASE_H

#include <string>

namespace vesk::test {

// Tiny country databases made at test time with the system's MaxMind DB writer (Perl): 10.1.0.0/16
// and 2001:db8::/32 belong to the country code given, on the continent "EU", named "Land CODE" in
// English, "Staat CODE" in German and "País CODE" in Brazilian Portuguese.
struct TestCountryDatabase {
    // Whether the writer and mmdblookup are installed; tests skip without them.
    static bool available();
    // Writes the database and checks it with mmdblookup; false when either failed.
    static bool write(const std::string& path, const std::string& code);
    // Writes the database gzip-compressed, as the update service serves it.
    static bool writeCompressed(const std::string& path, const std::string& code);
};

} // namespace vesk::test

#endif
