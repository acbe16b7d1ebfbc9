#ifndef TORVANE_DOWNLOADMANAGER_H
#define TORVANE_DOWNLOADMANAGER_H

#include "CriticalSection.h"
#include "DownloadManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "User.h"
#include "UserConnectionListener.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class AdcCommand;
class Bundle;
class QueueItemBase;

// Drives every download connection: asks the queue what each fetches next, sends the request,
// takes the answer and the data through the download's output chain, hands finished and failed
// downloads back to the queue, parks connections with nothing to do and revives them, keeps the
// bundles that download now, and once a second measures speeds, drops slow sources and adds the
// moved bytes to the lifetime totals.
//
// Threads: a connection's events, and everything done for it, run on its socket thread (revivals
// are posted there). cs guards downloads, runningBundles and idlers; it is never taken
// recursively. The queue owns and destroys the downloads listed here. The connections outlive
// their listing: a closing connection's failure takes its download out before it deletes itself.
class DownloadManager : public Speaker<DownloadManagerListener>,
                        public UserConnectionListener,
                        public TimerManagerListener,
                        public Singleton<DownloadManager> {
public:
    // Waits until every download was handed back, at most until the shut-down deadline.
    static constexpr uint64_t SHUTDOWN_DEADLINE_MS = 10000;

    DownloadManager();
    ~DownloadManager() override;

    // A download connection whose handshake is done.
    void addConnection(UserConnection* connection);
    // Whether an idle connection to the user can take a new download; unless reportOnly, that
    // connection is revived on its own thread.
    bool checkIdle(const UserPtr& user, bool smallSlot, bool reportOnly);

    // Running bundles that count against the queue's limit of bundles at once.
    void getRunningBundles(std::set<uint32_t>& out) const;
    void sendBundleUpdate(const std::shared_ptr<Bundle>& bundle);
    int64_t getRunningAverage() const;
    size_t getDownloadCount() const;
    size_t getRegularDownloadCount() const;
    size_t getBundleDownloadCount(const std::shared_ptr<Bundle>& bundle) const;
    size_t getRunningBundleCount() const;
    // Closes the connections of the item's running downloads (only the user's, when one is given).
    void disconnectFileDownloads(const std::shared_ptr<QueueItemBase>& item, const UserPtr& user);
    // The same for the downloads of the target.
    void abortDownload(const std::string& target, const UserPtr& user);

    // Lists a requested download as running (and in its bundle), and takes it out again, flushing
    // its output first; checkDownloads and the data path call them.
    void addDownload(Download* download);
    void removeDownload(Download* download);

    int64_t getLastDownSpeed() const noexcept { return lastDownSpeed; }
    int64_t getLastUpSpeed() const noexcept { return lastUpSpeed; }

    // UserConnectionListener, on the connection's thread; public so that tests and fuzzers feed
    // answers and data.
    void on(UserConnectionListener::Data, UserConnection* connection, const uint8_t* data,
            size_t length) noexcept override;
    void on(UserConnectionListener::DataArea, UserConnection* connection, uint8_t*& area,
            size_t& length) noexcept override;
    void on(UserConnectionListener::Failed, UserConnection* connection, const std::string& error) noexcept override;
    void on(UserConnectionListener::ProtocolError, UserConnection* connection,
            const std::string& error) noexcept override;
    void on(UserConnectionListener::MaxedOut, UserConnection* connection,
            const std::string& queuePosition) noexcept override;
    void on(UserConnectionListener::FileNotAvailable, UserConnection* connection) noexcept override;
    void on(UserConnectionListener::AdcSnd, UserConnection* connection, const AdcCommand& command) noexcept override;
    void on(UserConnectionListener::AdcSta, UserConnection* connection, const AdcCommand& command) noexcept override;

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;

private:
    struct SlowSource {
        std::shared_ptr<Bundle> bundle;
        std::string path;
        UserPtr user;
    };

    void checkDownloads(UserConnection* connection);
    void park(UserConnection* connection, const std::string& error);
    void requestDownload(UserConnection* connection, Download* download, const std::string& newUrl);
    void revive(UserConnection* connection);
    void removeIdler(UserConnection* connection);

    void failDownload(UserConnection* connection, const std::string& reason, bool rotateQueue);
    void removeConnection(UserConnection* connection);
    void startBundle(UserConnection* connection, const std::shared_ptr<Bundle>& bundle);
    void removeRunningUser(UserConnection* connection, bool sendRemoved);
    void fileNotAvailable(UserConnection* connection, bool noAccess, const std::string& message);
    void noSlots(UserConnection* connection, const std::string& queuePosition);

    // The data path (DownloadManagerData.cpp).
    void startData(UserConnection* connection, int64_t start, int64_t bytes, bool compressed);
    void writeData(UserConnection* connection, const uint8_t* data, size_t length);
    void endData(UserConnection* connection);
    // Whether the tree is the file's; a refused one is handed back to the queue.
    bool endTreeData(UserConnection* connection, Download* download);
    void failOnDataError(UserConnection* connection, const std::exception& error);
    // Whether the tree check, once its running checks settle, found a block that does not match.
    static bool settlesInconsistent(Download& download);

    // Under cs (second tick).
    bool checkSlowSource(Download* download, int64_t speed, uint64_t tick);
    void checkFastUser(const Download* download, int64_t speed, uint64_t tick) const;
    int64_t sumAverageSpeeds() const;
    void updateTotals(uint64_t tick);

    std::atomic<int64_t> lastUpSpeed{0};
    std::atomic<int64_t> lastDownSpeed{0};
    mutable SharedMutex cs;
    std::vector<Download*> downloads;
    std::unordered_map<uint32_t, std::shared_ptr<Bundle>> runningBundles;
    std::vector<UserConnection*> idlers;
    uint64_t lastUpdate = 0;
    int64_t lastUpBytes = 0;
    int64_t lastDownBytes = 0;
};

} // namespace vesk

#endif
