/*
 * Sets up and clears away the users and managers that a favourites test runs on. `join` puts a
 * user online in the client registry and keeps it in `joined`, the list from which `partAll` later
 * puts users offline. The destructor's body runs before the members are destroyed, so this cleanup
 * still finds the managers in place.
 */
#include "support/FavoritesEnvironment.h"

#include <torvane/OnlineUser.h>

#include <algorithm>

namespace vesk::test {

FavoritesEnvironment::FavoritesEnvironment() {
    SettingsManager::getInstance()->fire(SettingsManagerListener::Loaded(), true);
}

FavoritesEnvironment::~FavoritesEnvironment() {
    partAll();
    registry().removeAllClients();
}

void FavoritesEnvironment::restart() {
    // A reference taken from favorites() before this call belongs to the deleted manager; fetch it
    // again afterwards.
    favorites().shutdown();
    FavoriteManager::deleteInstance();
    FavoriteManager::newInstance();
    favorites().load();
}

OnlineUserPtr FavoritesEnvironment::join(const ClientPtr& hub, const std::string& cid, const std::string& nick,
                                         uint32_t sid) {
    OnlineUserPtr user(new OnlineUser(registry().getUser(CID(cid)), hub, sid));
    user->getIdentity().setField("NI", nick);
    registry().putOnline(user);
    joined.push_back(user);
    return user;
}

void FavoritesEnvironment::part(const OnlineUserPtr& user) {
    registry().putOffline(user, false);
    // Dropping the entry keeps partAll from putting the same user offline a second time.
    joined.erase(std::remove(joined.begin(), joined.end(), user), joined.end());
}

void FavoritesEnvironment::partAll() {
    for (const auto& user : joined)
        registry().putOffline(user, false);
    joined.clear();
}

} // namespace vesk::test
