#ifndef TORVANE_WEBAPI_TRANSFERPROPERTIES_H
#define TORVANE_WEBAPI_TRANSFERPROPERTIES_H

#include "listview/PropertyItemHandler.h"

#include <torvane/TransferInfo.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace webserver {

// A transfer record as the transfer view, the transfer routes and the transfer events show it. The
// getters may run on any thread: each reads the record's fields under the record's own lock, and
// asks the registry for nicks only after releasing it.
enum TransferProperty {
    TRANSFER_PROP_NAME,
    TRANSFER_PROP_TARGET,
    TRANSFER_PROP_TYPE,
    TRANSFER_PROP_DOWNLOAD,
    TRANSFER_PROP_SIZE,
    TRANSFER_PROP_STATUS,
    TRANSFER_PROP_BYTES_TRANSFERRED,
    TRANSFER_PROP_USER,
    TRANSFER_PROP_TIME_STARTED,
    TRANSFER_PROP_SPEED,
    TRANSFER_PROP_SECONDS_LEFT,
    TRANSFER_PROP_IP,
    TRANSFER_PROP_FLAGS,
    TRANSFER_PROP_ENCRYPTION,
    TRANSFER_PROP_QUEUE_FILE_ID,
    TRANSFER_PROP_LAST,
};

extern const PropertyList transferProperties;
extern const PropertyItemHandler<vesk::TransferInfoPtr> transferPropertyHandler;

std::string getTransferString(const vesk::TransferInfoPtr& transfer, int property);
double getTransferNumber(const vesk::TransferInfoPtr& transfer, int property);
// "status": by state, running ones by their percentage; "user": downloads first, then the nicks;
// "flags": the flags texts byte by byte.
int compareTransfers(const vesk::TransferInfoPtr& a, const vesk::TransferInfoPtr& b, int property);
nlohmann::json serializeTransferProperty(const vesk::TransferInfoPtr& transfer, int property);
// "flags": the pattern matches one of the transfer's flags.
bool matchTransfer(const vesk::TransferInfoPtr& transfer, int property, const vesk::StringMatch& matcher,
                   double numericValue);

// "waiting", "failed", "running", "finished"; empty for any other state.
std::string transferStateId(int state);
// The file name of the target, "TTH: " and the name for a tree, the file list texts for lists.
std::string transferName(int type, const std::string& target);

} // namespace webserver

namespace vesk {

// The identifier of transfer items: the record's id. In the item's own namespace, where the list
// views and the item serialisers find it by argument-dependent lookup.
uint32_t itemIdOf(const TransferInfoPtr& transfer);

} // namespace vesk

#endif
