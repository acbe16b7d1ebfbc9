#ifndef TORVANE_TESTS_UPLOADTESTENVIRONMENT_H
#define TORVANE_TESTS_UPLOADTESTENVIRONMENT_H

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/ShareDiskEnvironment.h"
#include "support/SocketThreadsWait.h"
#include "support/TestTimerClock.h"
#include "support/TransferRequester.h"

#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TransferInfoManager.h>
#include <torvane/UploadManager.h>

#include <memory>
#include <string>

namespace vesk::test {

// The upload side over real files and sockets: a share of real, hashed files, the connection
// manager listening on 127.0.0.1, the upload manager and the transfer records, a test clock and
// an ADC hub user "peer" whose connections to us become upload connections.
class UploadTestEnvironment {
public:
    UploadTestEnvironment();
    ~UploadTestEnvironment();
    UploadTestEnvironment(const UploadTestEnvironment&) = delete;
    UploadTestEnvironment& operator=(const UploadTestEnvironment&) = delete;

    static UploadManager& uploads() { return *UploadManager::getInstance(); }
    static ConnectionManager& connections() { return *ConnectionManager::getInstance(); }
    SettingsManager& settings() { return disk.settings(); }

    // Shares the files (relative path, size) under "Share" and waits until they are hashed.
    void shareFiles(const std::vector<std::pair<std::string, size_t>>& files);
    std::string contentOf(const std::string& relative) const;
    // Loads the download queue and queues a file of the TTH and size from the peer, of which the
    // first bytes are downloaded into its temporary file; the temporary file's path.
    std::string queuePartlyDownloaded(const TTHValue& tth, int64_t size, int64_t downloaded);
    std::string tthOf(const std::string& relative);

    // A connection of the user that has gone through the ADC handshake as a download connection of
    // the peer; the features follow "ADBASE ADTIGR".
    std::unique_ptr<TransferRequester> connectAdc(const OnlineUserPtr& user, const std::string& token,
                                                  const std::string& features = "");
    std::unique_ptr<TransferRequester> connectAdc(const std::string& token, const std::string& features = "") {
        return connectAdc(peer, token, features);
    }

    TestTimerClock clock;
    ShareDiskEnvironment disk;
    ScopedInstances<CryptoManager, ConnectivityManager, FavoriteManager, DownloadManager, UploadManager,
                    ThrottleManager, TransferInfoManager>
        instances;
    SocketThreadsWait socketThreads;
    HubUserFactory hub;
    OnlineUserPtr peer = hub.join("peer", {{"I4", "127.0.0.1"}});
};

} // namespace vesk::test

#endif
