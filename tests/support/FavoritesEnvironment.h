#ifndef TORVANE_TESTS_FAVORITESENVIRONMENT_H
#define TORVANE_TESTS_FAVORITESENVIRONMENT_H

#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/LogManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestTimerClock.h"

#include <string>
#include <vector>

namespace vesk::test {

// The favourites with the managers they talk to, over a temporary configuration directory and a
// test clock. Online users joined through it part when it goes.
class FavoritesEnvironment {
public:
    // The share has its standard profiles, as after the start-up's settings load.
    FavoritesEnvironment();
    ~FavoritesEnvironment();
    FavoritesEnvironment(const FavoritesEnvironment&) = delete;
    FavoritesEnvironment& operator=(const FavoritesEnvironment&) = delete;

    static FavoriteManager& favorites() { return *FavoriteManager::getInstance(); }
    static ClientManager& registry() { return *ClientManager::getInstance(); }

    // Shuts the favourites down and loads a fresh manager from the file, as a restart does.
    void restart();
    // A user of the CID online on the hub under the nick, until partAll or the end.
    OnlineUserPtr join(const ClientPtr& hub, const std::string& cid, const std::string& nick, uint32_t sid);
    void part(const OnlineUserPtr& user);
    void partAll();

    TempConfigDirectory config;
    TestTimerClock clock;

private:
    ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager, FavoriteManager> instances;
    std::vector<OnlineUserPtr> joined;
};

} // namespace vesk::test

#endif
