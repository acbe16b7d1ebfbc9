#include "DirectoryListingManager.h"

#include "ClientManager.h"
#include "CoreUtil.h"
#include "DirectoryListing.h"
#include "Exception.h"
#include "LogManager.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <new>

namespace vesk {

namespace {

const std::string LIST_NOT_LOADED = "Filelist could not be loaded";

bool isBrowsedList(const QueueItemPtr& file) {
    return file->isSet(QueueItem::FLAG_FILE_LIST) && file->isSet(QueueItem::FLAG_CLIENT_VIEW);
}

} // namespace

DirectoryListingManager::DirectoryListingManager() {
    if (auto* queue = QueueManager::getInstance())
        queue->addListener(this);
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

DirectoryListingManager::~DirectoryListingManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    if (auto* queue = QueueManager::getInstance())
        queue->removeListener(this);
    // The listings' threads end here, while the manager their tasks call is still whole.
    ListingMap lists;
    {
        WLock l(cs);
        lists.swap(viewedLists);
    }
    lists.clear();
    destroyRetiredLists();
}

void DirectoryListingManager::retireList(DirectoryListing* listing) {
    // A minute tick destroys it, and a tick goes on over the listeners it started with: a direct
    // search left running must leave the timer now, from this thread, which waits for a tick under way.
    listing->leaveTimer();
    Lock l(retiredCS);
    retiredLists.emplace_back(listing);
}

void DirectoryListingManager::destroyRetiredLists() noexcept {
    std::vector<std::unique_ptr<DirectoryListing>> retired;
    {
        Lock l(retiredCS);
        retired.swap(retiredLists);
    }
}

// ---- Listings ----

UserPtr DirectoryListingManager::getListUser(const QueueItemPtr& file) {
    const auto& sources = file->getSources();
    return sources.empty() ? UserPtr() : sources.front().getUser().user;
}

DirectoryListingPtr DirectoryListingManager::findList(const UserPtr& user) const {
    RLock l(cs);
    auto listing = viewedLists.find(user);
    return listing == viewedLists.end() ? nullptr : listing->second;
}

DirectoryListingManager::ListingMap DirectoryListingManager::getLists() const {
    RLock l(cs);
    return viewedLists;
}

DirectoryListingPtr DirectoryListingManager::createList(const HintedUser& user, bool partial,
                                                        const std::string& fileName, bool isOwnList) {
    // An API session's task on the listing's thread may hold the last reference when the list closes.
    DirectoryListingPtr listing(new DirectoryListing(user, partial, fileName, true, isOwnList),
                                [](DirectoryListing* ended) {
                                    auto* manager = getInstance();
                                    if (manager && ended->isTaskThread())
                                        manager->retireList(ended);
                                    else
                                        delete ended;
                                });
    {
        WLock l(cs);
        if (!viewedLists.emplace(user.user, listing).second)
            return nullptr;
    }
    fire(DirectoryListingManagerListener::ListingCreated(), listing);
    return listing;
}

DirectoryListingPtr DirectoryListingManager::openRemoteFileList(const FilelistAddData& listData,
                                                                Flags::MaskType flags) {
    const auto user = ClientManager::getInstance()->selectHubForUser(listData.user);
    // Made before the list is queued, so the queue's announcement finds it: on a connection that is open
    // already, the list can arrive before the queue call returns. A full list's name is known once it
    // has arrived.
    auto listing = createList(user, (flags & QueueItem::FLAG_PARTIAL_LIST) != 0, std::string(), false);
    if (!listing)
        return nullptr;
    QueueItemPtr list;
    try {
        list = QueueManager::getInstance()->addList(listData, flags, nullptr);
    } catch (...) {
        closeList(listing);
        throw;
    }
    if (findList(user.user) != listing)
        DirectoryListing::removeQueuedList(list);
    return listing;
}

DirectoryListingPtr DirectoryListingManager::openOwnList(int profile, const std::string& directory) {
    const HintedUser me(ClientManager::getInstance()->getOwnUser(), std::string());
    for (;;) {
        if (auto existing = findList(me.user)) {
            existing->addShareProfileChangeTask(profile);
            return existing;
        }
        if (auto listing = createList(me, true, std::to_string(profile), true)) {
            fire(DirectoryListingManagerListener::OpenListing(), listing, directory, std::string());
            return listing;
        }
    }
}

DirectoryListingPtr DirectoryListingManager::openLocalFileList(const HintedUser& user, const std::string& fileName,
                                                               const std::string& directory, bool partial) {
    if (findList(user.user))
        return nullptr;
    auto listing = createList(user, partial, fileName, false);
    if (listing)
        fire(DirectoryListingManagerListener::OpenListing(), listing, directory, std::string());
    return listing;
}

bool DirectoryListingManager::removeList(const UserPtr& user) {
    const auto listing = findList(user);
    if (!listing)
        return false;
    const auto downloads = listing->getDownloads();
    if (downloads.empty()) {
        closeList(listing);
        return true;
    }

    // The queue reports each removal at once; the last one closes the listing.
    listing->setClosing(true);
    auto* queue = QueueManager::getInstance();
    for (const auto& target : downloads) {
        if (const auto file = queue->findFile(target))
            queue->removeFile(file, false);
    }
    return true;
}

void DirectoryListingManager::closeList(const DirectoryListingPtr& listing) {
    {
        WLock l(cs);
        auto entry = viewedLists.find(listing->getUser());
        if (entry == viewedLists.end() || entry->second != listing)
            return;
        viewedLists.erase(entry);
    }
    listing->close();
    fire(DirectoryListingManagerListener::ListingClosed(), listing);
    queueListsLeftByListing(*listing);
}

// ---- Lists that were not fetched for browsing ----

void DirectoryListingManager::processListHooked(const std::string& fileName, const std::string& xml,
                                                const HintedUser& user, const std::string& remotePath,
                                                Flags::MaskType flags) {
    const bool partial = (flags & QueueItem::FLAG_PARTIAL_LIST) != 0;
    try {
        const auto listing = findList(user.user);
        if (listing && listing->getPartial() && partial) {
            // The requests the list serves now wait for the listing's tasks alone, which a closing
            // listing drops: closing then fetches their lists again.
            if (flags & QueueItem::FLAG_BROWSE) {
                for (const auto& download : getPendingDownloadsOf(*listing, remotePath))
                    download->setQueueItem(nullptr);
            }
            // Runs on the listing's thread, which the listing outlives.
            auto* target = listing.get();
            auto loaded = std::make_shared<bool>(false);
            listing->addPartialListLoadTask(xml, remotePath, true, [this, target, remotePath, flags, loaded] {
                *loaded = true;
                processListAction(*target, remotePath, flags);
            });
            // Next on the same thread: the listing reported the failure of a load that never completed.
            listing->addAsyncTask([this, target, remotePath, flags, loaded] {
                if (!*loaded && (flags & QueueItem::FLAG_BROWSE))
                    failDirectoryDownloads(target->getUser(), target->getPartial(), remotePath, LIST_NOT_LOADED);
            });
            return;
        }

        DirectoryListing temporary(user, partial, fileName, false, false);
        try {
            if (partial)
                temporary.loadPartialXml(xml, remotePath);
            else
                temporary.loadFile();
        } catch (const Exception& e) {
            if (flags & QueueItem::FLAG_BROWSE)
                failDirectoryDownloads(user.user, partial, remotePath, e.what());
            throw;
        }
        processListAction(temporary, remotePath, flags);
    } catch (const Exception& e) {
        logListLoadFailure(fileName, e.what());
    } catch (const std::bad_alloc&) {
        // A list can state more than the memory holds. Escaping to the queue, the failure would leave
        // the list queued as finished for good, and the requests it was fetched for waiting.
        const auto& reason = text(ResourceManager::OutOfMemory);
        if (flags & QueueItem::FLAG_BROWSE)
            failDirectoryDownloads(user.user, partial, remotePath, reason);
        logListLoadFailure(fileName, reason);
    }
}

void DirectoryListingManager::logListLoadFailure(const std::string& fileName, const std::string& reason) {
    LogManager::getInstance()->postMessage(formatText(text(ResourceManager::ListLoadFailed), fileName, reason),
                                           LogMessage::SEV_ERROR, text(ResourceManager::FileLists));
}

void DirectoryListingManager::processListAction(DirectoryListing& listing, const std::string& path,
                                                Flags::MaskType flags) {
    if (flags & QueueItem::FLAG_BROWSE)
        runDirectoryDownloads(listing, path);
    if (flags & QueueItem::FLAG_MATCH_QUEUE)
        matchQueue(listing);
}

void DirectoryListingManager::matchQueue(DirectoryListing& listing) {
    int matches = 0;
    int newFiles = 0;
    std::vector<BundlePtr> bundles;
    QueueManager::getInstance()->matchListing(listing, matches, newFiles, bundles);
    if (listing.getPartial() &&
        (!SettingsManager::getInstance()->getBool(SettingsManager::ReportAddedSources) || newFiles <= 0 ||
         bundles.empty()))
        return;
    LogManager::getInstance()->postMessage(
        listing.getNick(false) + ": " + CoreUtil::formatBundleAddMessage(matches, newFiles, bundles),
        LogMessage::SEV_INFO, text(ResourceManager::FileLists));
}

// ---- Queue events of the managed listings ----

void DirectoryListingManager::on(QueueManagerListener::ItemAdded, const QueueItemPtr& file) noexcept {
    if (!isBrowsedList(file))
        return;
    if (const auto listing = findList(getListUser(file)))
        listing->onAddedQueue(file->getTarget(), -1);
}

void DirectoryListingManager::on(QueueManagerListener::ItemFinished, const QueueItemPtr& file,
                                 const std::string& directory, const HintedUser& user, int64_t) noexcept {
    if (!isBrowsedList(file))
        return;
    const auto listing = findList(user.user);
    if (!listing)
        return;
    listing->setFileName(file->getListName());
    if (listing->hasCompletedDownloads())
        listing->addFullListTask(directory);
    else
        fire(DirectoryListingManagerListener::OpenListing(), listing, directory, std::string());
}

void DirectoryListingManager::on(QueueManagerListener::PartialListFinished, const HintedUser& user,
                                 const std::string& xml, const std::string& directory) noexcept {
    const auto listing = findList(user.user);
    if (!listing || !listing->getPartial())
        return;
    if (xml.empty()) {
        listing->onEmptyPartialList(directory);
        return;
    }
    listing->addHubUrlChangeTask(user.hint);
    if (listing->hasCompletedDownloads())
        listing->addPartialListLoadTask(xml, directory, false);
    else
        fire(DirectoryListingManagerListener::OpenListing(), listing, directory, xml);
}

void DirectoryListingManager::on(QueueManagerListener::ItemRemoved, const QueueItemPtr& file, bool finished) noexcept {
    if (!file->isSet(QueueItem::FLAG_FILE_LIST))
        return;
    if (file->isSet(QueueItem::FLAG_BROWSE) && !finished)
        onDirectoryListRemoved(file);
    if (file->isSet(QueueItem::FLAG_CLIENT_VIEW))
        onBrowsedListRemoved(file, finished);
    else if (file->isSet(QueueItem::FLAG_PARTIAL_LIST))
        onOtherPartialListRemoved(file);
    // A request that found this list queued for matching, or for browsing, waited for it; such a list
    // serves no request, and a browsed one that came was handed to its listing above.
    if (!file->isSet(QueueItem::FLAG_BROWSE) && !(file->isSet(QueueItem::FLAG_CLIENT_VIEW) && finished))
        seekRequestsLeftBy(file);
}

// It has the target of the listing's own list of its directory: a change to the directory that
// found it queued waited for it.
void DirectoryListingManager::onOtherPartialListRemoved(const QueueItemPtr& file) {
    if (const auto listing = findList(getListUser(file)); listing && listing->getPartial())
        listing->onOtherListRemoved(file->getTempTarget());
}

void DirectoryListingManager::onBrowsedListRemoved(const QueueItemPtr& file, bool finished) {
    const auto listing = findList(getListUser(file));
    if (!listing)
        return;
    listing->onListRemovedQueue(file->getTarget(), file->getTempTarget(), finished);
    if (finished)
        runDirectoryDownloadsWaitingFor(listing, file);
    // A closing listing goes with its last list however that list left: one that finished while the
    // listing was closed was no longer there to remove.
    if (!listing->hasDownloads() && (listing->isClosing() || (!finished && !listing->hasCompletedDownloads())))
        closeList(listing);
}

void DirectoryListingManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    destroyRetiredLists();
    DirectoryDownloadList expired;
    {
        RLock l(cs);
        for (const auto& download : directoryDownloads) {
            const auto processed = download->getProcessedTick();
            if (processed != 0 && processed + DIRECTORY_DOWNLOAD_EXPIRY_MS < tick)
                expired.push_back(download);
        }
    }
    for (const auto& download : expired)
        removeDirectoryDownload(download);
}

} // namespace vesk
