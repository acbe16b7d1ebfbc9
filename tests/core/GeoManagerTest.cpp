/*
 * Tests the country lookup from its database file to the formatted answer. A compressed download
 * next to the database is unpacked at opening if the database is missing, or whenever a refresh is
 * asked for, and replaces the old file only if it proves usable. The tests write small databases
 * with distinct country codes, so the code a lookup returns tells which file is in use. They also
 * cover damaged and oversized downloads, refreshing while closed, and lookups running during
 * replacement.
 */
#include <torvane/File.h>
#include <torvane/GeoIP.h>
#include <torvane/GeoManager.h>
#include <torvane/SettingsManager.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCountryDatabase.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using test::TestCountryDatabase;

// Gives each test its own configuration directory and manager instances. The declaration order
// matters: members are built top down and destroyed in reverse, so the directory is there before
// the managers and outlives them.
class GeoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so the tests need no check of
        // their own.
        if (!TestCountryDatabase::available())
            GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    }

    GeoManager& geo() { return *GeoManager::getInstance(); }
    static std::string database() { return GeoManager::databasePath(); }
    static std::string download() { return GeoManager::databasePath() + ".gz"; }

    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, GeoManager> instances;
};

TEST_F(GeoManagerTest, DatabaseLivesInTheUserDataDirectory) {
    EXPECT_EQ(database(), Util::getPath(Util::UserData) + "country_ip_db.mmdb");
}

TEST_F(GeoManagerTest, LookupsFormatTheCountryOfKnownAddressesOnly) {
    ASSERT_TRUE(TestCountryDatabase::write(database(), "FI"));
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "FI");
    EXPECT_EQ(geo().lookupCountry("2001:db8::5"), "FI");
    // An address outside the test network, an empty text, a host name and two malformed addresses:
    // all give an empty answer and no error.
    for (const char* unknown : { "10.2.0.1", "", "host.example", "10.1.2.300", "::ffff:zz" })
        EXPECT_EQ(geo().lookupCountry(unknown), "") << unknown;

    // Takes effect on the next lookup, without opening the database again.
    SettingsManager::getInstance()->setStr(SettingsManager::CountryFormat, "%[2code] (%[continent]) %[name]/%[officialname]");
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "FI (EU) Land FI/Land FI");
}

// What was made from the answers is made again when the format changes them.
TEST_F(GeoManagerTest, TheGenerationFollowsTheCountryFormat) {
    ASSERT_TRUE(TestCountryDatabase::write(database(), "FI"));
    geo().openDatabase();
    auto& settings = *SettingsManager::getInstance();
    const uint64_t codeOnly = GeoManager::getDatabaseGeneration();
    // Asking twice without a change gives the same value, so a caller can compare it with the one
    // it stored.
    EXPECT_EQ(GeoManager::getDatabaseGeneration(), codeOnly);

    settings.setStr(SettingsManager::CountryFormat, "%[name]");
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "Land FI");
    EXPECT_NE(GeoManager::getDatabaseGeneration(), codeOnly);

    settings.setStr(SettingsManager::CountryFormat, settings.getDefault(SettingsManager::CountryFormat));
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "FI");
    // Back at the default format the first value returns. The generation therefore stands for the
    // state itself and does not merely count changes.
    EXPECT_EQ(GeoManager::getDatabaseGeneration(), codeOnly);
}

TEST_F(GeoManagerTest, NamesComeInTheLanguageOfTheInterface) {
    // A full match such as pt-BR is kept, de-DE is cut to its language, and a locale without names
    // of its own, like fi-FI or an empty one, falls back to English.
    const struct {
        const char* locale;
        const char* language;
    } cases[] = { { "pt-BR", "pt-BR" }, { "de-DE", "de" }, { "en-US", "en" }, { "ru-RU", "ru" }, { "fi-FI", "en" }, { "", "en" } };
    for (const auto& c : cases)
        EXPECT_EQ(GeoIP::nameLanguageOf(c.locale), c.language) << c.locale;
}

TEST_F(GeoManagerTest, WithoutADatabaseEverythingIsEmpty) {
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "");
    // Opening and then refreshing with neither a database nor a download present must leave
    // lookups empty rather than fail.
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "");
    geo().refreshDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "");
}

TEST_F(GeoManagerTest, DownloadIsUnpackedOnlyWhenTheDatabaseIsMissingOrOnReload) {
    ASSERT_TRUE(TestCountryDatabase::writeCompressed(download(), "SE"));
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "SE");

    // A present database is opened as it stands at start-up.
    ASSERT_TRUE(TestCountryDatabase::writeCompressed(download(), "NO"));
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "SE");

    // Only the explicit refresh unpacks the waiting download over the existing database; the
    // temporary file beside it must be gone afterwards.
    geo().refreshDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "NO");
    EXPECT_EQ(File::getSize(database() + ".new"), -1);
}

