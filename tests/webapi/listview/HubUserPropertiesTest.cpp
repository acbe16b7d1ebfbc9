/*
 * Checks the hub user property table and the functions that list views use to read, order and
 * filter hub users by it. Each test joins made-up users through a factory, giving a nick and raw
 * two-letter protocol fields, then asserts on what comes out as JSON, text, number, order or
 * match. Sorting and filtering go through two small helpers in the fixture, so the tests compare
 * nick lists and booleans. GoogleTest builds a new fixture for each test, so users joined in one
 * are not carried into the next.
 */
#include "listview/HubUserProperties.h"

#include "api/Serializer.h"

#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StringMatch.h>
#include <torvane/TimerManager.h>

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace webserver {
namespace {

using json = nlohmann::json;
using vesk::OnlineUserPtr;
using vesk::SettingsManager;

class HubUserPropertiesTest : public ::testing::Test {
protected:
    // The nicks in the order of the nick sorter, ascending.
    static std::vector<std::string> sortedNicks(std::vector<OnlineUserPtr> users) {
        // The list is taken by value, so the caller's vector keeps its join order and can still be
        // indexed after a sort.
        std::stable_sort(users.begin(), users.end(), [](const OnlineUserPtr& a, const OnlineUserPtr& b) {
            return compareHubUsers(a, b, PROP_NICK) < 0;
        });
        std::vector<std::string> nicks;
        for (const auto& user : users)
            nicks.push_back(user->getIdentity().getNick());
        return nicks;
    }

    static bool flagsMatch(const OnlineUserPtr& user, const std::string& pattern) {
        return matchHubUser(user, PROP_FLAGS, vesk::StringMatch::fromPattern(pattern, vesk::StringMatch::PARTIAL), 0);
    }

    // Members are built in this order and destroyed in reverse: the configuration directory
    // outlives the managers, and the managers outlive the hub factory.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<SettingsManager, vesk::TimerManager, vesk::ShareManager, vesk::FavoriteManager,
                                vesk::ClientManager>
        instances;
    vesk::test::HubUserFactory hub;
};

TEST_F(HubUserPropertiesTest, TheTableHasSixteenPropertiesAtTheirIds) {
    ASSERT_EQ(hubUserProperties.size(), static_cast<size_t>(PROP_HUB_USER_LAST));
    // The table is indexed by property id, so an entry out of place would give one property's name
    // and type to another.
    for (size_t i = 0; i < hubUserProperties.size(); ++i)
        EXPECT_EQ(hubUserProperties[i].id, static_cast<int>(i));
    EXPECT_EQ(hubUserProperties[PROP_FLAGS].name, "flags");
    EXPECT_EQ(hubUserProperties[PROP_UPLOAD_SLOTS].name, "upload_slots");
}

TEST_F(HubUserPropertiesTest, AUserItemHasEveryPropertyAndItsSid) {
    const auto user = hub.join("alice", {{"SS", "1536,5"}, {"SF", "12"}, {"DE", "desc"}, {"EM", "a@example.org"},
                                         {"US", "1000"}, {"DS", "2000"}, {"SL", "300"}, {"I4", "10.0.0.1"}});
    const auto item = Serializer::serializeItem(user, hubUserPropertyHandler);
    // Sixteen properties plus the id, which is not in the property table.
    EXPECT_EQ(item.size(), 17u);
    EXPECT_EQ(item["id"], user->getIdentity().getSID());
    EXPECT_TRUE(item["id"].is_number_unsigned());
    EXPECT_EQ(item["nick"], "alice");
    EXPECT_EQ(item["share_size"], 1536.5) << "a comma is a decimal separator";
    // JSON numbers compare by value, so 12 equals 12.0; the type needs its own check.
    EXPECT_TRUE(item["file_count"].is_number_float());
    EXPECT_EQ(item["file_count"], 12.0);
    EXPECT_EQ(item["description"], "desc");
    EXPECT_EQ(item["email"], "a@example.org");
    EXPECT_EQ(item["upload_speed"], 1000.0);
    EXPECT_EQ(item["download_speed"], 2000.0);
    EXPECT_EQ(item["upload_slots"], 255.0) << "300 slots show as the most a byte holds, not as 44";
    EXPECT_EQ(item["ip4"], (json{{"str", "10.0.0.1"}, {"country", ""}, {"ip", "10.0.0.1"}}));
    EXPECT_EQ(item["ip6"], (json{{"str", ""}, {"country", ""}, {"ip", ""}})) << "no address is an empty one";
    EXPECT_EQ(item["hub_session_id"], static_cast<double>(hub.client()->getClientId()));
    EXPECT_EQ(item["hub_url"], "adc://users.example:1511");
    EXPECT_EQ(item["hub_name"], "adc://users.example:1511") << "a hub without a name goes by its URL";
    EXPECT_EQ(item["cid"], user->getUser()->getCID().toBase32());
    EXPECT_EQ(item["flags"], json::array({"noconnect"}));
    EXPECT_EQ(Serializer::onlineUserToJson(user), item);

    EXPECT_EQ(getHubUserText(user, PROP_IP4), "10.0.0.1");
    EXPECT_EQ(getHubUserText(user, PROP_IP6), "");
}

TEST_F(HubUserPropertiesTest, SlotCountsOutsideAByteShowAsItsNearestValue) {
    // Wrapping to a byte would turn 256 into 0 and -1 into 255, so those two tell clamping from
    // wrapping; 511 gives 255 either way. The longest value also exceeds 32 bits.
    const struct {
        const char* sl;
        double shown;
    } cases[] = {{"", 0}, {"7", 7}, {"255", 255}, {"256", 255}, {"511", 255}, {"99999999999", 255}, {"-1", 0}};
    for (const auto& c : cases) {
        const auto user = hub.join(std::string("slots") + c.sl, {{"SL", c.sl}});
        EXPECT_EQ(getHubUserNumber(user, PROP_UPLOAD_SLOTS), c.shown) << c.sl;
    }
}

TEST_F(HubUserPropertiesTest, NickOrderPutsOperatorsFirstThenNaturalNicks) {
    // CT 4, CT 16 and OP 1 each rank as operator, and operators sort by nick among themselves. For
    // the rest, case is ignored and digits compare as numbers: 9 comes before 10, where a plain
    // byte order would put "Bob10" first.
    const std::vector<OnlineUserPtr> users{
        hub.join("zed"),           hub.join("Bob10"),
        hub.join("bob9"),          hub.join("yves", {{"CT", "4"}}),
        hub.join("xavier", {{"OP", "1"}}), hub.join("adam", {{"CT", "16"}}),
    };
    EXPECT_EQ(sortedNicks(users), (std::vector<std::string>{"adam", "xavier", "yves", "bob9", "Bob10", "zed"}));
    // The custom sorter orders by nick alone; for other ids it returns 0, even for two users whose
    // nicks and ranks differ.
    for (int property = 1; property < PROP_HUB_USER_LAST; ++property)
        EXPECT_EQ(compareHubUsers(users[0], users[3], property), 0) << property;
}

TEST_F(HubUserPropertiesTest, FavouritesComeAfterOperatorsWhenTheSettingIsOn) {
    const std::vector<OnlineUserPtr> users{hub.join("anna"), hub.join("zoe"), hub.join("op", {{"CT", "4"}})};
    users[1]->getUser()->setFlag(vesk::User::FAVORITE);
    EXPECT_EQ(sortedNicks(users), (std::vector<std::string>{"op", "anna", "zoe"}));
    // The comparison reads the setting when it runs, so the users already joined change order
    // without joining again.
    SettingsManager::getInstance()->setBool(SettingsManager::SortFavUsersFirst, true);
    EXPECT_EQ(sortedNicks(users), (std::vector<std::string>{"op", "zoe", "anna"}));
}

TEST_F(HubUserPropertiesTest, AFlagsFilterMatchesFlagNames) {
    const auto op = hub.join("op", {{"CT", "4"}});
    const auto hidden = hub.join("ghost", {{"HI", "1"}});
    EXPECT_TRUE(flagsMatch(op, "op"));
    EXPECT_FALSE(flagsMatch(hidden, "op"));
    EXPECT_TRUE(flagsMatch(hidden, "hid"));
    EXPECT_TRUE(flagsMatch(op, "noconn"));
    EXPECT_FALSE(flagsMatch(op, "nosuchflag"));
    // The custom matcher answers for flags only: the nick equals the pattern here, yet the result
    // is false.
    EXPECT_FALSE(matchHubUser(op, PROP_NICK, vesk::StringMatch::fromPattern("op", vesk::StringMatch::PARTIAL), 0));

    EXPECT_TRUE(isHiddenHubUser(hidden->getIdentity()));
    // Either HI 1 or CT 32 is enough to hide a user, while the operator's CT 4 is not.
    EXPECT_TRUE(isHiddenHubUser(hub.join("thehub", {{"CT", "32"}})->getIdentity()));
    EXPECT_FALSE(isHiddenHubUser(op->getIdentity()));
}

} // namespace
} // namespace webserver
