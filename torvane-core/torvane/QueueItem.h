#ifndef TORVANE_QUEUEITEM_H
#define TORVANE_QUEUEITEM_H

#include "ActionHook.h"
#include "HintedUser.h"
#include "MerkleTree.h"
#include "QueueItemBase.h"
#include "Segment.h"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

class Bundle;
class QueueItem;
using BundlePtr = std::shared_ptr<Bundle>;
using QueueItemPtr = std::shared_ptr<QueueItem>;
using QueueItemList = std::vector<QueueItemPtr>;

// Downloaded parts of a file as pairs of block numbers: the first and the end of each range.
using PartsInfo = std::vector<uint16_t>;
using OrderedStringSet = std::set<std::string>;

// The kind of download connection asking for work.
enum DownloadSlotKind { SLOT_ANY = 1, SLOT_SMALL = 2, SLOT_MCN_NORMAL = 3 };

// One queued file: a file of a bundle, another user's file list, or a file fetched for viewing.
// Made only by the queued file store and changed only by the queue manager under its lock; it has
// no lock of its own. The running downloads' counters it reads move under the transfers' feet.
class QueueItem final : public QueueItemBase {
public:
    enum Status {
        STATUS_NEW,
        STATUS_QUEUED,
        STATUS_DOWNLOADED,
        STATUS_VALIDATION_RUNNING,
        STATUS_VALIDATION_ERROR,
        STATUS_COMPLETED,
    };

    enum FileFlags : Flags::MaskType {
        FLAG_FILE_LIST = 0x001,
        FLAG_BROWSE = 0x002,
        FLAG_CLIENT_VIEW = 0x004,
        FLAG_MATCH_QUEUE = 0x008,
        FLAG_XML_BZLIST = 0x010,
        FLAG_PARTIAL_LIST = 0x020,
        FLAG_OPEN = 0x040,
        FLAG_RECURSIVE_LIST = 0x080,
        FLAG_PARTIAL_BUNDLE_LIST = 0x100,
    };

    // What is known of a source that holds only parts of the file.
    struct PartialSource {
        PartialSource(std::string myNick, std::string hubIpPort, std::string ip, std::string udp)
            : myNick(std::move(myNick)), hubIpPort(std::move(hubIpPort)), ip(std::move(ip)), udp(std::move(udp)) {}

        PartsInfo parts;
        std::string myNick;
        std::string hubIpPort;
        std::string ip;
        uint64_t nextQueryTime = 0;
        std::string udp;
        int pendingQueryCount = 0;
    };
    using PartialSourcePtr = std::shared_ptr<PartialSource>;

    class Source : public Flags {
    public:
        enum SourceFlags : Flags::MaskType {
            FLAG_FILE_NOT_AVAILABLE = 0x001,
            FLAG_REMOVED = 0x004,
            FLAG_NO_TTHF = 0x008,
            FLAG_BAD_TREE = 0x010,
            FLAG_SLOW_SOURCE = 0x020,
            FLAG_NO_TREE = 0x040,
            FLAG_NO_NEED_PARTS = 0x080,
            FLAG_PARTIAL = 0x100,
            FLAG_TTH_INCONSISTENCY = 0x200,
            FLAG_UNTRUSTED = 0x400,
            // The reasons for which a source offered again is refused.
            FLAG_MASK = FLAG_FILE_NOT_AVAILABLE | FLAG_REMOVED | FLAG_BAD_TREE | FLAG_SLOW_SOURCE | FLAG_NO_TREE |
                        FLAG_TTH_INCONSISTENCY | FLAG_UNTRUSTED,
            // The reasons for which a bad partial source is neither asked for its parts nor taken
            // back when it offers them: its data was wrong, or the user removed it.
            FLAG_PARTIAL_REFUSED = FLAG_TTH_INCONSISTENCY | FLAG_REMOVED,
        };

        explicit Source(HintedUser user) : user(std::move(user)) {}
        Source(const Source& other);
        Source& operator=(const Source& other);
        Source(Source&&) = default;
        Source& operator=(Source&&) = default;
        ~Source() = default;

