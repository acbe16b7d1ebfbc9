#ifndef TORVANE_WEBAPI_WEBUSERPROPERTIES_H
#define TORVANE_WEBAPI_WEBUSERPROPERTIES_H

#include "api/WebUser.h"
#include "listview/PropertyItemHandler.h"

#include <nlohmann/json.hpp>

#include <string>

namespace webserver {

// The web user as every answer, event and list view shows it: its name, permissions, active
// sessions and last login; never its password.
enum WebUserProperty {
    PROP_USERNAME,
    PROP_PERMISSIONS,
    PROP_ACTIVE_SESSIONS,
    PROP_LAST_LOGIN,
    PROP_WEB_USER_LAST,
};

extern const PropertyList webUserProperties;
extern const PropertyItemHandler<WebUserPtr> webUserPropertyHandler;

std::string getWebUserText(const WebUserPtr& user, int property);
double getWebUserNumber(const WebUserPtr& user, int property);
// Administrators sort above everyone, the others by how many permissions they hold.
int compareWebUsers(const WebUserPtr& a, const WebUserPtr& b, int property);
nlohmann::json getWebUserJson(const WebUserPtr& user, int property);
// "permissions": the pattern names a permission (exactly) that the user holds, or the user is an
// administrator; an unknown name matches nobody.
bool matchWebUser(const WebUserPtr& user, int property, const vesk::StringMatch& matcher, double numericValue);

// The identifier of web user items: the user name.
std::string itemIdOf(const WebUserPtr& user);

} // namespace webserver

#endif
