/*
 * Describes a web user to the answers, events and list views that show it. A table and a handler
 * tie the properties to the functions below: the name, session count and last login come from the
 * plain getters, while permissions have their own comparison, JSON and filter.
 */
#include "listview/WebUserProperties.h"

#include <torvane/StringMatch.h>

namespace webserver {

const PropertyList webUserProperties = {
    {PROP_USERNAME, "username", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_PERMISSIONS, "permissions", FilterType::LIST_NUMERIC, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {PROP_ACTIVE_SESSIONS, "active_sessions", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {PROP_LAST_LOGIN, "last_login", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
};

// Defined after the table so that the table is already initialised when this constructor receives
// it.
const PropertyItemHandler<WebUserPtr> webUserPropertyHandler(webUserProperties, getWebUserText, getWebUserNumber,
                                                             compareWebUsers, getWebUserJson, matchWebUser);

std::string getWebUserText(const WebUserPtr& user, int property) {
    return property == PROP_USERNAME ? user->getUserName() : std::string();
}

double getWebUserNumber(const WebUserPtr& user, int property) {
    switch (property) {
        case PROP_ACTIVE_SESSIONS:
            return user->getActiveSessions();
        case PROP_LAST_LOGIN:
            return static_cast<double>(user->getLastLogin());
        default:
            return 0;
    }
}

int compareWebUsers(const WebUserPtr& a, const WebUserPtr& b, int property) {
    if (property != PROP_PERMISSIONS) {
        return 0;
    }
    // Decided before any counting, so an administrator ranks highest whatever number of
    // permissions is stored for it.
    if (a->isAdmin() != b->isAdmin()) {
        return a->isAdmin() ? 1 : -1;
    }
    // Only the count matters: two users with three different permissions each are equal.
    const auto countA = a->countPermissions();
    const auto countB = b->countPermissions();
    return countA < countB ? -1 : (countA > countB ? 1 : 0);
}

nlohmann::json getWebUserJson(const WebUserPtr& user, int property) {
    if (property != PROP_PERMISSIONS) {
        return nullptr;
    }
    return WebUser::accessListToNames(user->getPermissionList());
}

bool matchWebUser(const WebUserPtr& user, int property, const vesk::StringMatch& matcher, double /*numericValue*/) {
    if (property != PROP_PERMISSIONS) {
        return false;
    }
    // The raw pattern is looked up as a permission name. Access::LAST stands for an unknown name
    // and is ruled out first, so it never reaches isAllowed, where an administrator could
    // otherwise match.
    const auto access = WebUser::accessFromName(matcher.pattern);
    return access != Access::LAST && user->isAllowed(access);
}

std::string itemIdOf(const WebUserPtr& user) {
    return user->getUserName();
}

} // namespace webserver
