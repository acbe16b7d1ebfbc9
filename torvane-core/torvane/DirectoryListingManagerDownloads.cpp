// The directory downloads of the file-list manager: directories of other users' lists queued as
// bundles once the list part holding them is here.
#include "DirectoryListingManager.h"

#include "ClientManager.h"
#include "DirectoryListing.h"
#include "Exception.h"
#include "LogManager.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

// Failure texts for a request whose own list has arrived: the directory is missing from it, or it
// is there but a partial list left part of it incomplete.
const std::string DIRECTORY_NOT_FOUND = "Filelist directory not found";
const std::string INVALID_DIRECTORY_CONTENT = "Invalid filelist directory content";

// Decides which list a request needs: a full one, shared by all pending requests of the user, or a
// recursive partial one of a single path.
bool isNmdc(const FilelistAddData& listData) { return listData.user.user->isSet(User::NMDC); }

bool samePath(const std::string& a, const std::string& b) { return Util::compareNoCase(a, b) == 0; }

} // namespace

// Returns the user's pending request for the same path if there is one. Otherwise the new request
// is recorded first and then sought, either in the user's open listing or in a list queued for it.
// Only the direct queueing throws to the caller; a failure met on the listing's thread is logged
// instead.
DirectoryDownloadPtr DirectoryListingManager::addDirectoryDownloadHookedThrow(
    const FilelistAddData& listData, const std::string& bundleName, const std::string& targetDirectory,
    Priority priority, DirectoryDownload::ErrorMethod errorMethod) {
    // Built before the lock is taken and simply dropped when a pending request is returned in its
    // place. The listing is looked up here too, because findList locks cs itself.
    auto download = std::make_shared<DirectoryDownload>(listData, bundleName, targetDirectory, priority, errorMethod);
    const auto listing = findList(listData.user.user);

    bool queueList;
    {
        // The duplicate check and the insertion share one exclusive lock, so two simultaneous
        // calls for the same path cannot both add a request.
        WLock l(cs);
        if (auto pending = findPendingUnlocked(listData.user.user, listData.listPath))
            return pending;
        // One full list serves every directory of an NMDC user.
        const bool otherPending =
            std::any_of(directoryDownloads.begin(), directoryDownloads.end(), [&listData](const auto& other) {
                return other->getListData().user.user == listData.user.user && other->isPending();
            });
        // With "/a/" pending for an NMDC user, a request for "/b/" gives otherPending true and
        // queueList false: it queues nothing and is served by the full list fetched for "/a/". For
        // another user queueList is true for each new path.
        queueList = !isNmdc(listData) || !otherPending;
        directoryDownloads.push_back(download);
    }
    // Fired after cs is released, and before the seeking below, so listeners hear of the request
    // before any result this call brings about.
    fire(DirectoryListingManagerListener::DirectoryDownloadAdded(), download);

    // An open listing comes first whatever queueList says: if the directory is not complete there,
    // processing the request queues the list itself.
    if (listing)
        seekInListing(download, listing);
    else if (queueList)
        queueDirectoryDownloadList(download);
    return download;
}

void DirectoryListingManager::seekInListing(const DirectoryDownloadPtr& download, const DirectoryListingPtr& listing) {
    // The task captures a plain pointer: a shared one, sitting in the listing's own task queue,
    // would keep the listing alive. False tells the task that no list was fetched for this
    // request, so a missing directory leads to a download and not to a failure.
    auto* target = listing.get();
    listing->addAsyncTask([this, download, target] { processDirectoryDownload(download, *target, false); });
}

DirectoryDownloadPtr DirectoryListingManager::findPendingUnlocked(const UserPtr& user,
                                                                  const std::string& listPath) const {
    for (const auto& download : directoryDownloads) {
        const auto& data = download->getListData();
        if (data.user.user == user && download->isPending() && samePath(data.listPath, listPath))
            return download;
    }
    return nullptr;
}

// A partial list serves at most one request, since a second pending one for the same path is never
// added. For a full list the path is ignored.
DirectoryDownloadList DirectoryListingManager::getPendingUnlocked(const UserPtr& user, bool partialList,
                                                                  const std::string& path) const {
    DirectoryDownloadList pending;
    if (partialList) {
        if (auto download = findPendingUnlocked(user, path))
            pending.push_back(std::move(download));
        return pending;
    }
    for (const auto& download : directoryDownloads) {
        if (download->getListData().user.user == user && download->isPending())
            pending.push_back(download);
    }
    return pending;
}

