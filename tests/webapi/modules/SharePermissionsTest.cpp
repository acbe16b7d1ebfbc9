/*
 * Sends each route of a table as a session that lacks the permissions named there, and compares
 * the refusal with the table. A row with a permission must give 403 and a message naming it; a row
 * without one may fail in another way, but not with 403. A last request without a session must
 * give 401.
 */
#include "webapi/modules/ShareApiTestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using webserver::test::ShareApiTestEnvironment;

namespace {

// The test adds no root, so nothing is found under this id. The 403 expected for its rows
// therefore has to come before the lookup.
const std::string someRoot = "share_roots/LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// The path is relative to the API's base, as call() takes it, and the permission is spelled as in
// the refusal message.
struct Route {
    std::string method;
    std::string path;
    // Empty: any session may call it.
    std::string permission;
};

// Every route of the share sections, with what it takes.
const std::vector<Route> routes = {
    {"GET", "share/grouped_root_paths", ""},
    {"GET", "share/stats", "settings_view"},
    {"POST", "share/find_dupe_paths", ""},
    {"POST", "share/search", "settings_view"},
    {"POST", "share/validate_path", ""},
    {"POST", "share/check_path_shared", ""},
    {"POST", "share/refresh", "settings_edit"},
    {"DELETE", "share/refresh", "settings_edit"},
    {"POST", "share/refresh/paths", "settings_edit"},
    {"POST", "share/refresh/virtual", "settings_edit"},
    {"GET", "share/refresh/tasks", "settings_view"},
    {"DELETE", "share/refresh/tasks/7", "settings_edit"},
    {"GET", "share/excludes", "settings_view"},
    {"POST", "share/excludes/add", "settings_edit"},
    {"POST", "share/excludes/remove", "settings_edit"},
    {"GET", "share/temp_shares", "settings_view"},
    {"POST", "share/temp_shares", "settings_edit"},
    {"DELETE", "share/temp_shares/5", "settings_edit"},
    {"POST", "share/hooks/share_file_validation_hook", "settings_edit"},
    {"POST", "share/listeners/share_refresh_queued", "settings_view"},
    {"GET", "share_roots", "settings_view"},
    {"POST", "share_roots", "settings_edit"},
    {"GET", someRoot, "settings_view"},
    {"PATCH", someRoot, "settings_edit"},
    {"DELETE", someRoot, "settings_edit"},
    {"POST", "share_roots/listeners/share_root_created", "settings_view"},
    {"POST", "share_roots/share_root_view/settings", "settings_view"},
    {"GET", "share_profiles", ""},
    {"GET", "share_profiles/1", ""},
    {"GET", "share_profiles/default", ""},
    {"POST", "share_profiles", "settings_edit"},
    {"PATCH", "share_profiles/1", "settings_edit"},
    {"DELETE", "share_profiles/1", "settings_edit"},
    {"POST", "share_profiles/1/default", "settings_edit"},
    {"POST", "share_profiles/listeners/share_profile_added", ""},
};

TEST(SharePermissionsTest, EachRouteAsksForItsPermission) {
    ShareApiTestEnvironment env;
    // The session is valid and holds a permission that no row asks for, so a 403 is due to the
    // missing permission and not to a missing login.
    const auto nobody = env.loginAs("nobody", {"events_view"});
    for (const auto& route : routes) {
        const auto answer = env.call(route.method, route.path, json::object(), nobody);
        // Success can't be asked for here: the empty body lacks fields that some routes need, and
        // share_profiles/1 need not exist.
        if (route.permission.empty()) {
            EXPECT_NE(answer.status, 403) << route.method << " " << route.path << answer.body.dump();
        } else {
            EXPECT_EQ(answer.status, 403) << route.method << " " << route.path;
            // The message is compared too, since the status alone would not show a route that asks
            // for settings_view where the table says settings_edit.
            EXPECT_EQ(answer.body["message"],
                      "The permission " + route.permission + " is required for accessing this method")
                << route.method << " " << route.path;
        }
    }
    // Sent through the inner environment because env.call() would put the admin's token in place
    // of the empty one.
    EXPECT_EQ(env.api.http("GET", "share/stats").status, 401);
}

} // namespace