        // Picks the hub a download from this source goes through; true when the URL changed or
        // the source's own hub was asked for. An unblocked online hub must exist.
        bool updateDownloadHubUrl(const OrderedStringSet& onlineHubs, std::string& hubUrl,
                                  bool useSourceHub) const;
        std::string getBadReasonText() const;
        void setHubHint(const std::string& url) { user.hint = url; }

        const HintedUser& getUser() const noexcept { return user; }
        const PartialSourcePtr& getPartialSource() const noexcept { return partialSource; }
        void setPartialSource(PartialSourcePtr value) { partialSource = std::move(value); }
        const OrderedStringSet& getBlockedHubs() const noexcept;
        OrderedStringSet& getBlockedHubs();

    private:
        PartialSourcePtr partialSource;
        HintedUser user;
        // Made on the first block: most sources never have one, and a queue holds many sources.
        std::unique_ptr<OrderedStringSet> blockedHubs;
    };
    // Nearly every file has one source: it is kept in the item, not in an allocation of its own.
    using SourceList = boost::container::small_vector<Source, 1>;
    // Most files have none.
    using BadSourceList = std::vector<Source>;

    // Order of the files in a user's queue.
    struct SizeSortOrder {
        bool operator()(const QueueItemPtr& a, const QueueItemPtr& b) const;
    };
    // Order of a bundle's files when it fetches them by name: a .rar before its volumes.
    struct AlphaSortOrder {
        bool operator()(const QueueItemPtr& a, const QueueItemPtr& b) const;
        static bool before(const std::string& a, const std::string& b);
        // The same as std::stable_sort with this order, reading each target once instead of
        // at every comparison: a large bundle's sort was bound by those reads.
        static void sort(QueueItemList& files);
    };

    static constexpr const char* TEMP_EXTENSION = ".dctmp";

    QueueItem(const std::string& target, int64_t size, Priority priority, Flags::MaskType flags, int64_t timeAdded,
              const TTHValue& tth, const std::string& tempTarget, uint32_t token);
    ~QueueItem();
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;

    static uint8_t getMaxSegments(int64_t size);
    static bool isFailedStatus(Status status) noexcept { return status == STATUS_VALIDATION_ERROR; }
    // The file of the list that represents it in a search: one not running and not paused when
    // such is found at random.
    static QueueItemPtr pickSearchItem(const QueueItemList& items);

    bool isPausedPrio() const noexcept override;
    Priority calculateAutoPriority() const;

    bool isFileList() const noexcept { return isSet(FLAG_FILE_LIST); }
    bool isDownloaded() const noexcept { return status >= STATUS_DOWNLOADED; }
    bool isCompleted() const noexcept { return status >= STATUS_COMPLETED; }

    // ---- Names and paths ----
    std::string getTargetFileName() const;
    std::string getFilePath() const;
    std::string getListName() const;
    // Fixed on first use.
    const std::string& resolveTempTarget();
    const std::string& getTempTarget() const noexcept { return tempTarget; }
    void setTempTarget(const std::string& path);
    bool fileExistsOnDisk() const;

    // ---- Sources ----
    void addSource(const HintedUser& user);
    void removeSource(const UserPtr& user, Flags::MaskType reason);
    bool isSource(const UserPtr& user) const { return findSource(user) != nullptr; }
    bool isBadSource(const UserPtr& user) const { return findBadSource(user) != nullptr; }
    bool isBadSourceExcept(const UserPtr& user, Flags::MaskType exceptions, bool& isBad) const;
    Source* findSource(const UserPtr& user);
    const Source* findSource(const UserPtr& user) const;
    Source* findBadSource(const UserPtr& user);
    const Source* findBadSource(const UserPtr& user) const;
    size_t countOnlineUsers() const;
    void getOnlineUsers(std::vector<HintedUser>& out) const;
    void blockSourceHub(const HintedUser& user);
    bool isHubBlocked(const UserPtr& user, const std::string& url) const;
    const SourceList& getSources() const noexcept { return sources; }
    SourceList& getSources() noexcept { return sources; }
    const BadSourceList& getBadSources() const noexcept { return badSources; }
    BadSourceList& getBadSources() noexcept { return badSources; }

    // ---- Running downloads ----
    void addDownload(Download* download);
    void removeDownload(const std::string& connectionToken);
    void removeDownloads(const UserPtr& user);
    // Every running download takes a segment of its own: without overlapping, no user gets one.
    bool isAtSegmentLimit() const noexcept { return atSegmentLimit; }

