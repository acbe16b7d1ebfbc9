#ifndef TORVANE_BUNDLE_H
#define TORVANE_BUNDLE_H

#include "ActionHook.h"
#include "CID.h"
#include "HintedUser.h"
#include "QueueItem.h"
#include "QueueItemBase.h"
#include "SaturatingTotal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk {

class AdcCommand;
class UserConnection;

struct UserPtrHash {
    size_t operator()(const UserPtr& user) const noexcept { return std::hash<const User*>()(user.get()); }
};

// A queued directory (target ending in "/") or a single queued file, with its files, sources,
// progress and status. No lock of its own: files, sources, status and the finished bytes are
// guarded by the queue manager's lock; the running users, the UBN users and the speed counters by
// the download manager's, which is the only caller of the operations that change them.
class Bundle final : public QueueItemBase {
public:
    enum Status {
        STATUS_NEW,
        STATUS_QUEUED,
        STATUS_DOWNLOAD_ERROR,
        STATUS_RECHECK,
        STATUS_DOWNLOADED,
        STATUS_VALIDATION_RUNNING,
        STATUS_VALIDATION_ERROR,
        STATUS_COMPLETED,
        STATUS_SHARED,
    };

    enum BundleFlags : Flags::MaskType {
        FLAG_UPDATE_SIZE = 0x1,
        FLAG_SCHEDULE_SEARCH = 0x4,
        // Claimed by a removal, which announces it while it is still queued.
        FLAG_REMOVING = 0x8,
        FLAG_DROP_SLOW_SOURCES = 0x400,
    };

    struct BundleSource {
        BundleSource(HintedUser user, int64_t size, Flags::MaskType flags = 0)
            : flags(flags), user(std::move(user)) {
            this->size.add(size);
        }
        const HintedUser& getUser() const noexcept { return user; }

        Flags::MaskType flags;
        HintedUser user;
        SaturatingTotal size;
        int files = 1;
    };
    using SourceList = std::vector<BundleSource>;
    using UserQueue = std::unordered_map<UserPtr, QueueItemList, UserPtrHash>;
    using FinishNotifyList = std::vector<std::pair<HintedUser, std::string>>;
    // A UBN for one uploader, sent once the download manager's lock is released.
    using UbnList = std::vector<std::pair<CID, AdcCommand>>;

    // A token of 0 draws a fresh one from the connection token registry.
    Bundle(const std::string& target, int64_t timeAdded, Priority priority, int64_t contentDate, uint32_t token,
           bool dirty, bool fileBundle);
    // A file bundle for a file read from a queue file; the file's bytes count once it is attached.
    Bundle(const QueueItemPtr& file, int64_t contentDate, uint32_t token, bool dirty);
    ~Bundle();

    static bool isFailedStatus(Status status) noexcept {
        return status == STATUS_DOWNLOAD_ERROR || status == STATUS_VALIDATION_ERROR;
    }
    static const std::string& getStatusId(Status status);
    static std::string formatSpeed(int64_t bytesPerSecond);

    std::string getName() const;

    // ---- Files ----
    void attachFile(const QueueItemPtr& file);
    void detachFile(const QueueItemPtr& file, bool finished);
    void removeFinishedFile(const QueueItemPtr& file);
    // Lets go of every file, queued and finished, at once; what detachFile does for each.
    void detachAllFiles();
    void getDirectoryFiles(const std::string& directory, QueueItemList& out) const;
    QueueItemList getFailedFiles() const;
    bool filesCompleted() const;

    // ---- Byte counters ----
    void addFinishedSegment(int64_t bytes);
    void removeFinishedSegment(int64_t bytes) noexcept;
    void setCurrentDownloaded(int64_t bytes) noexcept { currentDownloaded = bytes; }
    void markFinished();
    int64_t getDownloadedBytes() const noexcept;
    int64_t getSecondsLeft() const noexcept;

