#include "DownloadManager.h"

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

} // namespace vesk
