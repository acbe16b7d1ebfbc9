/*
 * Calls API routes over HTTP as a logged-in user without any permission. The listed routes must
 * answer 403 and name the permission they need, while the disk info route must answer this session
 * too. Setup starts hashing before it creates the user and logs in, and teardown ends the sessions
 * before it shuts hashing down.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "support/ScopedInstances.h"

#include <torvane/HashManager.h>
#include <torvane/StartupLoader.h>

#include <gtest/gtest.h>

#include <string>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiTestEnvironment;

namespace {

// The permission of every route, called by a user who holds none.
class RoutePermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::HashManager::getInstance()->startHashing(loader);
        env.addUser("nobody", "secret", {});
        token = env.login("nobody", "secret")["auth_token"];
    }

    void TearDown() override {
        EXPECT_TRUE(env.endAllSessions());
        vesk::HashManager::getInstance()->shutdownHashing();
    }

    // Members are built in the order written and destroyed in reverse, so the environment outlives
    // the hash manager's scope.
    ApiTestEnvironment env;
    vesk::test::ScopedInstances<vesk::HashManager> core;
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    // Declared after progress and message because it is constructed from them; placed earlier, it
    // would be handed functions not yet initialised.
    vesk::StartupLoader loader{nullptr, progress, message};
    std::string token;
};

TEST_F(RoutePermissionsTest, EachRouteNamesItsPermission) {
    const struct {
        std::string method;
        std::string path;
        std::string permission;
    } routes[] = {
        {"GET", "hash/database_status", "settings_view"},
        {"POST", "hash/optimize_database", "settings_edit"},
        {"GET", "hash/stats", "settings_view"},
        {"POST", "hash/pause", "settings_edit"},
        {"POST", "hash/resume", "settings_edit"},
        {"POST", "hash/stop", "settings_edit"},
        {"POST", "hash/rename_path", "settings_edit"},
        {"POST", "hash/listeners/hash_statistics", "settings_view"},
        {"POST", "filesystem/list_items", "filesystem_view"},
        {"POST", "filesystem/directory", "filesystem_edit"},
    };
    for (const auto& route : routes) {
        // No route gets a body here, not even the POST ones that would need arguments. A 403
        // instead of a field error shows that the permission is checked before the body is read.
        const auto answer = env.http(route.method, route.path, nullptr, ApiTestEnvironment::bearer(token));
        EXPECT_EQ(answer.status, 403) << route.path;
        // Comparing the whole text catches a route guarded by the wrong permission, which the
        // status alone would not show.
        EXPECT_EQ(answer.body["message"],
                  "The permission " + route.permission + " is required for accessing this method")
            << route.path;
    }
}

TEST_F(RoutePermissionsTest, DiskInfoAnswersAnySession) {
    const auto answer = env.http("POST", "filesystem/disk_info", {{"paths", {"/"}}}, ApiTestEnvironment::bearer(token));
    EXPECT_EQ(answer.status, 200);
    // One path was asked about, so the answer holds one entry.
    EXPECT_EQ(answer.body.size(), 1u);
}

} // namespace