    // ---- Sources and per-user files ----
    bool addUserFile(const QueueItemPtr& file, const HintedUser& user, bool wasBadSource);
    bool removeUserFile(const QueueItemPtr& file, const UserPtr& user, Flags::MaskType reasonFlags);
    void rotateUserFile(const QueueItemPtr& file, const UserPtr& user);
    // For a bundle being filled before it enters the queue: the users' files are appended, and put
    // in download order at once by orderUserFiles, as a sorted insert per file moves the rest of
    // the list each time. The order is the one inserting them one by one gives.
    void deferUserFileOrder() noexcept { userOrderDeferred = true; }
    void orderUserFiles();
    // Forgets every user's files and the sources they made, when all queued files leave at once.
    void clearUserFiles();
    QueueItemPtr getNextFile(const UserPtr& user, const OrderedStringSet& onlineHubs, std::string& lastError,
                             Priority minPriority, int64_t wantedSize, int64_t lastSpeed, DownloadSlotKind slotKind,
                             bool allowOverlap) const;
    void getUserFiles(const UserPtr& user, QueueItemList& out) const;
    // Kept by the files themselves: the pick passes over a file at its segment limit without
    // reading it, as a user's files lie scattered in memory.
    void setFileAtSegmentLimit(const QueueItem* file, bool atLimit);
    bool isSource(const UserPtr& user) const noexcept { return findSource(sources, user) != sources.end(); }
    bool isBadSource(const UserPtr& user) const noexcept { return findSource(badSources, user) != badSources.end(); }
    void getSourceUsers(std::vector<HintedUser>& out) const;
    int countOnlineUsers() const;
    std::pair<int64_t, double> getPrioInfo() const;
    std::unordered_map<QueueItemPtr, std::pair<int64_t, double>> getFileBalanceInfo() const;
    Priority calculateProgressPriority() const;

    // ---- Running downloads (download manager, under its lock) ----
    void addDownload(Download* download) { downloads.push_back(download); }
    void removeDownload(Download* download);
    // True when this made the user the only running one.
    bool addRunningUser(const UserConnection& connection);
    // True when no user runs any more.
    bool removeRunningUser(const UserConnection& connection, bool reportRemoval);
    bool sendUBN(UbnList& out);
    void sendUBDUpdates();
    void setSingleUserMode(bool single);

    // ---- Searching, partial sharing, errors, saving ----
    bool allowAutoSearch() const;
    bool checkRecent();
    bool isFinishNotifyUser(const UserPtr& user) const;
    void addFinishNotifyUser(const HintedUser& user, const std::string& remoteToken);
    void removeFinishNotifyUser(const UserPtr& user);
    void takeFinishNotifyUsers(FinishNotifyList& out) { finishNotifyUsers.swap(out); }
    const FinishNotifyList& getFinishNotifyUsers() const noexcept { return finishNotifyUsers; }
    void setHookError(const ActionHookRejectionPtr& rejection);
    std::string getStatusString() const;
    void setDirty() noexcept;
    bool getDirty() const noexcept { return status != STATUS_NEW && dirty; }
    void clearDirty() noexcept { dirty = false; }
    // Clears the flag and tells whether it was set, in one step, so that a save that runs beside
    // a change never loses it.
    bool takeDirty() noexcept { return status != STATUS_NEW && dirty.exchange(false); }
    // After a failed write of a document made by toXml.
    void restoreDirty() noexcept { dirty = true; }

    // ---- Queue file ----
    std::string getBundleFile() const;
    // The queue file a bundle of the token is saved in.
    static std::string bundleFileOf(uint32_t token);
    // The queue file's text; under the queue lock.
    std::string toXml() const;
    // Writes a document made by toXml through a synced temporary file renamed over the old one;
    // throws FileException.
    static void writeBundleFile(const std::string& path, const std::string& document);
    // toXml and writeBundleFile in one, clearing the dirty flag on success.
    void save();
    void deleteBundleFile() const;

    bool isDownloaded() const noexcept { return status > STATUS_RECHECK; }
    bool isCompleted() const noexcept { return status > STATUS_VALIDATION_ERROR; }
    bool isFailed() const noexcept { return isFailedStatus(status); }
    // One finish at a time: true for the caller that may announce and share the bundle, false
    // while another finish of it is waiting to be shared.
    bool beginFinish() noexcept { return !finishPending.exchange(true); }
    void endFinish() noexcept { finishPending = false; }

