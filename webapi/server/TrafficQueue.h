#ifndef TORVANE_WEBAPI_TRAFFICQUEUE_H
#define TORVANE_WEBAPI_TRAFFICQUEUE_H

#include "server/WebServerManagerListener.h"

#include <torvane/SpinLock.h>

#include <string>
#include <vector>

namespace webserver {

// The traffic texts waiting for delivery to the listeners, in the order they came. The I/O threads
// add to it and one task at a time delivers what has gathered, so a busy server posts one task per
// batch instead of one per message, and the listeners see the traffic in order.
class TrafficQueue {
public:
    struct Entry {
        std::string data;
        TransportType type;
        Direction direction;
        std::string ip;
    };

    // True when the caller must post a delivery task.
    bool push(Entry entry);
    // Takes everything gathered; the next push then asks for a new delivery.
    std::vector<Entry> take();

private:
    // Held only to add or swap, which every I/O thread does for every message.
    vesk::SpinLock lock;
    std::vector<Entry> entries;
    bool deliveryPosted = false;
};

} // namespace webserver

#endif