TEST_F(GeoManagerTest, DamagedDownloadLeavesTheDatabaseInUse) {
    ASSERT_TRUE(TestCountryDatabase::write(database(), "FI"));
    geo().openDatabase();
    // Compared after each bad download, to show that the file on disk was not touched. The second
    // sample below is given with its length, as it contains zero bytes at which a plain C string
    // would end.
    const int64_t size = File::getSize(database());

    // Not gzip at all, then gzip of something that is no database.
    for (const std::string& bytes : { std::string("<html>moved</html>"),
                                      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23) }) {
        File::writeFile(download(), bytes);
        geo().refreshDatabase();
        EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "FI");
        EXPECT_EQ(File::getSize(database()), size);
        EXPECT_EQ(File::getSize(database() + ".new"), -1);
    }

    // So far the answers could have come from the database already open; reopening shows that the
    // file itself still works.
    geo().closeDatabase();
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "FI");
}

// Country display may be switched off while a download runs; what it brings must count all the same.
TEST_F(GeoManagerTest, ADownloadRefreshedWhileTheDatabaseIsClosedTakesEffectAtTheNextOpen) {
    ASSERT_TRUE(TestCountryDatabase::write(database(), "FI"));
    ASSERT_TRUE(TestCountryDatabase::writeCompressed(download(), "NO"));
    // Succeeds although no database is open, and the next opening must answer from the download
    // and not from the FI file that was there before.
    EXPECT_TRUE(geo().refreshDatabase());
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "NO");

    geo().closeDatabase();
    File::writeFile(download(), "<html>moved</html>");
    // The result is false for an unusable download, and the database unpacked before stays in
    // place.
    EXPECT_FALSE(geo().refreshDatabase());
    geo().openDatabase();
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "NO");
}

// A database that still opens after it was blown up with unused bytes ahead of its metadata.
bool writeCompressedPadded(const std::string& bytes, const std::string& packed, uint64_t unpackedSize) {
    const std::string metadataMarker = "\xAB\xCD\xEFMaxMind.com";
    // Searched from the back, since the metadata is the last section of the file. Everything
    // before it is written first, then the padding, then the metadata.
    const size_t metadata = bytes.rfind(metadataMarker);
    if (metadata == std::string::npos || unpackedSize < bytes.size())
        return false;
    const std::string padding(1024 * 1024, '\0');
    // Level 1 is the fastest compression, which is enough for long runs of zeros.
    gzFile out = gzopen(packed.c_str(), "wb1");
    if (!out)
        return false;
    bool written = gzwrite(out, bytes.data(), static_cast<unsigned>(metadata)) == static_cast<int>(metadata);
    // Writes the padding in steps of at most 1 MiB, so its full size is never held in memory; the
    // last step takes what is left. A failed write ends the loop.
    for (uint64_t left = unpackedSize - bytes.size(); written && left > 0;) {
        const auto step = static_cast<unsigned>(std::min<uint64_t>(left, padding.size()));
        written = gzwrite(out, padding.data(), step) == static_cast<int>(step);
        left -= step;
    }
    const size_t tail = bytes.size() - metadata;
    written = written && gzwrite(out, bytes.data() + metadata, static_cast<unsigned>(tail)) == static_cast<int>(tail);
    // gzclose comes first so that it runs even after a failed write. It also flushes, so an error
    // may appear only here.
    return gzclose(out) == Z_OK && written;
}

TEST_F(GeoManagerTest, DownloadThatUnpacksBeyondTheLimitIsRefused) {
    ASSERT_TRUE(TestCountryDatabase::write(config.file("small.mmdb"), "DK"));
    const std::string source = config.read("small.mmdb");
    // The 4 MiB case proves that a padded database opens at all; the refusal one byte above the
    // limit can then be blamed on the size alone.
    for (const uint64_t size : { uint64_t(4 * 1024 * 1024), GeoIP::maxDatabaseBytes + 1 }) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(writeCompressedPadded(source, download(), size));
        // The database must be closed and gone, or opening would use it and leave the download
        // alone.
        geo().closeDatabase();
        File::deleteFile(database());
        geo().openDatabase();
        const bool taken = size <= GeoIP::maxDatabaseBytes;
        EXPECT_EQ(geo().lookupCountry("10.1.2.3"), taken ? "DK" : "");
        // A refused download leaves no database at all, and neither case may leave a temporary
        // file.
        EXPECT_EQ(File::getSize(database()), taken ? static_cast<int64_t>(size) : -1);
        EXPECT_EQ(File::getSize(database() + ".new"), -1);
        EXPECT_EQ(File::getSize(database() + ".new.tmp"), -1);
    }
}

TEST_F(GeoManagerTest, LookupsGoOnWhileTheDatabaseIsReplaced) {
    ASSERT_TRUE(TestCountryDatabase::write(database(), "FI"));
    ASSERT_TRUE(TestCountryDatabase::writeCompressed(download(), "SE"));
    geo().openDatabase();
    std::atomic<bool> stop{ false };
    std::atomic<int> odd{ 0 };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string country = geo().lookupCountry("10.1.2.3");
                // Empty is allowed, as a lookup may fall between closing and opening. Anything
                // else must be the whole code of the old or the new database.
                if (!country.empty() && country != "FI" && country != "SE")
                    ++odd;
            }
        });
    }
    // The first refresh changes FI to SE; later rounds unpack the same download again, to keep
    // replacing the file under the readers.
    for (int i = 0; i < 8; ++i) {
        geo().refreshDatabase();
        geo().closeDatabase();
        geo().openDatabase();
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(odd, 0);
    EXPECT_EQ(geo().lookupCountry("10.1.2.3"), "SE");
}

} // namespace
} // namespace vesk