// The list's temporary target is what gets compared with the requests' list paths; it matters for
// partial lists only.
DirectoryDownloadList DirectoryListingManager::getPendingServedByUnlocked(const QueueItemPtr& list) const {
    return getPendingUnlocked(getListUser(list), list->isSet(QueueItem::FLAG_PARTIAL_LIST), list->getTempTarget());
}

DirectoryDownloadPtr DirectoryListingManager::getDirectoryDownload(uint32_t id) const {
    RLock l(cs);
    for (const auto& download : directoryDownloads) {
        if (download->getId() == id)
            return download;
    }
    return nullptr;
}

// Returns a copy, so the caller can go through it without holding cs.
DirectoryDownloadList DirectoryListingManager::getDirectoryDownloads() const {
    RLock l(cs);
    return directoryDownloads;
}

bool DirectoryListingManager::cancelDirectoryDownload(uint32_t id) {
    const auto download = getDirectoryDownload(id);
    if (!download)
        return false;
    // Null for a request that waits for a list queued by someone else; such a request is just
    // dropped from the records and that list goes on.
    const auto list = download->getQueueItem();
    if (list && handOverList(download, list))
        return true;
    // The queue's removal event takes the record away.
    if (list)
        QueueManager::getInstance()->removeFile(list, false);
    else
        removeDirectoryDownload(download);
    return true;
}

// If "/a/" owns a full list and "/b/" of the same user waits for it, cancelling "/a/" makes "/b/"
// the owner and the download continues. Cancelling "/b/" later then finds the list to remove.
bool DirectoryListingManager::handOverList(const DirectoryDownloadPtr& cancelled, const QueueItemPtr& list) {
    DirectoryDownloadPtr next;
    {
        RLock l(cs);
        for (const auto& other : getPendingServedByUnlocked(list)) {
            if (other != cancelled) {
                next = other;
                break;
            }
        }
    }
    // Acts only after the shared lock is gone, because removeDirectoryDownload takes cs
    // exclusively and fires.
    if (!next)
        return false;
    next->setQueueItem(list);
    removeDirectoryDownload(cancelled);
    return true;
}

void DirectoryListingManager::queueDirectoryDownloadList(const DirectoryDownloadPtr& download) {
    const Flags::MaskType flags =
        isNmdc(download->getListData())
            ? QueueItem::FLAG_BROWSE
            : QueueItem::FLAG_BROWSE | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_RECURSIVE_LIST;
    try {
        // When the same list is queued already this throws DupeException and the request stays
        // pending without a queue item. That missing item is how getWaitingFor later recognises
        // it, should the list leave the queue without serving it.
        const auto list = QueueManager::getInstance()->addList(download->getListData(), flags, nullptr);
        download->setQueueItem(list);
        // Cancelled or served while the queue's source hooks ran: a request that found the list
        // queued meanwhile takes it over, so that cancelling that one takes it out too; a list no
        // request waits for is fetched for nothing.
        if (!isWaiting(download)) {
            const auto waiting = getWaitingFor(list);
            if (!waiting.empty())
                waiting.front()->setQueueItem(list);
            else if (!isWanted(list))
                QueueManager::getInstance()->removeFile(list, false);
        }
    } catch (const DupeException&) {
        // Served when the list queued already arrives.
    } catch (const Exception& e) {
        // Failed before the others are sought again, so it is no longer pending and is not picked
        // up itself. Each nested failure takes one more request out of the pending ones, which
        // ends the recursion through seekAgain.
        failDirectoryDownload(download, e.what());
        // The other requests of an NMDC user waited for this one's full list.
        if (isNmdc(download->getListData()))
            seekAgain(getUnlistedPendingOf(download->getListData().user.user));
        // The record is marked as failed by now, so callers have only to log the error or pass it
        // on.
        throw Exception(e.what());
    }
}

// Unlike getWaitingFor, this also counts requests that hold a queue item, so a list another
// request already owns is not removed.
bool DirectoryListingManager::isWanted(const QueueItemPtr& list) const {
    RLock l(cs);
    return !getPendingServedByUnlocked(list).empty();
}

// These are requests that left the download to another request's list, found their list queued
// already, or have not yet been looked up in a listing.
DirectoryDownloadList DirectoryListingManager::getUnlistedPendingOf(const UserPtr& user) const {
    DirectoryDownloadList waiting;
    RLock l(cs);
    for (const auto& download : directoryDownloads) {
        if (download->getListData().user.user == user && download->isPending() && !download->getQueueItem())
            waiting.push_back(download);
    }
    return waiting;
}

