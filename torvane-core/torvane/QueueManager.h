#ifndef TORVANE_QUEUEMANAGER_H
#define TORVANE_QUEUEMANAGER_H

#include "Singleton.h"

#include <cstddef>

namespace vesk {

class TTHBloomFilter;

// The download queue as far as the hubs need it until the queue is built: an empty queue.
class QueueManager : public Singleton<QueueManager> {
public:
    // Adds the TTH of every queued file to the filter.
    void getBloom(TTHBloomFilter& filter) const;
    // The number of files in all bundles.
    size_t getBundleFileCount() const noexcept;
};

} // namespace vesk

#endif
