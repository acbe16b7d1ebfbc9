#ifndef TORVANE_WEBAPI_HUBUSERPROPERTIES_H
#define TORVANE_WEBAPI_HUBUSERPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/ClientListener.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vesk {
class Identity;
}

namespace webserver {

// A hub user as the hub user view, the hub routes and the hub user events show it. The getters read
// the user's identity (under the identities' own lock) and may run on any thread.
enum HubUserProperty {
    PROP_NICK,
    PROP_SHARE_SIZE,
    PROP_DESCRIPTION,
    PROP_TAG,
    PROP_UPLOAD_SPEED,
    PROP_DOWNLOAD_SPEED,
    PROP_IP4,
    PROP_IP6,
    PROP_EMAIL,
    PROP_FILE_COUNT,
    PROP_HUB_SESSION_ID,
    PROP_HUB_URL,
    PROP_HUB_NAME,
    PROP_FLAGS,
    PROP_CID,
    PROP_UPLOAD_SLOTS,
    PROP_HUB_USER_LAST,
};

extern const PropertyList hubUserProperties;
extern const PropertyItemHandler<vesk::OnlineUserPtr> hubUserPropertyHandler;

std::string getHubUserText(const vesk::OnlineUserPtr& user, int property);
double getHubUserNumber(const vesk::OnlineUserPtr& user, int property);
// By nick only: operators first, then (while SortFavUsersFirst is on) favourite users, then the
// nicks in natural order. The comparison orders by the sort keys.
int compareHubUsers(const vesk::OnlineUserPtr& a, const vesk::OnlineUserPtr& b, int property);
CustomSortKey getHubUserSortKey(const vesk::OnlineUserPtr& user, int property);
nlohmann::json getHubUserJson(const vesk::OnlineUserPtr& user, int property);
// "flags": the pattern matches one of the user's flag names.
bool matchHubUser(const vesk::OnlineUserPtr& user, int property, const vesk::StringMatch& matcher,
                  double numericValue);

// Hidden users and the hub's own entry: never items of a hub user view.
bool isHiddenHubUser(const vesk::Identity& identity);

} // namespace webserver

namespace vesk {

// The identifier of hub user items: the user's SID on its hub. In the item's own namespace, where
// the list views and the item serialisers find it by argument-dependent lookup.
uint32_t itemIdOf(const OnlineUserPtr& user);

} // namespace vesk

#endif
