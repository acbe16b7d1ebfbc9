/*
 * Checks how TextFormat turns addresses and users into display text. The fixture gives the tests a
 * config directory and the managers behind the country and nick lookups. A test first checks the
 * bare case, such as no country database or a user on one hub, then adds data and checks how the
 * same call's result changes.
 */
#include "api/TextFormat.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/GeoManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCountryDatabase.h"

#include <gtest/gtest.h>

namespace webserver {
namespace {

class TextFormatTest : public ::testing::Test {
protected:
    // Declared before the managers, so it is set up first and torn down after them.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::ConnectivityManager, vesk::TimerManager,
                                vesk::ShareManager, vesk::FavoriteManager, vesk::ClientManager, vesk::GeoManager>
        instances;
};

TEST_F(TextFormatTest, TheOuterTextCarriesTheInnerOneInParentheses) {
    EXPECT_EQ(TextFormat::joinWithParens("10.0.0.1", "FI"), "FI (10.0.0.1)");
    EXPECT_EQ(TextFormat::joinWithParens("10.0.0.1", ""), "10.0.0.1");
    EXPECT_EQ(TextFormat::joinWithParens("", ""), "");
}

TEST_F(TextFormatTest, AnAddressWithoutAKnownCountryStandsAlone) {
    EXPECT_EQ(TextFormat::formatIpWithCountry("10.1.2.3"), "10.1.2.3") << "no database loaded";
    EXPECT_EQ(TextFormat::formatIpWithCountry(""), "");

    // The checks above need no database; the rest builds one with outside tools.
    if (!vesk::test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    ASSERT_TRUE(vesk::test::TestCountryDatabase::write(vesk::GeoManager::databasePath(), "FI"));
    vesk::GeoManager::getInstance()->openDatabase();
    EXPECT_EQ(TextFormat::formatIpWithCountry("10.1.2.3"), "FI (10.1.2.3)");
    // The same database has no country for this address, so no empty parentheses may appear.
    EXPECT_EQ(TextFormat::formatIpWithCountry("10.2.0.1"), "10.2.0.1");
}

TEST_F(TextFormatTest, OneNickStandsAloneAndSeveralAreBracketed) {
    vesk::test::HubUserFactory first("adc://first.example:1511");
    vesk::test::HubUserFactory second("adc://second.example:1511");
    const auto bob = first.join("bob");
    const vesk::HintedUser hinted(bob->getUser(), "adc://first.example:1511");
    EXPECT_EQ(TextFormat::formatNicks(hinted), "bob");

    // The same user joins a second hub as alice, who is listed first although bob joined earlier.
    second.join(bob->getUser(), "alice");
    EXPECT_EQ(TextFormat::formatNicks(hinted), "[alice, bob]");

    // A user who joined no hub has no nick, so the CID in braces takes its place.
    const auto stranger = vesk::ClientManager::getInstance()->getUser(vesk::CID("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA"));
    EXPECT_EQ(TextFormat::formatNicks({stranger, ""}), "{ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA}");
}

} // namespace
} // namespace webserver
