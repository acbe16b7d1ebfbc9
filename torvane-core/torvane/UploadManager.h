#ifndef TORVANE_UPLOADMANAGER_H
#define TORVANE_UPLOADMANAGER_H

#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "HintedUser.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "Transfer.h"
#include "Streams.h"
#include "UploadBundle.h"
#include "UploadManagerListener.h"
#include "UploadQueueItem.h"
#include "UserConnectionListener.h"

#include <boost/functional/hash.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class AdcCommand;
class StringMatch;
class Upload;
class UserConnection;

// The kind of slot an upload connection holds, kept in its slotType; set only here.
enum UploadSlotType : uint8_t {
    NO_SLOT = 0,
    STANDARD_SLOT = 1,
    EXTRA_SLOT = 2,
    PARTIAL_SLOT = 3,
    MCN_SLOT = 4,
    SMALL_FILE_SLOT = 5,
};

// Serves the requests of other users on upload connections: decides the slot, prepares the file,
// list or tree, keeps the refused users in the upload queue and calls them back when a slot frees,
// and tracks the bundles that downloaders announce.
//
// Threads and locks: requests and connection events run on each connection's socket thread, the
// ticks on the timer thread, UBD/UBN on hub and UDP threads, abortUpload on the queue's threads.
// cs (not recursive) guards the uploads, counters, queue, maps and bundles; it is never held
// during share lookups, stream preparation or replies. Callbacks to waiting users and kicks run
// after it is released. The free-slot matcher is swapped whole under matcherCS, so readers keep
// the one they took.
//
// Life: made after the hub registry and the timer, whose listener it is; deleted after the
// connection manager has closed every connection, so every upload has been removed by then.
class UploadManager : public ClientManagerListener,
                      public UserConnectionListener,
                      public Speaker<UploadManagerListener>,
                      public TimerManagerListener,
                      public Singleton<UploadManager> {
public:
    UploadManager();
    ~UploadManager() override;

    // ---- Slot counts ----
    int getSlots() const;
    // The slot count as slots are counted in 8 bits: in free slots and search results.
    int getAnnouncedSlots() const;
    int getFreeSlots() const;
    int getFreeExtraSlots() const;
    size_t getUploadCount() const;
    size_t getRunningBundleCount() const;

    void setFreeSlotMatcher();

    // ---- Connections and requests (socket threads) ----
    // An upload connection whose handshake is done: it now waits for a request.
    void addConnection(UserConnection* connection);
    // Answers the refusal itself and returns false; on true the upload is registered and the
    // reply may go out. bytes -1 asks for everything from start; on success it holds what is sent.
    bool prepareUpload(UserConnection& source, const std::string& type, const std::string& file, int64_t start,
                       int64_t& bytes, const std::string& requesterSid, bool recursive, bool tthList);
    // Takes a prepared upload into the running ones, attached to the bundle its connection names.
    // It goes when its connection fails.
    void addUpload(std::unique_ptr<Upload> upload);

    // ---- Slots granted to users, the upload queue ----
    void grantSlot(const HintedUser& user, uint64_t seconds);
    void removeGrantedSlot(const UserPtr& user);
    bool hasGrantedSlot(const UserPtr& user) const;
    bool isNotifiedUser(const UserPtr& user) const;
    std::vector<WaitingUser> getWaitingUsers() const;

    // Disconnects the uploads of the real path; with wait, returns once they are gone or after about
    // five seconds, logging that it timed out.
    void abortUpload(const std::string& path, bool wait = true);

    // ---- Upload bundles (hub and UDP threads) ----
    void onUBD(const AdcCommand& command);
    void onUBN(const AdcCommand& command);
    UploadBundlePtr findBundle(const std::string& token) const;
    // The token of the bundle the upload belongs to, or empty; for callers without cs, since UBD
    // commands move uploads between bundles at any time.
    std::string getBundleToken(const Upload& upload) const;

    // ClientManagerListener, TimerManagerListener and UserConnectionListener; public so that tests
    // drive them.
    void on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept override;
    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

    void on(UserConnectionListener::BytesSent, UserConnection* source, size_t bytes, size_t actual) noexcept override;
    void on(UserConnectionListener::Get, UserConnection* source, const std::string& file, int64_t start) noexcept override;
    void on(UserConnectionListener::Send, UserConnection* source) noexcept override;
    void on(UserConnectionListener::GetListLength, UserConnection* source) noexcept override;
    void on(UserConnectionListener::AdcGet, UserConnection* source, const AdcCommand& command) noexcept override;
    void on(UserConnectionListener::AdcGfi, UserConnection* source, const AdcCommand& command) noexcept override;
    void on(UserConnectionListener::TransmitDone, UserConnection* source) noexcept override;
    void on(UserConnectionListener::Failed, UserConnection* source, const std::string& error) noexcept override;

    // How long the destructor waits for the last uploads to be removed.
    static constexpr std::chrono::seconds shutdownDeadline{30};
    // How many bytes a file may have to take a small-file slot.
    static constexpr int64_t smallFileSize = 65792;

private:
    using UserHash = boost::hash<UserPtr>;
    // What a request resolved to, on its way to becoming an upload.
    struct Prepared {
        std::string path;
        int64_t size = 0;
        Transfer::Type type = Transfer::TYPE_FILE;
        bool miniSlot = false;
        bool partial = false;
        bool noAccess = false;
        int profile = 0;
        UploadSlotType slotType = NO_SLOT;
        TTHValue tth;
        std::unique_ptr<InputStream> stream;
    };

    // ---- The request road (UploadManagerRequests.cpp) ----
    bool resolveRequest(UserConnection& source, const std::string& type, const std::string& file, int64_t start,
                        int64_t& bytes, const std::string& requesterSid, Prepared& prepared);
    bool resolvePartialUpload(const std::string& type, const std::string& file, int64_t start, int64_t& bytes,
                              Prepared& prepared) const;
    bool resumeDelayedUpload(UserConnection& source, const Prepared& prepared, int64_t start, int64_t& bytes);
    bool openStream(UserConnection& source, const std::string& file, int64_t& start, int64_t& bytes, bool recursive,
                    bool tthList, Prepared& prepared);
    std::unique_ptr<InputStream> openPartialList(const std::string& file, bool recursive, bool tthList,
                                                 Prepared& prepared) const;
    void registerUpload(UserConnection& source, const std::string& file, int64_t start, int64_t bytes,
                        Prepared& prepared);
    void startSending(UserConnection& source, Upload& upload);
    void removeUpload(Upload* upload, bool delay);
    struct TakenUpload {
        Upload* upload = nullptr;
        // Its transfer had ended: it waited for a next chunk or for its bundle.
        bool delayed = false;
    };
    // Takes the connection's upload, if any, out of the running and delayed lists, so that the
    // timer no longer deletes it; the caller deletes it under cs.
    TakenUpload takeUpload(const UserConnection& source);
    void logUpload(const Upload& upload);
    // The caller holds cs.
    Upload* findUpload(const std::string& connectionToken) const;
    bool isFreeSlotName(const std::string& path) const;

    // ---- Slots (UploadManagerSlots.cpp) ----
    // NO_SLOT after a refusal, which has been answered and the connection closed.
    UploadSlotType decideSlot(UserConnection& source, const Prepared& prepared, int64_t start);
    UploadSlotType decideStandardSlot(UserConnection& source, bool favorite);
    UploadSlotType decideExtraSlot(const UserConnection& source, const Prepared& prepared) const;
    void refuseRequest(UserConnection& source, const Prepared& prepared, int64_t start);
    bool isFreeForUser(const UserPtr& user) const;
    int getFreeSlotsUnlocked() const;
    int getFreeExtraSlotsUnlocked() const;
    bool canGrantAutoSlot() const;
    bool canUseMcnSlot(const UserConnection& source) const;
    void changeMcnCount(const UserPtr& user, bool add);
    void trimMcnConnections();
    void setSlotType(UserConnection& source, UploadSlotType slotType);
    void removeConnection(UserConnection& source);
    void giveBackSlot(const UserConnection& source);
    bool switchSlot(UserConnection& source, UploadSlotType slotType);
    void takeSlot(UserConnection& source, UploadSlotType slotType);
    void restoreSlot(UserConnection& source, UploadSlotType previous);
    bool hasRoomFor(const UserConnection& source, UploadSlotType slotType) const;

    // ---- The upload queue (UploadManagerQueue.cpp) ----
    size_t queueRefusedRequest(const UserConnection& source, const std::string& file, int64_t position, int64_t size);
    void removeQueuedUser(const UserPtr& user, bool lock);
    // Takes the file out of the user's waiting files, and the user out of the queue with its last.
    void removeQueuedFile(const UserPtr& user, const std::string& file);
    void offerFreeSlots();
    static void connectWaitingUser(const HintedUser& user, const std::string& token);
    std::deque<WaitingUser>::iterator findWaitingUser(const UserPtr& user);

    // ---- Timer work ----
    void ageDelayedUploads();
    UploadBundleList tickBundles();
    std::vector<UserPtr> expireGrantedSlots(uint64_t tick);
    void expireNotifications(uint64_t tick);
    std::vector<UserPtr> findUsersToKick();
    static void kickUser(const UserPtr& user);

    // ---- Upload bundles (UploadManagerBundles.cpp) ----
    void addBundle(const AdcCommand& command);
    void changeBundle(const AdcCommand& command);
    void updateBundle(const AdcCommand& command);
    void finishBundle(const AdcCommand& command);
    void removeBundleConnection(const AdcCommand& command);
    bool attachToBundle(const std::string& connectionToken, const UploadBundlePtr& bundle);

    mutable SharedMutex cs;
    int partialInUse = 0;
    int extraInUse = 0;
    uint64_t lastGrant = 0;
    mutable std::mutex matcherCS;
    std::shared_ptr<const StringMatch> freeSlotMatcher;
    int running = 0;
    int mcnConnections = 0;
    int smallInUse = 0;
    std::vector<Upload*> uploads;
    std::vector<Upload*> delayedUploads;
    std::unordered_map<UserPtr, uint16_t, UserHash> mcnUsers;
    std::unordered_map<UserPtr, uint64_t, UserHash> grantedSlots;
    std::unordered_map<UserPtr, uint64_t, UserHash> notifiedUsers;
    std::deque<WaitingUser> uploadQueue;
    std::unordered_map<std::string, UploadBundlePtr> bundles;
};

} // namespace vesk

#endif
