#ifndef TORVANE_WEBAPI_GROUPEDRESULTPROPERTIES_H
#define TORVANE_WEBAPI_GROUPEDRESULTPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/GroupedSearchResult.h>

#include <nlohmann/json.hpp>

#include <string>

namespace webserver {

enum GroupedResultProperty {
    GROUPED_PROP_NAME,
    GROUPED_PROP_RELEVANCE,
    GROUPED_PROP_HITS,
    GROUPED_PROP_USERS,
    GROUPED_PROP_TYPE,
    GROUPED_PROP_SIZE,
    GROUPED_PROP_TIME,
    GROUPED_PROP_PATH,
    GROUPED_PROP_CONNECTION,
    GROUPED_PROP_SLOTS,
    GROUPED_PROP_TTH,
    GROUPED_PROP_DUPE,
    GROUPED_PROP_LAST,
};

// A search result group (one TTH from many users) as "search_view", the result routes and the
// search events show it. The base result is the group's first; the group's own accessors lock, so
// the getters run on any thread.
class GroupedResultProperties {
public:
    using GroupPtr = vesk::GroupedSearchResultPtr;

    GroupedResultProperties() = delete;

    static const PropertyList properties;
    static const PropertyItemHandler<GroupPtr> handler;

    static std::string getString(const GroupPtr& group, int property);
    static double getNumber(const GroupPtr& group, int property);
    // Directory groups before file groups by name and type; users by hits, slots by free then total.
    static int compare(const GroupPtr& a, const GroupPtr& b, int property);
    static nlohmann::json getJson(const GroupPtr& group, int property);
};

} // namespace webserver

namespace vesk {

// The identifier of result groups: the base32 text of their TTH, also for a directory group.
std::string itemIdOf(const GroupedSearchResultPtr& group);

} // namespace vesk

#endif
