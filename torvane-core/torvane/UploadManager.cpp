#include "UploadManager.h"

namespace vesk {

size_t UploadManager::getUploadCount() const {
    RLock l(cs);
    return running;
}

void UploadManager::uploadStarted() {
    WLock l(cs);
    ++running;
}

void UploadManager::uploadEnded() {
    WLock l(cs);
    if (running > 0)
        --running;
}

} // namespace vesk
