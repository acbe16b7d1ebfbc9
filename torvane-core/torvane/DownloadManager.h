#ifndef TORVANE_DOWNLOADMANAGER_H
#define TORVANE_DOWNLOADMANAGER_H

#include "CriticalSection.h"
#include "Singleton.h"
#include "User.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class Bundle;
class QueueItemBase;
class UserConnection;

// The download side as far as the throttle needs it until the transfers are built: how many
// downloads are running. The transfer code marks each download that starts and ends.
class DownloadManager : public Singleton<DownloadManager> {
public:
    // Under the shared side of the manager's lock, from any thread.
    size_t getDownloadCount() const;

    void downloadStarted();
    void downloadEnded();

    // A download connection whose handshake is done; it waits idle until downloads are built.
    void addConnection(UserConnection* connection);
    // Whether an idle connection to the user can take a new download (and, unless only asked,
    // gets one); none can until downloads are built.
    bool checkIdle(const UserPtr& user, bool smallSlot, bool reportOnly);

    // Bundle updates for the uploaders come with the transfers; until then the tokens of the
    // bundles asked for are recorded, oldest first.
    void sendBundleUpdate(const std::shared_ptr<Bundle>& bundle);
    std::vector<uint32_t> getBundleUpdates() const;

    // What the queue's start rules read of the running downloads. Until the transfers keep them,
    // the counts started and ended above stand for regular downloads and the rest is set from
    // outside.
    void getRunningBundles(std::set<uint32_t>& out) const;
    int64_t getRunningAverage() const;
    size_t getRegularDownloadCount() const;
    size_t getBundleDownloadCount(const std::shared_ptr<Bundle>& bundle) const;
    // Stopping downloads comes with the transfers; until then the tokens of the items are recorded.
    void disconnectFileDownloads(const std::shared_ptr<QueueItemBase>& item, const UserPtr& user);
    std::vector<uint32_t> getDisconnectedItems() const;
    // As above, by target and an optional user; the targets asked for are recorded.
    void abortDownload(const std::string& target, const UserPtr& user);
    std::vector<std::string> getAbortedTargets() const;
    void setRunningBundle(uint32_t token, size_t downloads);
    void setRunningAverage(int64_t bytesPerSecond);

private:
    mutable SharedMutex cs;
    size_t running = 0;
    std::vector<uint32_t> bundleUpdates;
    std::vector<uint32_t> disconnectedItems;
    std::vector<std::string> abortedTargets;
    std::unordered_map<uint32_t, size_t> bundleDownloads;
    int64_t runningAverage = 0;
};

} // namespace vesk

#endif