    // ---- Plain fields ----
    Status getStatus() const noexcept { return status; }
    void setStatus(Status value) noexcept { status = value; }
    const std::string& getLastError() const noexcept { return lastError; }
    void setLastError(const std::string& value) { lastError = value; }
    const ActionHookRejectionPtr& getHookError() const noexcept { return hookError; }
    int64_t getContentDate() const noexcept { return contentDate; }
    uint64_t getStart() const noexcept { return start; }
    void setStart(uint64_t tick) noexcept { start = tick; }
    uint64_t getLastSearch() const noexcept { return lastSearch; }
    void setLastSearch(uint64_t tick) noexcept { lastSearch = tick; }
    bool getSeqOrder() const noexcept { return seqOrder; }
    bool getSingleUser() const noexcept { return singleUser; }
    int64_t getActual() const noexcept { return actual; }
    int64_t getSpeed() const noexcept { return speed; }
    bool getAddedByAutoSearch() const noexcept { return addedByAutoSearch; }
    void setAddedByAutoSearch(bool value) noexcept { addedByAutoSearch = value; }
    int64_t getResumeTime() const noexcept { return resumeTime; }
    void setResumeTime(int64_t value) noexcept { resumeTime = value; }
    const QueueItemList& getQueuedFiles() const noexcept { return queuedFiles; }
    const QueueItemList& getFinishedFiles() const noexcept { return finishedFiles; }
    const SourceList& getSources() const noexcept { return sources; }
    const SourceList& getBadSources() const noexcept { return badSources; }
    int64_t getFinishedSegments() const noexcept { return finishedSegments; }
    int64_t getCurrentDownloaded() const noexcept { return currentDownloaded; }
    bool isFileBundle() const noexcept { return fileBundle; }
    bool isRecent() const noexcept { return recent; }
    const std::vector<HintedUser>& getUbnUsers() const noexcept { return ubnUsers; }
    size_t getRunningUserCount() const noexcept { return runningUsers.size(); }

private:
    static SourceList::iterator findSource(SourceList& list, const UserPtr& user);
    static SourceList::const_iterator findSource(const SourceList& list, const UserPtr& user);
    void initialize(int64_t contentDate);
    void addFileBytes(int64_t fileSize, int64_t finished) noexcept;
    void subtractFileBytes(int64_t fileSize, int64_t finished) noexcept;
    void publishByteTotals() noexcept;
    void publishFinishedBytes() noexcept;
    void insertUserFile(QueueItemList& list, const QueueItemPtr& file) const;
    QueueItemPtr getNextListFile(const QueueItemList& files, const UserPtr& user, const OrderedStringSet& onlineHubs,
                                 std::string& lastError, int64_t wantedSize, int64_t lastSpeed,
                                 DownloadSlotKind slotKind, bool allowOverlap) const;
    bool sendUBD(const UserPtr& user, AdcCommand& command) const;
    AdcCommand makeUBD() const;

    std::string lastError;
    // Changed under the queue's lock, read also without it (views, waits for a completion).
    std::atomic<Status> status{STATUS_NEW};
    std::atomic<bool> finishPending{false};
    int64_t contentDate = 0;
    uint64_t start = 0;
    uint64_t lastSearch = 0;
    bool seqOrder = false;
    bool singleUser = true;
    int64_t actual = 0;
    // The counters below are changed by the download side and read by views without a lock.
    std::atomic<int64_t> speed{0};
    bool addedByAutoSearch = false;
    int64_t resumeTime = 0;
    QueueItemList queuedFiles;
    QueueItemList finishedFiles;
    SourceList badSources;
    SourceList sources;
    ActionHookRejectionPtr hookError;
    int64_t lastSpeed = 0;
    int64_t lastDownloaded = 0;
    std::atomic<int64_t> finishedSegments{0};
    std::atomic<int64_t> currentDownloaded{0};
    // The exact sums behind size and finishedSegments, changed under the queue's lock: sizes
    // come from peers, and files near the largest one add up past it.
    SaturatingTotal fileBytes;
    SaturatingTotal finishedBytes;
    bool fileBundle;
    std::atomic<bool> dirty;
    bool recent = false;
    bool userOrderDeferred = false;
    // One per priority, PAUSED_FORCE to HIGHEST.
    std::array<UserQueue, static_cast<size_t>(Priority::LAST)> userQueues;
    std::unordered_set<const QueueItem*> filesAtSegmentLimit;
    std::unordered_map<UserPtr, uint16_t, UserPtrHash> runningUsers;
    std::vector<HintedUser> ubnUsers;
    FinishNotifyList finishNotifyUsers;
};

} // namespace vesk

#endif
