/*
 * Checks the JSON that Serializer makes of users, addresses and small setting values, and the diff
 * between two JSON objects. The fixture builds the managers on a temporary configuration
 * directory, and a hub factory lets users join with chosen identity fields. A plain user is
 * described over all its hubs, while a hinted user is described as seen on the hub named in the
 * hint, which is where the online flags come from. The tests of small values and diffs call the
 * functions directly and use no user.
 */
#include "api/Serializer.h"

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

#include <climits>
#include <cmath>
#include <limits>
#include <string>

namespace webserver {
namespace {

using json = nlohmann::json;
using vesk::SettingsManager;
using vesk::User;

class SerializerUserTest : public ::testing::Test {
protected:
    // Dereferences the instance unchecked, so it may be called only while the fixture's instances
    // exist.
    static vesk::ClientManager& registry() { return *vesk::ClientManager::getInstance(); }

    // Looks through the array by value, so a test can ask for one flag without fixing the order or
    // the rest.
    static bool hasFlag(const json& flags, const std::string& name) {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }

    // Members are built in this order and destroyed in reverse: the directory is there before the
    // settings are created and outlasts them, and the hub's users go before the managers do.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<SettingsManager, vesk::ConnectivityManager, vesk::TimerManager, vesk::ShareManager,
                                vesk::FavoriteManager, vesk::ClientManager, vesk::GeoManager>
        instances;
    vesk::test::HubUserFactory hub;
};

TEST_F(SerializerUserTest, AUserOnlineNowhereHasTheFallbackTextsAndIsOffline) {
    const auto user = registry().getUser(vesk::CID("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA"));
    const auto plain = Serializer::userToJson(user);
    EXPECT_EQ(plain["id"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA");
    EXPECT_EQ(plain["cid"], plain["id"]);
    // Without a nick the CID in braces takes its place.
    EXPECT_EQ(plain["nicks"], "{ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA}");
    // This is the two-character text, not an array, unlike the hub_urls below.
    EXPECT_EQ(plain["hub_names"], "[]");
    EXPECT_EQ(plain["hub_urls"], json::array());
    EXPECT_EQ(plain["flags"], json::array({"offline"}));

    const auto hinted = Serializer::hintedUserToJson({user, "adc://elsewhere.example:1511"});
    EXPECT_EQ(hinted.size(), 6u);
    EXPECT_FALSE(hinted.contains("id"));
    EXPECT_EQ(hinted["hub_url"], "adc://elsewhere.example:1511");
    // The fallback for hub names differs between the two forms: the hinted one says Offline where
    // the plain one says []. The hinted form also has a hub_url and no id.
    EXPECT_EQ(hinted["hub_names"], "Offline");
    EXPECT_EQ(hinted["flags"], json::array({"offline"}));
}

TEST_F(SerializerUserTest, AnOnlineUserHasItsNickHubAndOnlineFlags) {
    // AW 1 is what gives the away flag below, and CT 4 the op flag.
    const auto alice = hub.join("alice", {{"AW", "1"}, {"CT", "4"}});
    alice->getUser()->setFlag(User::FAVORITE);

    const auto plain = Serializer::userToJson(alice->getUser());
    EXPECT_EQ(plain["nicks"], "alice");
    EXPECT_EQ(plain["hub_names"], "adc://users.example:1511");
    EXPECT_EQ(plain["hub_urls"], json::array({"adc://users.example:1511"}));
    EXPECT_EQ(plain["flags"], json::array({"favorite"})) << "no online-user flags for a plain user";

    // The hint names the hub alice is on, so her online identity is found and its flags join the
    // favorite flag of the user itself.
    const auto hinted = Serializer::hintedUserToJson({alice->getUser(), "adc://users.example:1511"});
    EXPECT_EQ(hinted["nicks"], "alice");
    EXPECT_EQ(hinted["hub_names"], "adc://users.example:1511");
    for (const char* flag : {"favorite", "away", "op", "noconnect"})
        EXPECT_TRUE(hasFlag(hinted["flags"], flag)) << flag << " in " << hinted["flags"];
    EXPECT_FALSE(hasFlag(hinted["flags"], "offline"));
}

TEST_F(SerializerUserTest, OnlineUserFlagsFollowTheIdentity) {
    // Each row lists the complete flag set expected for its fields. CT 8 and 16 both give op, and
    // CT 32 and 64 both give hidden.
    struct Case {
        const char* nick;
        vesk::test::HubUserFactory::Fields fields;
        std::vector<std::string> expected;
    };
    // Users of a hub we never logged in to have no connect mode: they cannot be connected.
    const Case cases[] = {
        {"plain", {}, {"noconnect"}},
        {"statusaway", {{"ST", "2"}}, {"away", "noconnect"}},
        {"adcaway", {{"AW", "2"}}, {"away", "noconnect"}},
        {"owner", {{"CT", "16"}}, {"op", "noconnect"}},
        {"superuser", {{"CT", "8"}}, {"op", "noconnect"}},
        {"nmdcop", {{"OP", "1"}}, {"op", "noconnect"}},
        {"thehub", {{"CT", "32"}}, {"hidden", "noconnect"}},
        {"hiddenct", {{"CT", "64"}}, {"hidden", "noconnect"}},
        {"hiddenfield", {{"HI", "1"}}, {"hidden", "noconnect"}},
    };
    for (const auto& c : cases) {
        const auto user = hub.join(c.nick, c.fields);
        const auto flags = Serializer::getOnlineUserFlags(*user);
        // Whole sets are compared, so a flag too many fails as well as a missing one.
        EXPECT_EQ(flags, Serializer::FlagSet(c.expected.begin(), c.expected.end())) << c.nick;
    }
}

TEST_F(SerializerUserTest, NmdcUsersArePassiveByTheirFlagAndNeverUnconnectable) {
    const auto active = hub.join("active");
    active->getUser()->setFlag(User::NMDC);
    // The user is on the same kind of hub as the cases above, but the NMDC flag keeps noconnect
    // away.
    EXPECT_EQ(Serializer::getOnlineUserFlags(*active), (Serializer::FlagSet{"nmdc"}));

    const auto passive = hub.join("passive");
    passive->getUser()->setFlag(User::NMDC);
    passive->getUser()->setFlag(User::PASSIVE);
    EXPECT_EQ(Serializer::getOnlineUserFlags(*passive), (Serializer::FlagSet{"nmdc", "passive"}));
}

TEST_F(SerializerUserTest, TheOwnUserIsSelfAndPassiveOnlyWhereTheHubIsPassive) {
    const auto self = hub.joinSelf("me");
    EXPECT_EQ(Serializer::getOnlineUserFlags(*self), (Serializer::FlagSet{"self"}));

    SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);
    // The client has to take up the changed setting first. The same user object then gains the
    // passive flag, so the flags must follow the client's present state.
    std::static_pointer_cast<vesk::Client>(hub.client())->reloadSettings(false);
    EXPECT_EQ(Serializer::getOnlineUserFlags(*self), (Serializer::FlagSet{"self", "passive"}));
}

TEST_F(SerializerUserTest, AddressesCarryTheirCountryWhenADatabaseKnowsIt) {
    // An empty country leaves the bare address as the text; with FI the address moves into
    // parentheses behind it.
    EXPECT_EQ(Serializer::ipToJson("10.0.0.1", ""), (json{{"str", "10.0.0.1"}, {"country", ""}, {"ip", "10.0.0.1"}}));
    EXPECT_EQ(Serializer::ipToJson("10.0.0.1", "FI")["str"], "FI (10.0.0.1)");
    // This has to come before the database is opened below, as the later lookup of the same
    // address finds a country.
    EXPECT_EQ(Serializer::ipWithCountryToJson("10.1.2.3")["str"], "10.1.2.3") << "no database loaded";
    EXPECT_EQ(Serializer::ipWithCountryToJson(""), (json{{"str", ""}, {"country", ""}, {"ip", ""}}));

    // The skip leaves the test at this point; the checks above have run by then on any machine.
    if (!vesk::test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    // The file must be in place before openDatabase reads it, and without it the checks below
    // would mean nothing.
    ASSERT_TRUE(vesk::test::TestCountryDatabase::write(vesk::GeoManager::databasePath(), "FI"));
    vesk::GeoManager::getInstance()->openDatabase();
    EXPECT_EQ(Serializer::ipWithCountryToJson("10.1.2.3"),
              (json{{"str", "FI (10.1.2.3)"}, {"country", "FI"}, {"ip", "10.1.2.3"}}));
    // The database is open but does not cover this address, so the text falls back to the address
    // alone.
    EXPECT_EQ(Serializer::ipWithCountryToJson("10.2.0.1")["str"], "10.2.0.1");
}

TEST_F(SerializerUserTest, SmallValues) {
    // An empty encryption text means there is none, so the result is null even with the trusted
    // argument set.
    EXPECT_TRUE(Serializer::encryptionToJson("", true).is_null());
    EXPECT_EQ(Serializer::encryptionToJson("TLSv1.3 AES", false), (json{{"str", "TLSv1.3 AES"}, {"trusted", false}}));

    EXPECT_EQ(Serializer::slotsToJson(0, 0), (json{{"str", "0/0"}, {"free", 0}, {"total", 0}}));
    EXPECT_EQ(Serializer::slotsToJson(2, 5)["str"], "2/5");

    EXPECT_EQ(Serializer::triStateToJson(0), false);
    EXPECT_EQ(Serializer::triStateToJson(1), true);
    EXPECT_EQ(Serializer::triStateToJson(3), true);
    // 2 is the undecided state and becomes null; the other non-zero values tried here, 1 and 3,
    // are true.
    EXPECT_TRUE(Serializer::triStateToJson(2).is_null());
    EXPECT_EQ(Serializer::intSettingToJson(0), 0);
    // INT_MIN marks a setting without a value, which keeps 0 usable as a real one.
    EXPECT_TRUE(Serializer::intSettingToJson(INT_MIN).is_null());
    EXPECT_EQ(Serializer::stringSettingText(""), "");

    // JSON arrays compare in order, so hubs_view has to come first.
    EXPECT_EQ(Serializer::permissionsToJson({Access::HUBS_VIEW, Access::ADMIN}), json::array({"hubs_view", "admin"}));
}

TEST_F(SerializerUserTest, DiffsHoldOnlyTheChangedMembers) {
    const json previous{{"a", 1}, {"b", "x"}, {"c", 2.5}};
    // With null as the earlier state the whole object counts as changed.
    EXPECT_EQ(Serializer::diffObjects(previous, nullptr), previous);
    // No change is null, not an empty object, so a caller can tell that there is nothing to send.
    EXPECT_TRUE(Serializer::diffObjects(previous, previous).is_null());
    EXPECT_EQ(Serializer::diffObjects({{"a", 1}, {"b", "y"}, {"c", 2.5}}, previous), (json{{"b", "y"}}));

    // NaN is unequal even to itself, so a plain comparison would report a as changed from 1, and
    // on every later diff again.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(Serializer::diffObjects({{"a", nan}, {"b", "x"}, {"c", 2.5}}, previous).is_null())
        << "a NaN is no change of a number";
}

} // namespace
} // namespace webserver
