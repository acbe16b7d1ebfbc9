#ifndef TORVANE_WEBAPI_SHAREROOTPROPERTIES_H
#define TORVANE_WEBAPI_SHAREROOTPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/ShareDirectoryInfo.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace webserver {

// A share root as the root view, the root routes and the root events show it. The getters may run
// on any thread: each reads the record under the record's own lock, and asks the share for profile
// names only after releasing it.
enum ShareRootProperty {
    ROOT_PROP_PATH,
    ROOT_PROP_VIRTUAL_NAME,
    ROOT_PROP_SIZE,
    ROOT_PROP_PROFILES,
    ROOT_PROP_INCOMING,
    ROOT_PROP_LAST_REFRESH_TIME,
    ROOT_PROP_STATUS,
    ROOT_PROP_TYPE,
    ROOT_PROP_LAST,
};

extern const PropertyList shareRootProperties;
extern const PropertyItemHandler<vesk::ShareDirectoryInfo::Ptr> shareRootPropertyHandler;

std::string getRootString(const vesk::ShareDirectoryInfo::Ptr& root, int property);
double getRootNumber(const vesk::ShareDirectoryInfo::Ptr& root, int property);
// "virtual_name": byte order, ties by path; "profiles": by their count; "type": directories, then files.
int compareRoots(const vesk::ShareDirectoryInfo::Ptr& a, const vesk::ShareDirectoryInfo::Ptr& b, int property);
nlohmann::json serializeRootProperty(const vesk::ShareDirectoryInfo::Ptr& root, int property);
// "profiles": the root is in the profile with the number's token; no token lies outside 32 bits.
bool filterRootProperty(const vesk::ShareDirectoryInfo::Ptr& root, int property, const vesk::StringMatch& matcher,
                        double numericValue);

// "normal", "refresh_pending", "refresh_running"; empty for any other state.
std::string refreshStateId(uint8_t state);
std::string refreshStateText(uint8_t state);

} // namespace webserver

namespace vesk {

// The identifier of root items: the base32 text of the record's id. In the item's own namespace,
// where the list views and the item serialisers find it by argument-dependent lookup.
std::string itemIdOf(const ShareDirectoryInfo::Ptr& root);

} // namespace vesk

#endif
