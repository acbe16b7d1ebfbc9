#ifndef TORVANE_QUEUEMANAGER_H
#define TORVANE_QUEUEMANAGER_H

#include "Bundle.h"
#include "MerkleTree.h"
#include "Singleton.h"
#include "User.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class TTHBloomFilter;

// Downloaded parts of a file as pairs of block numbers: the first and the end of each range.
using PartsInfo = std::vector<uint16_t>;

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

    // The bundle whose directory holds the real path, or null.
    BundlePtr getBundleForPath(const std::string& path) const;

    // Test seam until bundles are queued: getBundleForPath answers from these.
    void addBundleForTest(const BundlePtr& bundle);

private:
    mutable std::mutex cs;
    std::vector<BundlePtr> testBundles;
};

} // namespace vesk

#endif