    // ---- Progress ----
    int64_t getDownloadedSegments() const;
    int64_t getDownloadedBytes() const;
    int64_t getAverageSpeed() const;
    int64_t getSecondsLeft() const;
    std::string getStatusString(int64_t downloaded, bool waiting) const;
    void getSegmentMap(std::vector<Segment>& running, std::vector<Segment>& runningDone,
                       std::vector<Segment>& finished) const;

    // ---- Block size and slots ----
    // Asked also without the queue's lock: the value is cached from the hash store on first use.
    int64_t getBlockSize();
    void setBlockSize(int64_t value) noexcept { blockSize = value; }
    bool usesSmallSlot() const noexcept;

    // ---- Segments ----
    Segment getNextSegment(int64_t blockSize, int64_t wantedSize, int64_t lastSpeed,
                           const PartialSourcePtr& partialSource, bool allowOverlap) const;
    Segment findOverlapSegment(int64_t blockSize, int64_t lastSpeed, const PartialSourcePtr& partialSource,
                               bool allowOverlap) const;
    bool hasSegment(const UserPtr& user, const OrderedStringSet& onlineHubs, std::string& lastError,
                    int64_t wantedSize, int64_t lastSpeed, DownloadSlotKind slotKind, bool allowOverlap);
    // Why a choice of getNextSegment that gave no range leaves a connection without work.
    const std::string& getNoSegmentReason(const Segment& choice) const;
    // Keeps the finished ranges merged; the bundle's finished bytes grow by what the union gained.
    void addFinishedSegment(const Segment& segment);
    bool segmentsDone() const noexcept;
    bool isNeededPart(const PartsInfo& parts, int64_t blockSize) const;
    void getPartialInfo(PartsInfo& parts, int64_t blockSize) const;
    bool isChunkDownloaded(int64_t start, int64_t& length) const;
    // Forgets the finished ranges, and their bytes in the bundle.
    void resetDownloaded();
    const SegmentSet& getDone() const noexcept { return done; }

    // The text of each source's element, made once per queue file: a bundle's files mostly share
    // the few users they come from, and each nick is asked of the client manager.
    class SourceElements {
    public:
        const std::string& get(const HintedUser& user);

    private:
        std::unordered_map<const User*, std::vector<std::pair<std::string, std::string>>> byUser;
    };

    // Appends the file's element of its bundle's queue file.
    void save(std::string& out) const;
    void save(std::string& out, SourceElements& sourceElements) const;
    // Appends ` name="value"` as the queue files hold it, the value escaped only when it needs to be.
    static void appendAttribute(std::string& out, const char* name, const std::string& value);

    // ---- Plain fields ----
    const TTHValue& getTTH() const noexcept { return tthRoot; }
    uint8_t getMaxSegments() const noexcept { return maxSegments; }
    void setMaxSegments(uint8_t value);
    const BundlePtr& getBundle() const noexcept { return bundle; }
    void setBundle(BundlePtr value);
    const std::string& getLastSource() const noexcept { return lastSource; }
    void setLastSource(const std::string& value) { lastSource = value; }
    Status getStatus() const noexcept { return status; }
    void setStatus(Status value) noexcept { status = value; }
    const ActionHookRejectionPtr& getHookError() const noexcept { return hookError; }
    void setHookError(ActionHookRejectionPtr value) { hookError = std::move(value); }

private:
    std::string makeTempTarget() const;
    void mergeDone();
    // Keeps atSegmentLimit, and the bundle's set of such files, true after the downloads or the
    // segment limit change.
    void updateSegmentLimit();

    // The small fields first, where they fill the base's tail.
    TTHValue tthRoot;
    uint8_t maxSegments = 1;
    bool atSegmentLimit = false;
    // Changed under the queue's lock, read also without it (views, waits for a completion).
    std::atomic<Status> status{STATUS_NEW};
    SegmentSet done;
    BundlePtr bundle;
    std::string lastSource;
    ActionHookRejectionPtr hookError;
    SourceList sources;
    BadSourceList badSources;
    std::string tempTarget;
    std::atomic<int64_t> blockSize{-1};
};

} // namespace vesk

#endif
