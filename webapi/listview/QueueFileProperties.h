#ifndef TORVANE_WEBAPI_QUEUEFILEPROPERTIES_H
#define TORVANE_WEBAPI_QUEUEFILEPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/QueueItem.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace webserver {

// A queued file as the file view, the queue routes and the queue events show it. Ids 0 to 11 are
// those of the bundle table. Values that running downloads change are read through the queue,
// each under the queue's shared lock of its own; the getters run on any thread.
enum QueueFileProperty {
    FILE_PROP_NAME,
    FILE_PROP_TARGET,
    FILE_PROP_TYPE,
    FILE_PROP_SIZE,
    FILE_PROP_STATUS,
    FILE_PROP_BYTES_DOWNLOADED,
    FILE_PROP_PRIORITY,
    FILE_PROP_TIME_ADDED,
    FILE_PROP_TIME_FINISHED,
    FILE_PROP_SPEED,
    FILE_PROP_SECONDS_LEFT,
    FILE_PROP_SOURCES,
    FILE_PROP_BUNDLE,
    FILE_PROP_TTH,
    FILE_PROP_LAST,
};

// The "bundle" of a file that belongs to none (file lists, viewed files).
constexpr uint32_t NO_BUNDLE_TOKEN = std::numeric_limits<uint32_t>::max();

extern const PropertyList queueFileProperties;
extern const PropertyItemHandler<vesk::QueueItemPtr> queueFilePropertyHandler;

std::string getFileString(const vesk::QueueItemPtr& file, int property);
double getFileNumber(const vesk::QueueItemPtr& file, int property);
// Downloaded files after the others by status, priority and sources; names by folder, then path.
int compareFiles(const vesk::QueueItemPtr& a, const vesk::QueueItemPtr& b, int property);
// The name's order as bytes: the directory part, a NUL, which no path holds, then the whole target.
CustomSortKey getFileSortKey(const vesk::QueueItemPtr& file, int property);
nlohmann::json serializeFileProperty(const vesk::QueueItemPtr& file, int property);

} // namespace webserver

namespace vesk {

// The identifier of queued file items: the file's token.
uint32_t itemIdOf(const QueueItemPtr& file);

} // namespace vesk

#endif
