#include "DirectoryListingManager.h"

#include "QueueManager.h"

namespace vesk {

DirectoryDownloadPtr DirectoryListingManager::addDirectoryDownloadHookedThrow(
    const FilelistAddData& listData, const std::string& bundleName, const std::string& target, Priority priority,
    DirectoryDownload::ErrorMethod errorMethod) {
    QueueManager::getInstance()->checkSourceUser(listData.user, listData.caller);
    auto download = std::make_shared<DirectoryDownload>(
        DirectoryDownload{listData, bundleName, target, priority, errorMethod});
    WLock l(cs);
    directoryDownloads.push_back(download);
    return download;
}

DirectoryDownloadList DirectoryListingManager::getDirectoryDownloads() const {
    RLock l(cs);
    return directoryDownloads;
}

void DirectoryListingManager::processListHooked(const std::string& fileName, const std::string& xml,
                                                const HintedUser& user, const std::string& remotePath,
                                                Flags::MaskType flags) {
    WLock l(cs);
    processed.push_back({fileName, xml, user, remotePath, flags});
}

std::vector<DirectoryListingManager::ProcessedList> DirectoryListingManager::getProcessedLists() const {
    RLock l(cs);
    return processed;
}

} // namespace vesk
