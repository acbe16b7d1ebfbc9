#ifndef TORVANE_TESTS_MANAGERSAPIFIXTURE_H
#define TORVANE_TESTS_MANAGERSAPIFIXTURE_H

#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "support/Eventually.h"
#include "support/HubClientManagers.h"
#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"

#include <torvane/BufferedSocket.h>
#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/PrivateChatManager.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace webserver::test {

// API modules over the real favourites, ignore list, private chats, share and hub registry: an
// administrator's socket subscribed to the given events ("section/name"), and a user who may only view.
class ManagersApiFixture : public ::testing::Test {
protected:
    explicit ManagersApiFixture(const std::vector<std::string>& listeners) {
        vesk::SettingsManager::getInstance()->fire(vesk::SettingsManagerListener::Loaded(), true);
        env.addUser("admin", "secret");
        env.addUser("viewer", "secret", {"favorite_hubs_view", "settings_view", "private_chat_view"});
        adminToken = env.login("admin", "secret")["auth_token"];
        socket.emplace(env.openSocket(adminToken));
        for (const auto& name : listeners) {
            const auto section = name.substr(0, name.find('/'));
            EXPECT_EQ(socket->request("POST", section + "/listeners/" + name.substr(section.size() + 1))["code"], 204);
        }
    }

    // The server's threads log through the favourites' highlights and hub sockets reach the
    // registry, so both stop before the managers go.
    ~ManagersApiFixture() override {
        socket.reset();
        EXPECT_TRUE(env.endAllSessions());
        env.stop();
        vesk::ClientManager::getInstance()->removeAllClients();
        EXPECT_TRUE(vesk::test::eventually([this] { return vesk::BufferedSocket::liveCount <= liveSocketsBefore; }));
    }

    static vesk::FavoriteManager& favorites() { return *vesk::FavoriteManager::getInstance(); }
    static ApiTestEnvironment::Headers viewer() { return ApiTestEnvironment::basic("viewer:secret"); }

    ApiTestEnvironment env;
    vesk::test::TestTimerClock clock;
    vesk::test::HubClientManagers managers;
    vesk::test::ScopedInstances<vesk::FavoriteManager, vesk::IgnoreManager, vesk::PrivateChatManager> chatManagers;
    const int liveSocketsBefore = vesk::BufferedSocket::liveCount;
    std::string adminToken;
    std::optional<ApiSocket> socket;
};

} // namespace webserver::test

#endif
