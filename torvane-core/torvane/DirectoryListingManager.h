#ifndef TORVANE_DIRECTORYLISTINGMANAGER_H
#define TORVANE_DIRECTORYLISTINGMANAGER_H

#include "CriticalSection.h"
#include "DirectoryDownload.h"
#include "DirectoryListingManagerListener.h"
#include "DispatcherQueue.h"
#include "FilelistAddData.h"
#include "Flags.h"
#include "HintedUser.h"
#include "LogMessage.h"
#include "QueueManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class DirectoryListing;
using DirectoryListingPtr = std::shared_ptr<DirectoryListing>;

// The opened file lists, at most one per user (the own user's is the own share of one profile),
// and the directory downloads waiting for their users' lists. It follows the queue's events for
// the list downloads it started, hands finished lists to their listings, and works off lists
// fetched for other purposes (a directory download, matching the queue) in temporary listings.
//
// Threads: calls come from the API's threads, the queue's threads, the listings' own threads and
// the manager's seek thread; cs guards both containers and is never held while firing, calling the
// queue or a listing.
// The queue and timer managers, when there, must outlive the manager.
class DirectoryListingManager : public Singleton<DirectoryListingManager>,
                                public Speaker<DirectoryListingManagerListener>,
                                private QueueManagerListener,
                                private TimerManagerListener {
public:
    using ListingMap = std::unordered_map<UserPtr, DirectoryListingPtr>;

    // Finished and failed directory downloads stay readable this long.
    static constexpr uint64_t DIRECTORY_DOWNLOAD_EXPIRY_MS = 120'000;

    DirectoryListingManager();
    ~DirectoryListingManager() override;

    DirectoryListingPtr findList(const UserPtr& user) const;
    ListingMap getLists() const;

    // Empty when the user has a listing open already; throws what the queue throws.
    DirectoryListingPtr openRemoteFileList(const FilelistAddData& listData, Flags::MaskType flags);
    // An open own list changes to the profile instead.
    DirectoryListingPtr openOwnList(int profile, const std::string& directory);
    // Empty when the user has a listing open already.
    DirectoryListingPtr openLocalFileList(const HintedUser& user, const std::string& fileName,
                                          const std::string& directory, bool partial);
    // A listing with queued list downloads is closed once the queue has dropped the last of them.
    bool removeList(const UserPtr& user);

    // A list fetched for another purpose than browsing has finished downloading; the XML is the
    // partial list, empty for a full list stored on disk.
    void processListHooked(const std::string& fileName, const std::string& xml, const HintedUser& user,
                           const std::string& remotePath, Flags::MaskType flags);

    // Throws Exception when the list download for it cannot be queued. A pending request of the
    // user for the same directory is returned instead of a new one.
    DirectoryDownloadPtr addDirectoryDownloadHookedThrow(const FilelistAddData& listData, const std::string& bundleName,
                                                         const std::string& targetDirectory, Priority priority,
                                                         DirectoryDownload::ErrorMethod errorMethod);
    DirectoryDownloadPtr getDirectoryDownload(uint32_t id) const;
    DirectoryDownloadList getDirectoryDownloads() const;
    bool cancelDirectoryDownload(uint32_t id);

private:
    // Insert if absent: empty when the user has a listing already.
    DirectoryListingPtr createList(const HintedUser& user, bool partial, const std::string& fileName, bool isOwnList);
    void closeList(const DirectoryListingPtr& listing);
    // A listing whose last holder let go on its own task thread waits here to be destroyed elsewhere.
    void retireList(DirectoryListing* listing);
    void destroyRetiredLists() noexcept;
    void processListAction(DirectoryListing& listing, const std::string& path, Flags::MaskType flags);
    static void logListLoadFailure(const std::string& fileName, const std::string& reason);
    void matchQueue(DirectoryListing& listing);

    // The user's pending requests that the listing's list of the path serves: the one of the path
    // for a partial list, all of them for a full list.
    DirectoryDownloadList getPendingDownloadsOf(const DirectoryListing& listing, const std::string& path) const;
    void runDirectoryDownloads(DirectoryListing& listing, const std::string& path);
    // The list they waited for could not be loaded: nothing else would serve them.
    void failDirectoryDownloads(const UserPtr& user, bool partialList, const std::string& path,
                                const std::string& reason);
    void queueDirectoryDownloadList(const DirectoryDownloadPtr& download);
    // A closed listing drops the tasks that were to look its user's requests up: the pending ones
    // that wait for no list download fetch their own list.
    void queueListsLeftByListing(const DirectoryListing& listing);
    // The user's pending requests that have no list download of their own.
    DirectoryDownloadList getUnlistedPendingOf(const UserPtr& user) const;
    // The pending requests that wait for the list, having found it queued when they asked for theirs.
    DirectoryDownloadList getWaitingFor(const QueueItemPtr& list) const;
    // A list that left the queue without serving the requests waiting for it: they look for their
    // directory again, in the open listing or in a list of their own.
    void seekRequestsLeftBy(const QueueItemPtr& list);
    void seekAgain(const DirectoryDownloadList& waiting);
    // On the seek thread, which may wait for the source hooks.
    void seekAgainLater(DirectoryDownloadList waiting);
    void seekInListing(const DirectoryDownloadPtr& download, const DirectoryListingPtr& listing);
    // Does nothing for a request that was cancelled or served while it waited for its turn.
    void processDirectoryDownload(const DirectoryDownloadPtr& download, DirectoryListing& listing, bool listDownloaded);
    bool isWaiting(const DirectoryDownloadPtr& download) const;
    // Whether a pending request would be served by the list.
    bool isWanted(const QueueItemPtr& list) const;
    void failDirectoryDownload(const DirectoryDownloadPtr& download, const std::string& error);
    void removeDirectoryDownload(const DirectoryDownloadPtr& download);
    void logDirectoryDownloadResult(const DirectoryDownload& download, const std::string& text,
                                    LogMessage::Severity severity) const;
    // The user's pending request for the list path (letter case ignored), if any; under cs.
    DirectoryDownloadPtr findPendingUnlocked(const UserPtr& user, const std::string& listPath) const;
    // The pending requests that a list serves: the one of its path for a partial list, every one of
    // its user for a full list (an NMDC user's); under cs.
    DirectoryDownloadList getPendingUnlocked(const UserPtr& user, bool partialList, const std::string& path) const;
    // The same for a queued list.
    DirectoryDownloadList getPendingServedByUnlocked(const QueueItemPtr& list) const;
    // A cancelled request's full list goes on for another request that waits for it; false when
    // none does.
    bool handOverList(const DirectoryDownloadPtr& cancelled, const QueueItemPtr& list);
    // A list download has one source: the user whose list it is.
    static UserPtr getListUser(const QueueItemPtr& file);
    void onDirectoryListRemoved(const QueueItemPtr& file);
    void onBrowsedListRemoved(const QueueItemPtr& file, bool finished);
    void onOtherPartialListRemoved(const QueueItemPtr& file);
    void runDirectoryDownloadsWaitingFor(const DirectoryListingPtr& listing, const QueueItemPtr& list);

    void on(QueueManagerListener::ItemAdded, const QueueItemPtr& file) noexcept override;
    void on(QueueManagerListener::ItemFinished, const QueueItemPtr& file, const std::string& directory,
            const HintedUser& user, int64_t averageSpeed) noexcept override;
    void on(QueueManagerListener::ItemRemoved, const QueueItemPtr& file, bool finished) noexcept override;
    void on(QueueManagerListener::PartialListFinished, const HintedUser& user, const std::string& xml,
            const std::string& directory) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

    mutable SharedMutex cs;
    ListingMap viewedLists;
    DirectoryDownloadList directoryDownloads;

    CriticalSection retiredCS;
    std::vector<std::unique_ptr<DirectoryListing>> retiredLists;

    // Seeking lists again runs the queue's source hooks, which may wait long for their subscribers:
    // it runs here rather than inside the queue's delivery of the removal that caused it, which
    // holds every other queue event meanwhile. Last, so that it ends before the rest goes.
    DispatcherQueue seekTasks{true, Thread::NORMAL};
};

} // namespace vesk

#endif
