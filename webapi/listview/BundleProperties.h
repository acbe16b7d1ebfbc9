#ifndef TORVANE_WEBAPI_BUNDLEPROPERTIES_H
#define TORVANE_WEBAPI_BUNDLEPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/QueueItem.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace webserver {

// A download bundle as the bundle view, the queue routes and the queue events show it. The getters
// read the bundle's plain fields without a lock and take the queue's shared lock for its sources,
// content counts and status text; they run on any thread.
enum BundleProperty {
    BUNDLE_PROP_NAME,
    BUNDLE_PROP_TARGET,
    BUNDLE_PROP_TYPE,
    BUNDLE_PROP_SIZE,
    BUNDLE_PROP_STATUS,
    BUNDLE_PROP_BYTES_DOWNLOADED,
    BUNDLE_PROP_PRIORITY,
    BUNDLE_PROP_TIME_ADDED,
    BUNDLE_PROP_TIME_FINISHED,
    BUNDLE_PROP_SPEED,
    BUNDLE_PROP_SECONDS_LEFT,
    BUNDLE_PROP_SOURCES,
    BUNDLE_PROP_LAST,
};

extern const PropertyList bundleProperties;
extern const PropertyItemHandler<vesk::BundlePtr> bundlePropertyHandler;

std::string getBundleString(const vesk::BundlePtr& bundle, int property);
double getBundleNumber(const vesk::BundlePtr& bundle, int property);
// Directory bundles before file bundles by name, type, and failed content before the rest by status.
int compareBundles(const vesk::BundlePtr& a, const vesk::BundlePtr& b, int property);
nlohmann::json serializeBundleProperty(const vesk::BundlePtr& bundle, int property);

} // namespace webserver

namespace vesk {

// The identifier of bundle items: the bundle's token.
uint32_t itemIdOf(const BundlePtr& bundle);

} // namespace vesk

#endif
