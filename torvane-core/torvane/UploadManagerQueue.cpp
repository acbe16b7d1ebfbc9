// The users refused for lack of a slot: the upload queue, its notifications and the callbacks.
#include "UploadManager.h"

#include "ClientManager.h"
#include "TimerManager.h"
#include "User.h"
#include "UserConnection.h"

#include <algorithm>

namespace vesk {

namespace {

// A connection request made on a waiting user's behalf.
constexpr int CONNECTION_TYPE_TRANSFER = 3;

} // namespace

// The caller holds cs, and the iterator is good only until the queue changes. end() means the user
// is not waiting.
std::deque<WaitingUser>::iterator UploadManager::findWaitingUser(const UserPtr& user) {
    return std::find_if(uploadQueue.begin(), uploadQueue.end(),
                        [&user](const WaitingUser& waiting) { return waiting.user.user == user; });
}

// Returns the user's place in the queue, counted from 1. A user has one entry for all its files,
// so asking for more files neither moves it back nor gives it a second place.
size_t UploadManager::queueRefusedRequest(const UserConnection& source, const std::string& file, int64_t position,
                                          int64_t size) {
    WLock l(cs);
    const auto waiting = findWaitingUser(source.getUser());
    size_t queuePosition = static_cast<size_t>(waiting - uploadQueue.begin()) + 1;
    if (waiting != uploadQueue.end()) {
        // The latest connection token replaces the older one, since the callback in offerFreeSlots
        // or grantSlot connects with it.
        waiting->token = source.getToken();
        for (const auto& item : waiting->files) {
            // A file already waiting only gets its new position: no second item is made and no
            // QueueItemAdded is fired.
            if (item->file == file) {
                item->position = position;
                return queuePosition;
            }
        }
    }
    auto item = std::make_shared<UploadQueueItem>(source.getHintedUser(), file, position, size);
    if (waiting == uploadQueue.end()) {
        uploadQueue.push_back(WaitingUser{{item}, source.getHintedUser(), source.getToken()});
        queuePosition = uploadQueue.size();
    } else {
        waiting->files.insert(item);
    }
    fire(UploadManagerListener::QueueItemAdded(), item);
    return queuePosition;
}

// Pass lock as false when cs is already held exclusively: the mutex is not recursive, so locking
// again would deadlock.
void UploadManager::removeQueuedUser(const UserPtr& user, bool lock) {
    WLock l(cs, boost::defer_lock);
    if (lock)
        l.lock();
    const auto waiting = findWaitingUser(user);
    if (waiting == uploadQueue.end())
        return;
    for (const auto& item : waiting->files)
        fire(UploadManagerListener::QueueItemRemoved(), item);
    // The user is still needed for the event after this line, so the argument must not refer into
    // the entry being erased.
    uploadQueue.erase(waiting);
    fire(UploadManagerListener::QueueUserRemoved(), user);
}

// The caller holds cs.
void UploadManager::removeQueuedFile(const UserPtr& user, const std::string& file) {
    const auto waiting = findWaitingUser(user);
    if (waiting == uploadQueue.end())
        return;
    const auto item = std::find_if(waiting->files.begin(), waiting->files.end(),
                                   [&file](const UploadQueueItemPtr& queued) { return queued->file == file; });
    if (item == waiting->files.end())
        return;
    if (waiting->files.size() == 1) {
        removeQueuedUser(user, false);
        return;
    }
    // This copy keeps the item alive for the event, which fires after the set has let go of it.
    const auto removed = *item;
    waiting->files.erase(item);
    fire(UploadManagerListener::QueueItemRemoved(), removed);
}

std::vector<WaitingUser> UploadManager::getWaitingUsers() const {
    RLock l(cs);
    return {uploadQueue.begin(), uploadQueue.end()};
}

bool UploadManager::isNotifiedUser(const UserPtr& user) const {
    RLock l(cs);
    return notifiedUsers.count(user) > 0;
}

void UploadManager::offerFreeSlots() {
    std::vector<WaitingUser> called;
    {
        WLock l(cs);
        if (uploadQueue.empty())
            return;
        const int freeSlots = getFreeSlotsUnlocked();
        if (freeSlots == 0)
            return;
        // Users already told of a slot but not yet served count against the free ones: with 3 free
        // slots and 1 notified user, 2 offers remain. The result may be negative, and then the
        // loop does not run.
        int offers = freeSlots - static_cast<int>(notifiedUsers.size());
        while (offers > 0 && !uploadQueue.empty()) {
            // Copied, because removeQueuedUser destroys the entry while the user and token are
            // still needed. An offline user leaves the queue here without using up an offer.
            WaitingUser first = uploadQueue.front();
            removeQueuedUser(first.user.user, false);
            if (first.user.user->isSet(User::ONLINE)) {
                notifiedUsers[first.user.user] = TimerManager::getTick();
                called.push_back(std::move(first));
                --offers;
            }
        }
    }
    for (const auto& waiting : called)
        connectWaitingUser(waiting.user, waiting.token);
}

void UploadManager::connectWaitingUser(const HintedUser& user, const std::string& token) {
    std::string error;
    std::string hubHint = user.hint;
    bool protocolError = false;
    ClientManager::getInstance()->connect(user, token, true, error, hubHint, protocolError, CONNECTION_TYPE_TRANSFER);
}

void UploadManager::grantSlot(const HintedUser& user, uint64_t seconds) {
    std::optional<std::string> token;
    {
        WLock l(cs);
        // A duration of 0 is stored as 0 instead of an end tick. Otherwise the end is in
        // milliseconds: 60 seconds granted at tick 5000 gives 65000.
        grantedSlots[user.user] = seconds == 0 ? 0 : TimerManager::getTick() + seconds * 1000;
        const auto waiting = findWaitingUser(user.user);
        // Only a user who is waiting and online is called back. The optional keeps "no callback"
        // apart from a token that is empty. The queue entry stays until registerUpload removes it.
        if (waiting != uploadQueue.end() && user.user->isSet(User::ONLINE))
            token = waiting->token;
    }
    if (token)
        connectWaitingUser(user, *token);
    fire(UploadManagerListener::GrantedSlotChanged(), user.user);
}

void UploadManager::removeGrantedSlot(const UserPtr& user) {
    {
        WLock l(cs);
        if (grantedSlots.erase(user) == 0)
            return;
    }
    fire(UploadManagerListener::GrantedSlotChanged(), user);
}

bool UploadManager::hasGrantedSlot(const UserPtr& user) const {
    RLock l(cs);
    return grantedSlots.count(user) > 0;
}

void UploadManager::on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept {
    if (!wentOffline)
        return;
    WLock l(cs);
    removeQueuedUser(user, false);
    // A user on no hub cannot be called back: the slot it was told of goes to the next in line.
    notifiedUsers.erase(user);
}

} // namespace vesk
