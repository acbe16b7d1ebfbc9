#ifndef TORVANE_QUEUEMANAGER_H
#define TORVANE_QUEUEMANAGER_H

#include "ActionHook.h"
#include "BundleAddData.h"
#include "BundleQueue.h"
#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "DelayedEvents.h"
#include "FilelistAddData.h"
#include "DispatcherQueue.h"
#include "DupeType.h"
#include "FileExistenceCache.h"
#include "MerkleTree.h"
#include "QueueItem.h"
#include "QueueManagerListener.h"
#include "QueuedFileStore.h"
#include "SearchManagerListener.h"
#include "SearchResult.h"
#include "Socket.h"
#include "ShareManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "StringMatch.h"
#include "TimerManagerListener.h"
#include "User.h"
#include "UserDownloadQueue.h"

#include <boost/bimap.hpp>
#include <boost/bimap/unordered_multiset_of.hpp>
#include <boost/bimap/unordered_set_of.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class DirectoryListing;
class Download;
class ErrorSummary;
class MemoryInputStream;
struct SearchQueueInfo;
class UserConnection;

// What a download connection about to open or retry is told.
struct StartDownloadResult {
    // SLOT_SMALL or SLOT_ANY for the chosen file; 0 when none was chosen.
    int downloadType = 0;
    bool startDownload = false;
};
class QueueLoader;
class StartupLoader;
class TTHBloomFilter;