void DirectoryListingManager::queueListsLeftByListing(const DirectoryListing& listing) {
    seekAgainLater(getUnlistedPendingOf(listing.getUser()));
}

// The requests are chosen on the calling thread and only the seeking is deferred, so seekAgain
// must check each one anew when it runs.
void DirectoryListingManager::seekAgainLater(DirectoryDownloadList waiting) {
    if (!waiting.empty())
        seekTasks.addTask([this, waiting = std::move(waiting)] { seekAgain(waiting); });
}

void DirectoryListingManager::seekAgain(const DirectoryDownloadList& waiting) {
    for (const auto& download : waiting) {
        // Served or failed meanwhile, by a list one of the others asked for.
        if (!isWaiting(download) || download->getQueueItem())
            continue;
        // A listing may have been opened since the requests were collected; its own thread then
        // does the lookup.
        if (const auto listing = findList(download->getListData().user.user)) {
            seekInListing(download, listing);
            continue;
        }
        // Caught for each request, so that one that cannot be queued does not stop the ones after
        // it.
        try {
            queueDirectoryDownloadList(download);
        } catch (const Exception& e) {
            logDirectoryDownloadResult(*download, e.what(), LogMessage::SEV_ERROR);
        }
    }
}

DirectoryDownloadList DirectoryListingManager::getWaitingFor(const QueueItemPtr& list) const {
    DirectoryDownloadList waiting;
    RLock l(cs);
    for (const auto& download : getPendingServedByUnlocked(list)) {
        if (!download->getQueueItem())
            waiting.push_back(download);
    }
    return waiting;
}

void DirectoryListingManager::seekRequestsLeftBy(const QueueItemPtr& list) { seekAgainLater(getWaitingFor(list)); }

// Ends in one of three ways: the directory is complete and becomes a bundle, its list is queued
// because none was fetched yet, or the request fails because the fetched list does not hold it
// whole. listDownloaded separates the last two and keeps a useless list from being fetched over
// and over.
void DirectoryListingManager::processDirectoryDownload(const DirectoryDownloadPtr& download,
                                                       DirectoryListing& listing, bool listDownloaded) {
    if (!isWaiting(download))
        return;
    // Runs where the tree changes (the listing's task thread, or the creator's of a temporary one),
    // so the tree is read without its lock: the bundle hooks may wait long.
    const auto directory = listing.findDirectory(download->getListData().listPath);
    // A full list is taken as it is. In a partial one a single incomplete subdirectory is enough
    // to refuse the directory, as the bundle would lack its files.
    if (directory && (!listing.getPartial() || !directory->findIncomplete())) {
        std::string error;
        // A request cancelled while the bundle hooks wait queues nothing: the cancel answered success.
        const auto result =
            listing.createBundle(directory, download->getTargetDirectory(), download->getBundleName(),
                                 download->getPriority(), error, [this, download] { return isWaiting(download); });
        // Cancelled while the hooks ran: the record is gone already, so there is neither a failure
        // event nor a log line.
        if (!result && !isWaiting(download))
            return;
        // A result can still come with an error text when only part of the content was queued; the
        // request then counts as queued and the text is logged as a warning.
        if (result) {
            download->setQueued(*result, error, TimerManager::getTick());
            fire(DirectoryListingManagerListener::DirectoryDownloadProcessed(), download, *result, error);
            logDirectoryDownloadResult(*download, error, LogMessage::SEV_WARNING);
        } else {
            failDirectoryDownload(download, error);
            logDirectoryDownloadResult(*download, error, LogMessage::SEV_ERROR);
        }
        return;
    }

    if (!listDownloaded) {
        // Sought in a listing that was open already: its part of the list is fetched now.
        try {
            queueDirectoryDownloadList(download);
        } catch (const Exception& e) {
            logDirectoryDownloadResult(*download, e.what(), LogMessage::SEV_ERROR);
        }
        return;
    }

    const auto& reason = directory ? INVALID_DIRECTORY_CONTENT : DIRECTORY_NOT_FOUND;
    failDirectoryDownload(download, reason);
    logDirectoryDownloadResult(*download, reason, LogMessage::SEV_ERROR);
}

// Both tests are needed: cancelling erases the record without changing its state, so a cancelled
// request can still say it is pending.
bool DirectoryListingManager::isWaiting(const DirectoryDownloadPtr& download) const {
    RLock l(cs);
    return download->isPending() &&
           std::find(directoryDownloads.begin(), directoryDownloads.end(), download) != directoryDownloads.end();
}

