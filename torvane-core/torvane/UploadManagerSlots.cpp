// Which slot a request gets, the counters of the slots in use and the multi-connection slots.
#include "UploadManager.h"

#include "BufferedSocket.h"
#include "CoreUtil.h"
#include "FavoriteManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Upload.h"
#include "UserConnection.h"

#include <algorithm>
#include <cstdint>

namespace vesk {

namespace {

constexpr int MAX_SMALL_SLOTS = 8;
constexpr uint64_t AUTO_SLOT_INTERVAL_MS = 30000;

SettingsManager& settings() { return *SettingsManager::getInstance(); }

int settingsProfile() { return settings().getInt(SettingsManager::SettingsProfile); }


// A file or tree of exactly smallFileSize bytes still counts as small, and a partial list does
// whatever its size. Other types are never small.
bool isSmallRequest(const Transfer::Type type, int64_t size) {
    return type == Transfer::TYPE_PARTIAL_LIST ||
           ((type == Transfer::TYPE_FILE || type == Transfer::TYPE_TREE) && size <= UploadManager::smallFileSize);
}

} // namespace

int UploadManager::getSlots() const { return CoreUtil::getAutoSlots(false, 0, settingsProfile()); }

int UploadManager::getFreeSlots() const {
    RLock l(cs);
    return getFreeSlotsUnlocked();
}

// The hubs count slots in 8 bits, and the counters are compared with that; a larger count holds
// the most they do, as its low byte could be a few slots or none.
int UploadManager::getAnnouncedSlots() const { return std::clamp(getSlots(), 0, static_cast<int>(UINT8_MAX)); }

// More slots can be running than are announced, since granted users, favorites and automatic slots
// don't wait for a free one. With 3 announced and 4 running the difference is -1, reported as 0.
int UploadManager::getFreeSlotsUnlocked() const { return std::max(getAnnouncedSlots() - running, 0); }

int UploadManager::getFreeExtraSlots() const {
    RLock l(cs);
    return getFreeExtraSlotsUnlocked();
}

// Operators take extra slots past the setting, so the difference can drop below zero and is cut
// off there.
int UploadManager::getFreeExtraSlotsUnlocked() const {
    return std::max(settings().getInt(SettingsManager::ExtraSlots) - extraInUse, 0);
}

// While anyone is queued or notified, a free slot is kept for the notified users; a newcomer
// passes only when both collections are empty.
bool UploadManager::isFreeForUser(const UserPtr& user) const {
    return (uploadQueue.empty() && notifiedUsers.empty()) || notifiedUsers.count(user) > 0;
}

// Tries the small-file slot first, then a standard or multi-connection one, then an extra or
// partial one. A connection holding one of these lesser slots goes through the whole choice again,
// so it can move up to a standard slot.
UploadSlotType UploadManager::decideSlot(UserConnection& source, const Prepared& prepared, int64_t start) {
    const auto current = static_cast<UploadSlotType>(source.getSlotType());
    // These slots last from request to request: no counter changes and lastGrant stays as it was.
    if (current == STANDARD_SLOT || current == MCN_SLOT)
        return current;

    const auto* favorites = FavoriteManager::getInstance();
    const bool favorite = favorites && favorites->hasSlot(source.getUser());
    UploadSlotType slot = NO_SLOT;
    {
        WLock l(cs);
        // The connection's own small-file slot is among those counted: it keeps it, as an extra or
        // partial slot is kept.
        const bool smallFree = current == SMALL_FILE_SLOT || smallInUse <= MAX_SMALL_SLOTS;
        if (isSmallRequest(prepared.type, prepared.size) && smallFree) {
            slot = SMALL_FILE_SLOT;
        } else {
            slot = decideStandardSlot(source, favorite);
        }
        if (slot == NO_SLOT)
            slot = decideExtraSlot(source, prepared);
        if (slot != NO_SLOT) {
            // Every kind of slot chosen here restarts the wait for the next automatic slot,
            // small-file slots included.
            lastGrant = TimerManager::getTick();
            // Taken as it is chosen, so that requests deciding meanwhile count it; a request that
            // fails before its upload starts gives it back.
            switchSlot(source, slot);
        }
    }
    // The write lock has ended by here, because refuseRequest and trimMcnConnections lock cs
    // themselves.
    if (slot == NO_SLOT) {
        refuseRequest(source, prepared, start);
        return NO_SLOT;
    }
    if (slot == STANDARD_SLOT || slot == MCN_SLOT)
        trimMcnConnections();
    return slot;
}

// The caller holds cs.
UploadSlotType UploadManager::decideStandardSlot(UserConnection& source, bool favorite) {
    const UserPtr user = source.getUser();
    const bool granted = grantedSlots.count(user) > 0;
    if (source.isSet(UserConnection::FLAG_MCN1)) {
        const bool newUser = mcnUsers.count(user) == 0;
        // A grant, favorite status or an automatic slot helps only with the user's first
        // connection. Further ones must pass canUseMcnSlot, so such a user can't open connections
        // without limit.
        return canUseMcnSlot(source) || ((granted || favorite || canGrantAutoSlot()) && newUser) ? MCN_SLOT : NO_SLOT;
    }
    const bool free = getFreeSlotsUnlocked() != 0 && isFreeForUser(user);
    return granted || favorite || free || canGrantAutoSlot() ? STANDARD_SLOT : NO_SLOT;
}

// The caller holds cs.
UploadSlotType UploadManager::decideExtraSlot(const UserConnection& source, const Prepared& prepared) const {
    const auto current = static_cast<UploadSlotType>(source.getSlotType());
    const bool supports = source.isSet(UserConnection::FLAG_SUPPORTS_MINISLOTS);
    // An extra slot already held is part of extraInUse, so the connection keeps it even when the
    // count has reached the setting.
    const bool allowed =
        current == EXTRA_SLOT || source.isSet(UserConnection::FLAG_OP) || getFreeExtraSlotsUnlocked() > 0;
    const bool mini = prepared.miniSlot && supports && allowed;
    const bool partialFree =
        prepared.partial &&
        (current == PARTIAL_SLOT || partialInUse < settings().getInt(SettingsManager::ExtraPartialSlots));
    // The extra slot wins when both are possible, which leaves the partial slot to requests that
    // can't have a mini slot.
    if (partialFree)
        return mini ? EXTRA_SLOT : PARTIAL_SLOT;
    return mini ? EXTRA_SLOT : NO_SLOT;
}

void UploadManager::refuseRequest(UserConnection& source, const Prepared& prepared, int64_t start) {
    bool mcnUser = false;
    if (source.isSet(UserConnection::FLAG_MCN1)) {
        RLock l(cs);
        mcnUser = mcnUsers.count(source.getUser()) > 0;
    }
    // A user who already has a multi-connection slot is being served, so its surplus connection
    // isn't queued and reports 0.
    source.maxedOut(mcnUser ? 0 : queueRefusedRequest(source, prepared.path, start, prepared.size));
    source.disconnect(false);
}

// The caller holds cs.
bool UploadManager::canGrantAutoSlot() const {
    const int minimumSpeed = CoreUtil::getAutoSpeedLimit(false, 0);
    if (minimumSpeed == 0)
        return false;
    // Caps the automatic slots: with 4 announced slots and 2 automatic extras, none is given once
    // 6 are running.
    if (running >= getAnnouncedSlots() + CoreUtil::getAutoExtraSlots(0))
        return false;
    if (TimerManager::getTick() - lastGrant < AUTO_SLOT_INTERVAL_MS)
        return false;
    int64_t total = 0;
    for (const auto* upload : uploads)
        total += upload->getAverageSpeed();
    // The limit is scaled by 1024 to match the summed speeds: a limit of 50 allows a new slot
    // while the total is under 51200. Widening before the multiplication keeps large limits from
    // overflowing int.
    return total < static_cast<int64_t>(minimumSpeed) * 1024;
}

// The caller holds cs.
bool UploadManager::canUseMcnSlot(const UserConnection& source) const {
    const UserPtr user = source.getUser();
    const auto own = mcnUsers.find(user);
    if (own == mcnUsers.end())
        return getFreeSlotsUnlocked() != 0 && isFreeForUser(user);

    // Counts every connection as a slot. As running holds each multi-connection user once, running
    // minus the number of such users is the standard slots. With 5 slots, 2 standard uploads and
    // two users having 2 and 1 connections, that is 5 + 2 - 4 - 3 = 0, so no room.
    const int room = getAnnouncedSlots() + static_cast<int>(mcnUsers.size()) - running - mcnConnections;
    const bool free = room > 0 && isFreeForUser(user);
    int highest = 0;
    for (const auto& [other, count] : mcnUsers) {
        if (other != user)
            highest = std::max<int>(highest, count);
    }
    const int limit = CoreUtil::getAutoConnectionLimit(false, 0, 0, settingsProfile());
    // Even without room, a user may take a connection if another has at least two more: at 3
    // against 1 it goes to 2, and trimMcnConnections can then cut the other back. At 2 against 1
    // it may not, or the two would keep swapping. A limit of 0 means no limit.
    return (highest > own->second + 1 || free) && (limit == 0 || own->second < limit);
}

// The caller holds cs.
void UploadManager::changeMcnCount(const UserPtr& user, bool add) {
    const auto found = mcnUsers.find(user);
    if (found == mcnUsers.end()) {
        if (add) {
            mcnUsers.emplace(user, 1);
            ++running;
            ++mcnConnections;
        }
        return;
    }
    if (add) {
        ++found->second;
        ++mcnConnections;
        return;
    }
    --mcnConnections;
    if (--found->second == 0) {
        // Users at zero must leave the map, as its size enters the room calculation and presence
        // in it marks a user as served.
        mcnUsers.erase(found);
        --running;
    }
}

void UploadManager::trimMcnConnections() {
    RLock l(cs);
    if (mcnUsers.empty() || canGrantAutoSlot())
        return;
    const int room = getAnnouncedSlots() + static_cast<int>(mcnUsers.size()) - running - mcnConnections;
    if (room >= 0)
        return;
    const auto busiest = std::max_element(mcnUsers.begin(), mcnUsers.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // A user's last connection is never cut, even if the slots are overdrawn.
    if (busiest->second <= 1)
        return;
    for (auto* upload : uploads) {
        auto& connection = upload->getUserConnection();
        if (connection.getUser() == busiest->first && connection.getSlotType() == MCN_SLOT) {
            // Cuts one connection per call. The counters don't change here but when that
            // connection gives back its slot.
            connection.disconnect(true);
            return;
        }
    }
}

void UploadManager::setSlotType(UserConnection& source, UploadSlotType slotType) {
    {
        WLock l(cs);
        if (!switchSlot(source, slotType))
            return;
    }
    if (slotType == STANDARD_SLOT || slotType == MCN_SLOT)
        trimMcnConnections();
}

// The caller holds cs. False when the connection holds that slot already.
bool UploadManager::switchSlot(UserConnection& source, UploadSlotType slotType) {
    if (source.getSlotType() == slotType)
        return false;
    // Must come before takeSlot, which overwrites the type that tells which counter to lower.
    giveBackSlot(source);
    takeSlot(source, slotType);
    return true;
}

// A standard or multi-connection slot is never given up for a request, so none comes back here.
void UploadManager::restoreSlot(UserConnection& source, UploadSlotType previous) {
    WLock l(cs);
    if (source.getSlotType() == previous)
        return;
    // Giving back first keeps the connection's present slot out of the counts that hasRoomFor
    // checks. If another request took the only partial slot meanwhile, partialInUse is 1 against a
    // setting of 1, and the connection ends with NO_SLOT.
    giveBackSlot(source);
    // Another request may have taken the slot given up meanwhile; the next request decides afresh.
    takeSlot(source, hasRoomFor(source, previous) ? previous : NO_SLOT);
}

// The caller holds cs.
bool UploadManager::hasRoomFor(const UserConnection& source, UploadSlotType slotType) const {
    switch (slotType) {
    case EXTRA_SLOT:
        return source.isSet(UserConnection::FLAG_OP) || getFreeExtraSlotsUnlocked() > 0;
    case PARTIAL_SLOT:
        return partialInUse < settings().getInt(SettingsManager::ExtraPartialSlots);
    case SMALL_FILE_SLOT:
        return smallInUse <= MAX_SMALL_SLOTS;
    default:
        return true;
    }
}

void UploadManager::removeConnection(UserConnection& source) {
    source.removeListener(this);
    WLock l(cs);
    giveBackSlot(source);
    // Clearing the type under the same lock stops a later call from lowering the counter a second
    // time.
    source.setSlotType(NO_SLOT);
}

// The caller holds cs. Each connection gives back what its slotType records, and only that.
void UploadManager::giveBackSlot(const UserConnection& source) {
    switch (source.getSlotType()) {
    case STANDARD_SLOT:
        --running;
        break;
    case EXTRA_SLOT:
        --extraInUse;
        break;
    case PARTIAL_SLOT:
        --partialInUse;
        break;
    case MCN_SLOT:
        changeMcnCount(source.getUser(), false);
        break;
    case SMALL_FILE_SLOT:
        --smallInUse;
        break;
    default:
        break;
    }
}

// The caller holds cs.
void UploadManager::takeSlot(UserConnection& source, UploadSlotType slotType) {
    // The recorded type and its counter change together under cs; giveBackSlot relies on that.
    // NO_SLOT is recorded without touching a counter.
    source.setSlotType(slotType);
    switch (slotType) {
    case STANDARD_SLOT:
        ++running;
        break;
    case EXTRA_SLOT:
        ++extraInUse;
        break;
    case PARTIAL_SLOT:
        ++partialInUse;
        break;
    case MCN_SLOT:
        changeMcnCount(source.getUser(), true);
        break;
    case SMALL_FILE_SLOT:
        ++smallInUse;
        break;
    default:
        break;
    }
}

} // namespace vesk
