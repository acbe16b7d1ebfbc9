#include "DownloadManager.h"

#include "Bundle.h"
#include "QueueItemBase.h"
#include "UserConnection.h"

namespace vesk {

size_t DownloadManager::getDownloadCount() const {
    RLock l(cs);
    return running;
}

void DownloadManager::downloadStarted() {
    WLock l(cs);
    ++running;
}

void DownloadManager::downloadEnded() {
    WLock l(cs);
    if (running > 0)
        --running;
}

void DownloadManager::addConnection(UserConnection* connection) { connection->setState(UserConnection::STATE_IDLE); }

bool DownloadManager::checkIdle(const UserPtr&, bool, bool) { return false; }

void DownloadManager::sendBundleUpdate(const std::shared_ptr<Bundle>& bundle) {
    WLock l(cs);
    bundleUpdates.push_back(bundle->getToken());
}

std::vector<uint32_t> DownloadManager::getBundleUpdates() const {
    RLock l(cs);
    return bundleUpdates;
}

void DownloadManager::getRunningBundles(std::set<uint32_t>& out) const {
    RLock l(cs);
    for (const auto& [token, downloads] : bundleDownloads)
        out.insert(token);
}

int64_t DownloadManager::getRunningAverage() const {
    RLock l(cs);
    return runningAverage;
}

size_t DownloadManager::getRegularDownloadCount() const {
    RLock l(cs);
    return running;
}

size_t DownloadManager::getBundleDownloadCount(const std::shared_ptr<Bundle>& bundle) const {
    RLock l(cs);
    auto found = bundleDownloads.find(bundle->getToken());
    return found == bundleDownloads.end() ? 0 : found->second;
}

void DownloadManager::disconnectFileDownloads(const std::shared_ptr<QueueItemBase>& item,
                                              const UserPtr& /*user*/) {
    WLock l(cs);
    disconnectedItems.push_back(item->getToken());
}

std::vector<uint32_t> DownloadManager::getDisconnectedItems() const {
    RLock l(cs);
    return disconnectedItems;
}

void DownloadManager::abortDownload(const std::string& target, const UserPtr& /*user*/) {
    WLock l(cs);
    abortedTargets.push_back(target);
}

std::vector<std::string> DownloadManager::getAbortedTargets() const {
    RLock l(cs);
    return abortedTargets;
}

void DownloadManager::setRunningBundle(uint32_t token, size_t downloads) {
    WLock l(cs);
    if (downloads == 0)
        bundleDownloads.erase(token);
    else
        bundleDownloads[token] = downloads;
}

void DownloadManager::setRunningAverage(int64_t bytesPerSecond) {
    WLock l(cs);
    runningAverage = bytesPerSecond;
}

} // namespace vesk
