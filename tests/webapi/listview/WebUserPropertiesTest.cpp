/*
 * Checks how a web user is serialized, sorted by permissions and filtered by a permission name.
 * Users are built in memory by one helper and passed to the property handler or straight to the
 * comparison. An administrator is treated as holding all permissions, which shapes both the
 * sorting and the filter.
 */
#include "listview/WebUserProperties.h"

#include "api/Serializer.h"

#include <torvane/StringMatch.h>

#include <gtest/gtest.h>

#include <memory>

namespace webserver {
namespace {

WebUserPtr makeUser(const std::string& name, const std::vector<std::string>& permissions) {
    auto user = std::make_shared<WebUser>(name, "");
    user->setPermissions(permissions);
    return user;
}

TEST(WebUserPropertiesTest, WebUserJson) {
    const auto fresh = makeUser("fresh", {});
    const auto json = Serializer::serializeItem(fresh, webUserPropertyHandler);
    EXPECT_EQ(json, (nlohmann::json{{"id", "fresh"},
                                    {"username", "fresh"},
                                    {"permissions", nlohmann::json::array()},
                                    {"active_sessions", 0.0},
                                    {"last_login", 0.0}}));

    const auto busy = makeUser("busy", {"queue_edit", "admin"});
    busy->addSession();
    busy->addSession();
    busy->setLastLogin(1700000000);
    const auto busyJson = Serializer::serializeItem(busy, webUserPropertyHandler);
    // The permissions come out with admin first although queue_edit was given first, so the order
    // of the input is not kept.
    EXPECT_EQ(busyJson["permissions"], (nlohmann::json{"admin", "queue_edit"}));
    // JSON numbers compare by value, so an integer 2 would equal 2.0 as well. The type therefore
    // needs a check of its own.
    EXPECT_TRUE(busyJson["active_sessions"].is_number_float());
    EXPECT_EQ(busyJson["active_sessions"], 2.0);
    EXPECT_EQ(busyJson["last_login"], 1700000000.0);
    EXPECT_FALSE(busyJson.contains("password"));
}

TEST(WebUserPropertiesTest, AdministratorsSortAboveAndOthersByCount) {
    std::vector<std::string> all23;
    // Starts at 1 to leave out the admin permission, so this user holds all the others without
    // being an administrator.
    for (size_t i = 1; i < WebUser::PERMISSION_COUNT; ++i) {
        all23.push_back(WebUser::accessToName(static_cast<Access>(i)));
    }
    const auto none = makeUser("none", {});
    const auto one = makeUser("one", {"search"});
    const auto many = makeUser("many", all23);
    const auto admin = makeUser("admin", {"admin"});

    EXPECT_EQ(compareWebUsers(none, one, PROP_PERMISSIONS), -1);
    EXPECT_EQ(compareWebUsers(one, none, PROP_PERMISSIONS), 1);
    // Being an administrator outweighs the count: one listed permission ranks above the long list.
    EXPECT_EQ(compareWebUsers(many, admin, PROP_PERMISSIONS), -1);
    EXPECT_EQ(compareWebUsers(admin, many, PROP_PERMISSIONS), 1);
    // One permission each makes them equal, whichever permission it is.
    EXPECT_EQ(compareWebUsers(one, makeUser("other", {"download"}), PROP_PERMISSIONS), 0);
    EXPECT_EQ(compareWebUsers(none, admin, PROP_USERNAME), 0);
}

TEST(WebUserPropertiesTest, APermissionFilterMatchesHoldersAndAdministrators) {
    const auto holder = makeUser("holder", {"queue_view"});
    const auto admin = makeUser("admin", {"admin"});
    const auto other = makeUser("other", {"search"});
    const auto matches = [](const WebUserPtr& user, const std::string& pattern, int property = PROP_PERMISSIONS) {
        // The matcher is a partial one, yet the filter wants the full name in the same case.
        // "queue" is contained in "queue_view" and still finds nobody, not even an administrator
        // when the case differs.
        const auto matcher = vesk::StringMatch::fromPattern(pattern, vesk::StringMatch::PARTIAL);
        return webUserPropertyHandler.customFilter(user, property, matcher, 0);
    };
    EXPECT_TRUE(matches(holder, "queue_view"));
    EXPECT_TRUE(matches(admin, "queue_view"));
    EXPECT_FALSE(matches(other, "queue_view"));
    EXPECT_FALSE(matches(holder, "queue")) << "names match exactly";
    EXPECT_FALSE(matches(admin, "Queue_view"));
    EXPECT_FALSE(matches(holder, "queue_view", PROP_USERNAME));
}

} // namespace
} // namespace webserver
