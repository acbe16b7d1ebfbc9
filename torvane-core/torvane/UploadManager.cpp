#include "UploadManager.h"

#include "CoreUtil.h"
#include "SettingsManager.h"
#include "UserConnection.h"

#include <algorithm>

namespace vesk {

size_t UploadManager::getUploadCount() const {
    RLock l(cs);
    return running;
}

void UploadManager::uploadStarted() {
    WLock l(cs);
    ++running;
}

void UploadManager::addConnection(UserConnection* connection) { connection->setState(UserConnection::STATE_GET); }

void UploadManager::uploadEnded() {
    WLock l(cs);
    if (running > 0)
        --running;
}

int UploadManager::getSlots() const {
    return CoreUtil::getAutoSlots(false, 0, SettingsManager::getInstance()->getInt(SettingsManager::SettingsProfile));
}

int UploadManager::getFreeSlots() const {
    RLock l(cs);
    return std::max(getSlots() - static_cast<int>(running), 0);
}

void UploadManager::abortUpload(const std::string& path, bool /*wait*/) {
    WLock l(cs);
    abortedUploads.push_back(path);
}

std::vector<std::string> UploadManager::getAbortedUploads() const {
    RLock l(cs);
    return abortedUploads;
}

void UploadManager::onUBD(const AdcCommand&) {}

void UploadManager::onUBN(const AdcCommand&) {}

} // namespace vesk
