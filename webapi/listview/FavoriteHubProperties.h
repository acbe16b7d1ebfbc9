#ifndef TORVANE_WEBAPI_FAVORITEHUBPROPERTIES_H
#define TORVANE_WEBAPI_FAVORITEHUBPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/FavoriteHubEntry.h>

#include <nlohmann/json.hpp>

#include <string>

namespace webserver {

// A favourite hub as the favourite hub view, routes and events show it; never its password. The
// getters read the entry under the favourites' shared lock (writers of a listed entry hold it
// exclusively), so they may run on any thread but not while the caller holds that lock.
enum FavoriteHubProperty {
    PROP_FAV_NAME,
    PROP_FAV_HUB_URL,
    PROP_FAV_HUB_DESCRIPTION,
    PROP_FAV_AUTO_CONNECT,
    PROP_FAV_SHARE_PROFILE,
    PROP_FAV_CONNECT_STATE,
    PROP_FAV_NICK,
    PROP_FAV_HAS_PASSWORD,
    PROP_FAV_USER_DESCRIPTION,
    PROP_FAV_NMDC_ENCODING,
    PROP_FAV_AWAY_MESSAGE,
    PROP_FAV_CONNECTION_MODE_V4,
    PROP_FAV_CONNECTION_MODE_V6,
    PROP_FAV_CONNECTION_IP_V4,
    PROP_FAV_CONNECTION_IP_V6,
    PROP_FAV_SHOW_JOINS,
    PROP_FAV_FAV_SHOW_JOINS,
    PROP_FAV_USE_MAIN_CHAT_NOTIFY,
    PROP_FAV_LOG_MAIN,
    PROP_FAVORITE_HUB_LAST,
};

extern const PropertyList favoriteHubProperties;
extern const PropertyItemHandler<vesk::FavoriteHubEntryPtr> favoriteHubPropertyHandler;

std::string getFavoriteHubText(const vesk::FavoriteHubEntryPtr& entry, int property);
double getFavoriteHubNumber(const vesk::FavoriteHubEntryPtr& entry, int property);
nlohmann::json getFavoriteHubJson(const vesk::FavoriteHubEntryPtr& entry, int property);

// The localised text of a connect state; "" for a value that is none.
std::string connectStateText(int state);

} // namespace webserver

namespace vesk {

// The identifier of favourite hub items: the entry's token.
int itemIdOf(const FavoriteHubEntryPtr& entry);

} // namespace vesk

#endif
