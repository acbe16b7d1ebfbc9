#include "DirectoryListingManager.h"

#include "ClientManager.h"
#include "DirectoryListing.h"
#include "QueueManager.h"

namespace vesk {

DirectoryListingManager::~DirectoryListingManager() {
    for (const auto& [user, listing] : viewedLists)
        listing->close();
}

DirectoryListingPtr DirectoryListingManager::findList(const UserPtr& user) const {
    RLock l(cs);
    const auto listing = viewedLists.find(user);
    return listing == viewedLists.end() ? nullptr : listing->second;
}

DirectoryListingPtr DirectoryListingManager::openOwnList(int profile) {
    const HintedUser me(ClientManager::getInstance()->getOwnUser(), std::string());
    if (auto open = findList(me.user)) {
        open->addShareProfileChangeTask(profile);
        return open;
    }
    auto listing = std::make_shared<DirectoryListing>(me, true, std::to_string(profile), true, true);
    WLock l(cs);
    // Another thread may have opened it meanwhile; the first one stays.
    return viewedLists.emplace(me.user, listing).first->second;
}

bool DirectoryListingManager::removeList(const UserPtr& user) {
    DirectoryListingPtr listing;
    {
        WLock l(cs);
        const auto found = viewedLists.find(user);
        if (found == viewedLists.end())
            return false;
        listing = found->second;
        viewedLists.erase(found);
    }
    listing->close();
    return true;
}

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