DirectoryDownloadList DirectoryListingManager::getPendingDownloadsOf(const DirectoryListing& listing,
                                                                     const std::string& path) const {
    RLock l(cs);
    return getPendingUnlocked(listing.getUser(), listing.getPartial(), path);
}

// Works on a copy taken under cs, since processing fires and calls the queue. A request cancelled
// in the meantime is skipped by the check in processDirectoryDownload.
void DirectoryListingManager::runDirectoryDownloads(DirectoryListing& listing, const std::string& path) {
    for (const auto& download : getPendingDownloadsOf(listing, path))
        processDirectoryDownload(download, listing, true);
}

// A request that found the listing's own list of its directory queued already has no list of its
// own: it is served once that list is loaded, after the load's task.
void DirectoryListingManager::runDirectoryDownloadsWaitingFor(const DirectoryListingPtr& listing,
                                                              const QueueItemPtr& list) {
    const auto waiting = getWaitingFor(list);
    if (waiting.empty())
        return;
    auto* target = listing.get();
    // If the listing's list of "/a/" leaves "/a/b/" incomplete, false is passed and a recursive
    // list of "/a/" is queued. In a full listing true is passed, and a missing directory fails the
    // request.
    listing->addAsyncTask([this, waiting, target] {
        // A partial list holds one level: what it leaves incomplete is fetched whole.
        for (const auto& download : waiting)
            processDirectoryDownload(download, *target, !target->getPartial());
    });
}

void DirectoryListingManager::failDirectoryDownloads(const UserPtr& user, bool partialList, const std::string& path,
                                                     const std::string& reason) {
    DirectoryDownloadList pending;
    {
        RLock l(cs);
        pending = getPendingUnlocked(user, partialList, path);
    }
    for (const auto& download : pending) {
        failDirectoryDownload(download, reason);
        logDirectoryDownloadResult(*download, reason, LogMessage::SEV_ERROR);
    }
}

void DirectoryListingManager::onDirectoryListRemoved(const QueueItemPtr& file) {
    DirectoryDownloadList served;
    {
        RLock l(cs);
        served = getPendingServedByUnlocked(file);
    }
    if (served.empty())
        return;
    // A source marked bad gives the reason the download failed, and the requests stay readable as
    // failed. Without a reason the list was simply taken out, as by a cancel, and the records go
    // with it.
    const auto reason = file->getSources().front().getBadReasonText();
    for (const auto& download : served) {
        if (reason.empty()) {
            removeDirectoryDownload(download);
            continue;
        }
        failDirectoryDownload(download, reason);
        logDirectoryDownloadResult(*download, reason, LogMessage::SEV_ERROR);
    }
}

// The tick starts the expiry: a request failed at 1,000,000 is removed by the first minute tick
// above 1,120,000. Logging is left to the callers, some of which throw instead.
void DirectoryListingManager::failDirectoryDownload(const DirectoryDownloadPtr& download, const std::string& error) {
    download->setFailed(error, TimerManager::getTick());
    fire(DirectoryListingManagerListener::DirectoryDownloadFailed(), download, error);
}

void DirectoryListingManager::removeDirectoryDownload(const DirectoryDownloadPtr& download) {
    {
        WLock l(cs);
        directoryDownloads.erase(std::remove_if(directoryDownloads.begin(), directoryDownloads.end(),
                                                [&download](const auto& other) {
                                                    return other->getId() == download->getId();
                                                }),
                                 directoryDownloads.end());
    }
    // Fired once cs is released, so a listener can call the manager again.
    fire(DirectoryListingManagerListener::DirectoryDownloadRemoved(), download);
}

void DirectoryListingManager::logDirectoryDownloadResult(const DirectoryDownload& download, const std::string& text,
                                                         LogMessage::Severity severity) const {
    // Empty text means there is nothing to report, as for a bundle queued without errors. With
    // another error method, the events and the request's state carry the result.
    if (download.getErrorMethod() != DirectoryDownload::ERROR_LOG || text.empty())
        return;
    // Spelled as the queue spells the bundle: the name may be a peer's, holding a line break.
    const auto bundle =
        Util::validatePath(Util::ensureTrailingSlash(download.getTargetDirectory()) + download.getBundleName());
    const auto nicks = ClientManager::getInstance()->getNicksText(download.getListData().user);
    LogManager::getInstance()->postMessage(
        formatText(ResourceManager::getString(ResourceManager::AddBundleErrorsOcc), bundle, nicks, text), severity,
        ResourceManager::getString(ResourceManager::FileLists));
}

} // namespace vesk
