#ifndef TORVANE_TESTS_PEERDOWNLOAD_H
#define TORVANE_TESTS_PEERDOWNLOAD_H

#include "support/HubClientEnvironment.h"
#include "support/ScopedInstances.h"

#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/HashManager.h>
#include <torvane/BundleAddData.h>
#include <torvane/OnlineUser.h>

#include <string>

namespace vesk::test {

// The download side of a hub environment, for tests that fetch a file from a real peer: hashing
// started and the queue loaded as the core's start-up does, and a file queued from the peer and
// waited for while the test clock ticks (the connection manager connects on the second tick, the
// peer answers in real time). Stops the connections and the hashing when it goes.
class PeerDownload {
public:
    explicit PeerDownload(HubClientEnvironment& environment);
    ~PeerDownload();
    PeerDownload(const PeerDownload&) = delete;
    PeerDownload& operator=(const PeerDownload&) = delete;

    // Queues the files from the user on the hub as one directory bundle of the name in the
    // environment's Downloads/; throws std::runtime_error with the queue's reason when it refuses them.
    BundlePtr queueBundle(const OnlineUserPtr& peer, const std::string& hubUrl, const std::string& name,
                          BundleFileAddDataList files);
    std::string downloadDirectory() const { return environment.config.path() + "Downloads/"; }

    // Queues "Payload/payload.bin" of the TTH (base32) and size from the user on the hub into the
    // environment's Downloads/ and waits up to two minutes; the target, whether it came or not.
    std::string fetchPayload(const OnlineUserPtr& peer, const std::string& hubUrl, const std::string& tth,
                             int64_t size);

private:
    HubClientEnvironment& environment;
    ScopedInstances<HashManager, DownloadManager, DirectoryListingManager> transfers;
};

} // namespace vesk::test

#endif
