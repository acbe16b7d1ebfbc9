#ifndef TORVANE_QUEUEMANAGER_H
#define TORVANE_QUEUEMANAGER_H

#include "MerkleTree.h"
#include "QueueItem.h"
#include "Singleton.h"
#include "User.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

class TTHBloomFilter;

// The download queue as far as the hubs need it until the queue is built: an empty queue.
class QueueManager : public Singleton<QueueManager> {
public:
    // Adds the TTH of every queued file to the filter.
    void getBloom(TTHBloomFilter& filter) const;
    // The number of files in all bundles.
    size_t getBundleFileCount() const noexcept;
    // What the queue can offer of a file it holds to a searcher (none for an NMDC search): the
    // downloaded parts and the bundle's token, and whether to ask for a reply and to add the
    // searcher; false when there is nothing to report.
    bool handlePartialSearch(const UserPtr& user, const TTHValue& tth, PartsInfo& parts, std::string& bundleToken,
                             bool& reply, bool& add) const;
};

} // namespace vesk

#endif
