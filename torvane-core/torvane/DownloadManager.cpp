#include "DownloadManager.h"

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

} // namespace vesk