// The download queue: its files, bundles and per-user download order, kept in one file per bundle
// under Bundles/ in the configuration directory.
//
// Threads: any. queueLock guards the store, the bundle queue, the user queue and every bundle's and
// file's queue data; lookups take it shared, changes exclusive. saveLock orders the writes of
// bundle files with their deletion, so that a bundle removed while its file is written is never
// written back; it is taken without queueLock held. Events fire without either lock held. The
// timer's ticks only post work to taskQueue, which runs it one task at a time; delayed bundle
// updates run on the timer thread. Hook subscribers run on the thread of the operation that asks
// them, never under queueLock.
class QueueManager : public Singleton<QueueManager>,
                     public Speaker<QueueManagerListener>,
                     private TimerManagerListener,
                     private SearchManagerListener,
                     private ClientManagerListener,
                     private ShareManagerListener {
public:
    using SourceHook = ActionHook<std::nullptr_t, HintedUser>;
    using BundleAddHook = ActionHook<BundleAddHookResult, std::string, BundleAddData, HintedUser, bool>;
    using BundleFileAddHook = ActionHook<BundleFileAddHookResult, std::string, BundleFileAddData>;

    QueueManager();
    ~QueueManager() override;

    static constexpr uint64_t SAVE_INTERVAL_MS = 10000;

    ActionHook<std::nullptr_t, BundlePtr> bundleCompletedHook;
    ActionHook<std::nullptr_t, QueueItemPtr> fileCompletedHook;
    BundleFileAddHook bundleFileValidationHook;
    BundleAddHook bundleValidationHook;
    SourceHook sourceValidationHook;

    // Reads every bundle file at start-up, one that cannot be read moved aside, and starts the
    // periodic save of the timer.
    void loadQueue(StartupLoader& loader);
    // Writes the dirty bundles, or all of them when forced.
    void saveQueue(bool force);
    // Stops listening, drops finished bundles and stale file lists when so configured, and writes
    // what is left; the timer is stopped already.
    void shutdown();

    // Compiles the skip list and the highest-priority names anew from the settings; adding keeps
    // using the matchers it started with.
    void setMatchers();

    // ---- Statuses ----
    void setFileStatus(const QueueItemPtr& file, QueueItem::Status status);
    void setBundleStatus(const BundlePtr& bundle, Bundle::Status status);
    void setBundleStatusIfChanged(const BundlePtr& bundle, Bundle::Status status);
    // Asks for a download connection to every online source of a bundle that is not paused.
    void connectBundleSources(const BundlePtr& bundle);

    // ---- Adding ----
    // Refused files are erased from the list and summed up in the error text; empty when nothing
    // was added.
    OptionalDirectoryAddOutcome createDirectoryBundleHooked(const BundleAddContext& context, BundleAddData& data,
                                                            BundleFileAddDataList& files, std::string& error);
    // Throws QueueException, DupeException or FileException.
    BundleAddOutcome createFileBundleHooked(const BundleAddContext& context, BundleFileAddData& file);
    // A file fetched to be opened, into the opened-items directory; throws QueueException.
    QueueItemPtr addOpenedItem(const OpenedItemData& item, bool clientView);
    // What addOpenedItem refuses in the item itself, asked before anything is queued or shown.
    static void checkOpenedItem(const OpenedItemData& item, bool clientView);
    static std::string buildOpenedItemTarget(const std::string& name, const TTHValue& tth);

    std::string formatBundleTarget(const std::string& path, int64_t remoteDate) const;
    // Throws QueueException.
    void checkSourceUser(const HintedUser& user, const void* caller) const;
    // Cleans the file's name and sets its priority; throws QueueException, DupeException or
    // FileException.
    void checkBundleFile(const std::string& directory, BundleFileAddData& file, const void* caller) const;
    // The cleaned name; throws QueueException or FileException.
    std::string checkTargetPath(const std::string& name, const std::string& directory) const;
    // Throws QueueException; under the exclusive lock.
    bool attachSource(const QueueItemPtr& file, const HintedUser& user, Flags::MaskType exceptions);
    // Schedules the bundle's delayed update from the task thread.
    void addBundleUpdate(const BundlePtr& bundle);

    // ---- Sources from what other users offer ----
    // The number of files that took the user; the bundles of the files are appended once each.
    int attachSourceToFiles(const HintedUser& user, const QueueItemList& files, Flags::MaskType exceptions,
                            std::vector<BundlePtr>& bundles);
    int attachSourceToFiles(const HintedUser& user, const QueueItemList& files, Flags::MaskType exceptions);
    // As above once the user passed the source checks; a refusal is logged.
    int attachSourceChecked(const HintedUser& user, const QueueItemList& files, Flags::MaskType exceptions);
    // A downloaded TTH list (one base32 TTH every 40 characters) adds the user to the queued files
    // it names, when the list was asked for to match the queue.
    void matchTTHList(const std::string& list, const HintedUser& user, Flags::MaskType listFlags);

    // ---- Download selection (connection threads) ----
    using BundleTokens = UserDownloadQueue::BundleTokens;
    // The file a connection to the user would be for, the hub to use and whether it may start now.
    StartDownloadResult startDownload(const UserPtr& user, std::string& hubHint, DownloadSlotKind slotKind,
                                      uint32_t& bundleToken, bool& allowUrlChange, bool& hasDownload,
                                      std::string& lastError);
    bool hasDownload(const UserPtr& user, const BundleTokens& runningBundles, const OrderedStringSet& onlineHubs,
                     DownloadSlotKind slotKind, int64_t lastSpeed, std::string& lastError);
    // The caller owns the download until it hands it back; newUrl is the hub to download through.
    Download* getDownload(UserConnection& source, const BundleTokens& runningBundles,
                          const OrderedStringSet& onlineHubs, std::string& lastError, std::string& newUrl,
                          DownloadSlotKind slotKind);
    QueueItemPtr getNextDownloadInfo(const HintedUser& user) const;
    // The start rules: slots, speed limit, lowest priorities and disk space.
    bool allowStartItem(const QueueItemPtr& file, const BundleTokens& runningBundles, std::string& lastError);
    // Keeps the error in the bundle and pauses it.
    void onDownloadError(const BundlePtr& bundle, const std::string& error);

    // ---- Progress reported by the transfers and the API ----
    void addDoneSegment(const QueueItemPtr& file, const Segment& segment);
    void resetFileDownloaded(const QueueItemPtr& file);
    // A list's size is known once its transfer starts; an unknown target is ignored.
    void setFileListSize(const std::string& target, int64_t size);
    // Throws QueueException when nothing is queued at the target.
    bool hasDownloadedBytes(const std::string& target) const;
    // For an upload of a file still downloading: whether the bytes from start are here, length
    // (-1 for the rest of the file) cut to what is, with the file's size and the path holding them.
    bool isChunkDownloaded(const TTHValue& tth, int64_t start, int64_t& length, int64_t& fileSize,
                           std::string& path) const;

    // ---- Priorities ----
    // A forced pause stops the bundle's downloads; leaving a pause asks for connections. DEFAULT
    // switches automatic priority on. A bundle being rechecked or downloaded keeps its priority.
    void setBundlePriority(const BundlePtr& bundle, Priority priority, bool keepAutoPrio, int64_t resumeTime);
    // A file of a single-file bundle sets the bundle's; files without a bundle keep theirs.
    void setFilePriority(const QueueItemPtr& file, Priority priority, bool keepAutoPrio);
    void setAllBundlesPriority(Priority priority);
    // A paused bundle goes to LOW either way.
    void toggleBundleAutoPriority(const BundlePtr& bundle);
    void toggleBundleAutoPriority(uint32_t bundleToken);
    void setFileAutoPriority(const std::string& target);
    // Task thread: the periodic pass of AutoprioType, at most every AutoprioInterval seconds.
    void calculateAutoPriorities(uint64_t tick);
    void calculateBalancedPriorities();
    // Task thread: bundles whose resume time has passed, or whose disk has room again, resume.
    void checkResumeBundles();
    // (speed in bytes/s, source value) of a candidate of the balanced ranking.
    using BalanceInfo = std::pair<int64_t, double>;
    // The balanced priorities of one candidate set, HIGH for the fewest and slowest sources, in the
    // order given; empty when fewer than two distinct points leave nothing to rank.
    static std::vector<Priority> rankBalanced(const std::vector<BalanceInfo>& candidates);

    // ---- Download return (connection threads) ----
    // Every download handed out comes back here when its transfer ends; it is destroyed here.
    // noAccess: the peer refused the file through the current hub.
    void putDownload(Download* download, bool finished, bool noAccess, bool rotateQueue);
    // For a running download judged slow: true when its source should be dropped; otherwise its
    // connection is told to close. Takes no lock of the connection manager.
    bool checkDropSlowSource(Download* download);
    // Drops a slow source from the file, its bundle or the whole queue, as DLAutoDisconnectMode says.
    void handleSlowDisconnect(const UserPtr& user, const std::string& target, const BundlePtr& bundle);
    void removeItemSource(const QueueItemPtr& file, const UserPtr& user, Flags::MaskType reason, bool removeConn);
    void removeFileSource(const std::string& target, const UserPtr& user, Flags::MaskType reason, bool removeConn);
    // Files for which the predicate holds keep the user.
    using FileExclusion = std::function<bool(const QueueItemPtr&)>;
    // The number of files handled.
    int removeSourceFromQueue(const UserPtr& user, Flags::MaskType reason, const FileExclusion& exclude = nullptr);
    int removeBundleSource(const BundlePtr& bundle, const UserPtr& user, Flags::MaskType reason);
    int removeBundleSource(uint32_t bundleToken, const UserPtr& user, Flags::MaskType reason);

    // ---- Removal ----
    // Takes the file out of the queue and its bundle, its temporary file and, when asked, its
    // target with it; its running downloads are disconnected after itemRemoved.
    void removeFile(const QueueItemPtr& file, bool deleteData);
    // Disconnects the bundle's downloads, takes its files and its queue file away and deletes the
    // temporary files (and the finished ones when asked). A bundle still being built stays.
    void removeBundle(const BundlePtr& bundle, bool removeFinishedFiles);
    // False when no bundle has the token.
    bool removeBundle(uint32_t bundleToken, bool removeFinishedFiles);
    // The number of completed bundles removed; their files stay on disk.
    int removeCompletedBundles();
    // Runs when the removal of a bundle's last file has emptied the bundle, before the bundle goes;
    // lets tests add files there. Set before the queue is used.
    void setBeforeEmptiedBundleRemoved(std::function<void(const BundlePtr&)> hook) {
        beforeEmptiedBundleRemoved = std::move(hook);
    }
    // The file lists queued to match the bundle's files.
    void removeBundleLists(const BundlePtr& bundle);

    // ---- Completion ----
    // Moves a finished file to its target (into its temporary file's directory when the target
    // cannot be written) and queues its completion; without the lock. A file that cannot be moved
    // at all stays downloaded, so its bundle does not complete.
    void renameDownloadedFile(const std::string& source, const std::string& target, const QueueItemPtr& file);
    // Moves a finished file to the bundle's finished files, or drops a removed one from it.
    void removeBundleItem(const QueueItemPtr& file, bool finished);
    // Task thread, like the checks below: true when no completion hook rejected the file.
    bool runFileCompletionHooks(const QueueItemPtr& file);
    bool checkFailedBundleFiles(const BundlePtr& bundle, bool revalidate);
    bool runBundleCompletionHooks(const BundlePtr& bundle);
    // True when the bundle is finished (or shared already); a finished bundle goes to the share.
    bool checkBundleFinished(const BundlePtr& bundle);
    // Validates (unless skipped), registers and shares the bundle on the task thread. With
    // onlyIfValidationFailed, only a bundle still refused by its completion hooks when the task runs:
    // a second request made before the first one ran must not validate and share it again.
    void shareBundle(const BundlePtr& bundle, bool skipValidation, bool onlyIfValidationFailed = false);
    // Completed bundles at or below the path (all for an empty one) are marked shared when the
    // share holds them, else offered to it again when asked.
    void checkCompletedBundles(const std::string& path, bool reshare);

    // ---- Lookups ----
    // Adds the TTH of every file of the bundles.
    void getBloom(TTHBloomFilter& filter) const;
    // The number of files in all bundles.
    size_t getBundleFileCount() const noexcept;
    size_t getFinishedBundlesCount() const noexcept;
    // The bytes of the files still to download, as the bundle queue counts them.
    int64_t getTotalQueueSize() const noexcept;
    // Whether a file with this TTH is known to the queue, queued or finished.
    bool isFileQueued(const TTHValue& tth) const;
    // 0 none, 4 queued, 6 downloaded already.
    DupeType getFileDupeType(const TTHValue& tth) const;
    BundlePtr findBundle(uint32_t token) const;
    // The bundle whose own directory is the path (letter case ignored); a subdirectory gives none.
    BundlePtr getBundleForPath(const std::string& path) const;
    QueueItemPtr findFile(const std::string& target) const;
    // The targets of every queued file with the TTH.
    std::vector<std::string> getTargets(const TTHValue& tth) const;
    // (directories below the bundle's own, files).
    std::pair<int, int> getBundleContentCounts(const BundlePtr& bundle) const;
    // The local bundle directories matching another user's directory path.
    std::vector<std::string> findQueuedDirectoryPaths(const std::string& remotePath) const;
    // 0 none, 3 or 4 queued partly or fully, 5 or 6 finished partly or fully.
    DupeType getAdcDirectoryDupe(const std::string& remotePath, int64_t size) const;
    // A path ending in "/" names a directory of a bundle, any other a queued file of a bundle.
    BundlePtr findBundleByPath(const std::string& path) const;
    // Without the bundles being removed and their files: their removal is announced while they are
    // still queued, so a list taken after it would otherwise keep what its listeners dropped.
    std::vector<BundlePtr> getBundles() const;
    QueueItemList getQueuedFiles() const;
    QueueItemPtr findFileByToken(uint32_t token) const;
    // (online, total); online are the sources whose user is online.
    using SourceCount = std::pair<size_t, size_t>;
    SourceCount getSourceCount(const BundlePtr& bundle) const;
    SourceCount getSourceCount(const QueueItemPtr& file) const;
    int64_t getDownloadedBytes(const QueueItemPtr& file) const;
    Bundle::SourceList getBundleSources(const BundlePtr& bundle) const;
    // Runs the read under the shared side of the queue lock, for values of bundles and files
    // that the lock guards; the read must not call back into the queue.
    template <typename ReadF>
    auto readLocked(ReadF&& read) const {
        RLock l(queueLock);
        return read();
    }

    // ---- Partial sharing (answers to PSR and PBD) ----
    // What the queue can offer of a file it holds to a searcher: the downloaded parts and the
    // bundle's token, and whether to ask for a reply and to offer our TTH list; false when no
    // parts are given (files below 20 MiB never give any).
    bool handlePartialSearch(const UserPtr& user, const TTHValue& tth, PartsInfo& parts, std::string& bundleToken,
                             bool& reply, bool& add) const;
    // Whether a peer's parts are pairs of a first block and one past the last.
    static bool isValidPartsInfo(const PartsInfo& parts);
    // Takes the user as a partial source of the queued file with the TTH when it has parts we
    // need; ourParts gets what we have of it for a reply. False when the result was not taken.
    bool handlePartialResult(const HintedUser& user, const TTHValue& tth, const QueueItem::PartialSource& source,
                             PartsInfo& ourParts);
    // Task thread: asks up to ten partial sources that are due for their parts.
    void queryPartialSources(uint64_t tick);
    BundlePtr getBundleOfTTH(const TTHValue& tth) const;
    // The user as a source of the queued files with the TTH.
    void onPBD(const HintedUser& user, const TTHValue& tth);
    // The user is told when our bundle with the TTH finishes.
    void updatePBD(const HintedUser& user, const TTHValue& tth, const std::string& remoteBundleToken);
    // False without a bundle of ours for the TTH.
    bool checkPBDReply(const HintedUser& user, const TTHValue& tth, std::string& bundleToken, bool& notify, bool& add,
                       const std::string& remoteBundleToken);
    void removeBundleNotify(const UserPtr& user, uint32_t bundleToken);
    // Queues the TTH list of the sender's bundle for ours with the TTH; throws what addList throws.
    void addPartialBundleList(const HintedUser& user, const std::string& remoteBundleToken, const TTHValue& tth);
    // The TTHs of the bundle's downloaded files, each followed by a blank; throws QueueException
    // "File Not Available" when the asker is in no hub where we share or there is nothing to give.
    std::unique_ptr<MemoryInputStream> generateTTHList(uint32_t bundleToken, bool isInSharingHub,
                                                       BundlePtr& bundle) const;
    // The bundle's peers, except the file's sources, are told they can fetch the file from us.
    void notifyPeersOfFile(const QueueItemPtr& file);
    void notifyPeerBundleFinished(const HintedUser& user, const std::string& remoteBundleToken);

    // ---- File lists ----
    // Queues another user's full or partial list, or a partial-sharing peer's TTH list, at the
    // highest priority; throws QueueException ("Invalid path: %1%", a refused source) or
    // DupeException when the list is queued already.
    QueueItemPtr addList(const FilelistAddData& data, Flags::MaskType flags, const BundlePtr& bundle);
    // FileLists/<nick>.<CID>: the first nick cleaned to a file name, so any nick stays in FileLists/.
    static std::string buildListTarget(const FilelistAddData& data);
    // The user of another user's list becomes a source of the queued files it holds; matchingFiles
    // counts them, newFiles those that took the user. The own list changes nothing.
    void matchListing(const DirectoryListing& listing, int& matchingFiles, int& newFiles,
                      std::vector<BundlePtr>& bundles);
    // The collected alternate-search results of the queued file at the target, the best few.
    void matchSearchResults(const std::string& target);
    void matchSearchResult(const QueueItemPtr& file, const SearchResult& result);
    // The open listing's user is now reached through the hinted hub.
    void setListSourceHub(const HintedUser& user);
    // A bad source of the file, or of the bundle's files, is a source again; true or the count when added.
    bool readdFileSource(const std::string& target, const HintedUser& user);
    int readdBundleSource(const BundlePtr& bundle, const HintedUser& user);

    // ---- Integrity checks (on the caller's thread, which they keep for as long as the reading) ----
    // Pauses the bundle, checks each of its files against its stored tree and queues damaged
    // finished files again; the former status and priority come back after.
    void recheckBundle(uint32_t bundleToken);
    void recheckFiles(const QueueItemList& files);
    // Marks the blocks on disk that match the stored tree finished; true when a finished file is
    // damaged and must be queued again. Adds the corrupted bytes to failedBytes.
    bool recheckFileImpl(const std::string& path, bool isBundleCheck, int64_t& failedBytes);
    // Each file goes back into its own bundle as a queued file.
    void requeueFinishedFiles(const QueueItemList& files);

    // ---- Alternate sources ----
    // Task thread: one bundle due for its search, once a minute.
    void searchAlternates(uint64_t tick);
    // The number of TTH searches queued on at least one hub.
    int searchBundleAlternates(const BundlePtr& bundle, uint64_t tick);
    SearchQueueInfo searchFileTTH(const QueueItemPtr& file);

    static std::string getQueueDirectory();

private:
    friend class QueueLoader;
    using QueuedFile = std::pair<QueueItemPtr, bool>;
    using QueuedFileList = std::vector<QueuedFile>;

    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;
    void on(SearchManagerListener::SearchResultReceived, const SearchResultPtr& result) noexcept override;
    void on(ClientManagerListener::UserConnected, const OnlineUser& user, bool wasOffline) noexcept override;
    void on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept override;
    void on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool succeeded,
            const ShareRefreshStats& stats) noexcept override;

    // Task thread.
    void runSecondTask(uint64_t tick);
    void runMinuteTask(uint64_t tick);
    // The user's files and bundles get their source events; true when a connection is wanted
    // through the hub.
    bool announceSourceUser(const UserPtr& user, const std::string& hubUrl);
    void runBundleUpdate(uint32_t token);
    // The priority setters; an automatic pass asks for its change with onlyAutomatic, which leaves
    // an item whose automatic flag a priority given since the pass looked has turned off.
    void changeBundlePriority(const BundlePtr& bundle, Priority priority, bool keepAutoPrio, int64_t resumeTime,
                              bool onlyAutomatic);
    void changeFilePriority(const QueueItemPtr& file, Priority priority, bool keepAutoPrio, bool onlyAutomatic);
    // Whether the file is still the queued one of its target; caller holds queueLock.
    bool isQueued(const QueueItemPtr& file) const { return fileQueue.findFile(file->getTarget()) == file; }
    // Still queued and not being removed. The caller holds queueLock.
    bool isLiveBundle(const BundlePtr& bundle) const {
        return bundleQueue.findBundle(bundle->getToken()) == bundle && !bundle->isSet(Bundle::FLAG_REMOVING);
    }
    // Lists are found under the empty TTH, which a peer may name: only their owners may serve them.
    static void dropFileLists(QueueItemList& files);
    void startListening();
    void stopListening();
    void removeFinishedBundles();
    void deleteStaleLists() const;

    // What the checks of one add learnt of the directory of the file before.
    struct BundleFileChecks {
        FileExistenceCache targets;
        // Taken once, so that what was learnt stays true while setMatchers swaps the lists.
        std::shared_ptr<const StringMatch> skipList;
        std::string skipTestedDirectory;
        bool directorySkipped = false;
    };

    // ---- Adding (Under the exclusive lock unless said otherwise) ----
    void runBundleAddHook(std::string& target, BundleAddData& data, const HintedUser& user, bool isFile);
    // Throws QueueException when the bundle the target belongs to is being removed.
    BundlePtr obtainBundle(const std::string& target, Priority priority, int64_t date, bool isFile);
    // Files that leave the store on the way (finished ones whose data is gone) go to dropped, to be
    // announced as removed once the lock is released.
    QueuedFile queueBundleFile(const std::string& target, int64_t size, const TTHValue& tth, const HintedUser& user,
                               bool reAddBadSource, Priority priority, bool& wantConnection, const BundlePtr& bundle,
                               QueueItemList& dropped);
    bool checkExistingFile(const QueueItemPtr& existing, int64_t size, const TTHValue& tth);
    void handleBundleItemsAdded(const BundlePtr& bundle, size_t count, QueueItemList& dropped);
    void readdBundle(const BundlePtr& bundle, QueueItemList& dropped);
    // After the lock.
    void announceBundleAdd(const BundlePtr& bundle, Bundle::Status previousStatus, const QueuedFileList& files,
                           const QueueItemList& dropped, const HintedUser& user, bool wantConnection);
    void announceDroppedFiles(const QueueItemList& dropped);
    void logDirectoryAdd(const std::string& directory, const DirectoryAddOutcome& outcome) const;
    // Under the lock: true, with the error text, when bundles lie inside the directory.
    bool hasBundlesInside(const std::string& directory, std::string& error) const;
    // Without the lock: each file either passes its checks or is erased and recorded.
    // smallDupes tells for each kept file whether it is a small dupe.
    void checkBundleFiles(const std::string& directory, BundleFileAddDataList& files, const void* caller,
                          ErrorSummary& errors, std::vector<bool>& smallDupes, int& failed) const;
    void checkDupes(const std::string& directory, const BundleFileAddData& file) const;
    // Under the lock: the error text when another target of the queue holds the TTH, else empty.
    std::string findQueuedDupe(const std::string& directory, const std::string& target, const TTHValue& tth) const;
    // Under the lock: checkBundleFiles' queued-dupe rule again for the files not yet known as small dupes.
    void recheckQueuedDupes(const std::string& directory, BundleFileAddDataList& files, std::vector<bool>& smallDupes,
                            ErrorSummary& errors, int& failed) const;
    void checkBundleFile(const std::string& directory, BundleFileAddData& file, const void* caller,
                         BundleFileChecks& checks) const;
    bool isSkipped(const std::string& name, BundleFileChecks& checks) const;
    // checkTargetPath without asking the disk.
    std::string cleanTargetPath(const std::string& name, const std::string& directory) const;
    std::shared_ptr<const StringMatch> getSkipList() const { return std::atomic_load(&skipListMatcher); }
    std::shared_ptr<const StringMatch> getHighPrioMatcher() const { return std::atomic_load(&highPrioMatcher); }

    bool allowStartByLoad(const QueueItemPtr& file, std::string& lastError) const;
    bool allowStartLowest(const QueueItemPtr& file, const BundleTokens& runningBundles, std::string& lastError) const;
    // ---- Integrity checks ----
    // The path to read and the TTH; false to end quietly; throws QueueException.
    bool checkRecheckable(const QueueItemPtr& file, bool isBundleCheck, std::string& examinedPath, TTHValue& tth);
    // Under the exclusive lock: matching blocks become finished; the corrupted bytes among those
    // finished before.
    static int64_t markRecheckedBlocks(const QueueItemPtr& file, const TigerTree& stored, const TigerTree& computed,
                                       const SegmentSet& oldDone);
    bool applyRecheckResult(const QueueItemPtr& file, const std::string& examinedPath, bool good, bool covered);

    // Under the exclusive lock.
    void addPartialSource(const QueueItemPtr& file, const HintedUser& user, const QueueItem::PartialSource& received);
    // The first queued file with the result's TTH that may take its user; none when the result is of no use.
    QueueItemPtr findResultTarget(const SearchResult& result) const;
    // Under the exclusive lock: the bundle due for its alternate search, if any.
    BundlePtr pickSearchBundle(uint64_t tick);
    // A list for matching that cannot be queued is forgotten.
    void tryAddMatchList(const FilelistAddData& data, Flags::MaskType flags, const BundlePtr& bundle);

    bool checkDiskSpace(const BundlePtr& bundle, const QueueItemPtr& file, std::string& lastError);
    // Free bytes on the disk of a target whose directories may not exist yet.
    static int64_t getTargetFreeSpace(const std::string& target);

    // Under the exclusive lock; an error status keeps the bundle's error text.
    void storeBundleStatus(const BundlePtr& bundle, Bundle::Status status);
    // Under the exclusive lock; false when the file has the status already. Any status but a
    // validation error clears the file's hook error.
    static bool storeFileStatus(const QueueItemPtr& file, QueueItem::Status status);

    // ---- Download return ----
    void deleteOrphanedTempFile(const Download& download) const;
    void handleFailedDownload(const QueueItemPtr& file, const Download& download, bool noAccess, bool rotateQueue);
    void handleFinishedSegment(const QueueItemPtr& file, Download& download);
    // Removed before its data reached the target, and the removal deleted that data.
    bool removedWithItsData(const QueueItemPtr& file, const Download& download) const;
    void handleFinishedList(const QueueItemPtr& file, const Download& download);
    void handleFinishedTree(const QueueItemPtr& file, const Download& download);
    // Under the exclusive lock: the file leaves the user queues. The connection tokens of its other
    // running downloads, to be stopped once the lock is released: the connection manager asks the
    // queue for downloads while it holds its own lock.
    std::vector<std::string> finishFile(const QueueItemPtr& file, const std::string& connectionToken);
    void logDownload(const Download& download) const;

    // ---- Completion ----
    void runFileCompletionTask(const QueueItemPtr& file);
    // A file of a bundle that left the queue, or whose bundle did. Takes queueLock.
    bool isRemovedBundleFile(const QueueItemPtr& file) const;
    // The same, for a caller that holds queueLock.
    bool isRemovedBundleFileLocked(const QueueItemPtr& file) const {
        const auto& bundle = file->getBundle();
        return bundle && (!isLiveBundle(bundle) || !isQueued(file));
    }
    // Marks the file as under validation; false, and nothing set, for a file of a bundle removed
    // alone or with its bundle.
    bool startFileValidation(const QueueItemPtr& file);
    // The status the file completion hooks' answer gives a file of a bundle; none for a file
    // removed while they ran.
    void setValidatedFileStatus(const QueueItemPtr& file, const ActionHookRejectionPtr& rejection);
    void runShareBundleTask(const BundlePtr& bundle, bool skipValidation, bool onlyIfValidationFailed);
    // A status of a finished bundle, with the rejection that caused it when there is one. False,
    // and nothing set, when files were queued into the bundle again while its hooks ran.
    bool setFinishedBundleStatus(const BundlePtr& bundle, Bundle::Status status,
                                 const ActionHookRejectionPtr& rejection = nullptr);
    bool isStillValidating(const BundlePtr& bundle) const;
    bool hasFilesAwaitingTheirHooks(const BundlePtr& bundle) const;
    // Still queued, not being removed and with nothing left to download. The caller holds queueLock.
    bool isFinishedLiveBundle(const BundlePtr& bundle) const {
        return bundle->getQueuedFiles().empty() && isLiveBundle(bundle);
    }
    void registerFinishedFiles(const BundlePtr& bundle) const;
    // Bundle check after a file was removed, once the removals of a batch are over.
    void scheduleBundleCheck(const BundlePtr& bundle);

    // ---- Removal (under the exclusive lock) ----
    struct RemovedBundle;
    // The rest of a removal once it has been claimed; without the lock.
    void removeClaimedBundle(const BundlePtr& bundle, bool removeFinishedFiles);
    // What must still hold of a bundle found before its removal: additions may have changed it since.
    enum class RemovalCondition { NONE, COMPLETED, EMPTY };
    // True for the one removal that may announce and remove the bundle.
    bool claimBundleRemoval(const BundlePtr& bundle, RemovalCondition condition);
    void detachRemovedFiles(const BundlePtr& bundle, bool removeFinishedFiles, RemovedBundle& removed);
    // Under either side of the lock.
    size_t countBundleLists(uint32_t bundleToken) const;
    // Under either side of the lock: whether a TTH list of the user's is queued for the bundle.
    bool hasBundleListFrom(const BundlePtr& bundle, const UserPtr& user) const;

    // Under the exclusive lock. False when the bundle was not added.
    bool addLoadedBundle(const BundlePtr& bundle);
    struct BundleFileReading {
        // Files not read yet, whose bundles a file read before them leaves to them; none to take all.
        const std::unordered_set<std::string>* unread = nullptr;
        // The file also held copies of bundles read from other files, which it must lose.
        bool heldCopies = false;
        // The bundles the file left to their own files: it is read again for them after those.
        std::vector<uint32_t> leftTokens;
        // Reading it again: only the bundles it left are read.
        const std::vector<uint32_t>* onlyTokens = nullptr;
    };
    // The bundles read from the file, also those read whole before a failure later in it.
    std::vector<BundlePtr> loadBundleFile(const std::string& path, BundleFileReading& reading);
    // Bundles read from files named after another token, beside another bundle, or from a file
    // that failed after them, with those files' paths.
    using MisnamedBundleFiles = std::vector<std::pair<BundlePtr, std::string>>;
    struct LoadedBundleFiles {
        MisnamedBundleFiles misnamed;
        // Files that held nothing but copies of bundles read from other files.
        std::vector<std::string> copiesOnly;
    };
    void noteLoadedBundles(const std::string& path, const std::vector<BundlePtr>& bundles,
                           const BundleFileReading& reading, LoadedBundleFiles& loaded);
    // Saves each bundle in the queue under its own name and then deletes the file it was read
    // from, unless that file is named after a bundle read from it or still has to keep one.
    // copiesOnly: files that held nothing but copies of bundles read from other files, each
    // deleted unless it is named after a bundle of the pass.
    void renameBundleFiles(const MisnamedBundleFiles& misnamed, const std::vector<std::string>& copiesOnly);
    // Under saveLock: rewrites a file read whose bundles could not all be written to their own
    // files, with those and the bundle it is named after.
    void keepUnwrittenBundles(const std::string& path, const std::vector<BundlePtr>& unwritten,
                              const MisnamedBundleFiles& misnamed);
    // Writes the files of those of the bundles that are in the queue; throws FileException.
    void writeBundleFiles(const std::vector<BundlePtr>& bundles);
    // The bundles read from a legacy queue file that failed get their own files, and the file is
    // renamed so that it is not read again.
    void setLegacyQueueAside(const std::string& path, const std::vector<BundlePtr>& bundles,
                             const std::string& error);
    // Under saveLock: writes the bundle's file when the bundle is in the queue, and tells whether it
    // was; throws FileException.
    bool writeQueuedBundleFile(const BundlePtr& bundle);

    uint64_t lastBundleSave = 0;
    std::function<void(const BundlePtr&)> beforeEmptiedBundleRemoved;
    // Reset by API threads that switch an automatic flag while the task thread runs a pass.
    std::atomic<uint64_t> lastAutoPrio{0};
    // Logs a task that throws and goes on with the next.
    DispatcherQueue taskQueue;
    mutable SharedMutex queueLock;
    std::mutex saveLock;
    QueuedFileStore fileQueue;
    BundleQueue bundleQueue;
    UserDownloadQueue userQueue;
    // Replaced whole, never changed in place: adding reads them without a lock.
    std::shared_ptr<const StringMatch> highPrioMatcher;
    std::shared_ptr<const StringMatch> skipListMatcher;
    // A token can have each kind of delayed task pending at once; one must not postpone another's.
    enum class DelayedTask : uint64_t { BundleUpdate, BundleCheck, ResultMatch };
    static uint64_t delayedKey(DelayedTask task, uint32_t token) {
        return static_cast<uint64_t>(task) << 32 | token;
    }
    DelayedEvents<uint64_t> delayedEvents;
    // The file lists queued to match a bundle: (list target, bundle token).
    using BundleFileLists = boost::bimap<boost::bimaps::unordered_set_of<std::string>,
                                         boost::bimaps::unordered_multiset_of<uint32_t>>;
    BundleFileLists bundleFileLists;
    // Alternate-search results by the target of the queued file they were collected for.
    std::unordered_map<std::string, SearchResultList> searchResults;
    // Queries to partial sources leave from this socket, one at a time.
    std::mutex udpLock;
    Socket udpSocket{Socket::UDP};
    bool listening = false;
};

} // namespace vesk

#endif
