#include "QueuedFileStore.h"

#include "ClientManager.h"
#include "DirectoryListing.h"
#include "TTHBloomFilter.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

namespace vesk {

namespace {

constexpr int64_t PFS_MIN_SIZE = 20 * 1024 * 1024;
constexpr size_t PFS_MAX_SOURCES = 10;
constexpr int PFS_MAX_PENDING = 9;

bool isDuePartialSource(const QueueItem::Source& source, uint64_t now) {
    if (!source.isSet(QueueItem::Source::FLAG_PARTIAL) || !source.getPartialSource())
        return false;
    const auto& partial = *source.getPartialSource();
    return now >= partial.nextQueryTime && partial.pendingQueryCount <= PFS_MAX_PENDING && !partial.udp.empty();
}

} // namespace

QueuedFileStore::TargetKey QueuedFileStore::keyOf(const std::string& target) noexcept {
    return {&target, NoCaseStringHash()(target)};
}

bool QueuedFileStore::TargetEq::operator()(const TargetKey& a, const TargetKey& b) const noexcept {
    return a.hash == b.hash && NoCaseStringEq()(*a.target, *b.target);
}

uint64_t QueuedFileStore::tthKeyOf(const TTHValue& tth) noexcept {
    uint64_t key = 0;
    std::memcpy(&key, tth.data, sizeof(key));
    return key;
}

std::pair<QueueItemPtr, bool> QueuedFileStore::add(const std::string& target, int64_t size, Flags::MaskType flags,
                                                   Priority priority, const std::string& tempTarget,
                                                   int64_t timeAdded, const TTHValue& tth) {
    const TargetKey key = keyOf(target);
    const auto existing = byTarget.find(key);
    if (existing != byTarget.end())
        return {existing->second, false};

    // 32-bit tokens collide often enough among many files to matter.
    uint32_t token = Util::rand();
    while (byToken.find(token))
        token = Util::rand();
    auto item = std::make_shared<QueueItem>(target, size, priority, flags, timeAdded, tth, tempTarget, token);
    const auto entry = byTarget.emplace(TargetKey{&item->getTarget(), key.hash}, item).first;
    item->setStatus(QueueItem::STATUS_QUEUED);
    byTTH.emplace(tthKeyOf(item->getTTH()), &entry->second);
    byToken.insert(token, &entry->second);
    return {item, true};
}

std::pair<QueueItemPtr, bool> QueuedFileStore::addItem(const QueueItemPtr& item) {
    auto [entry, added] = byTarget.emplace(keyOf(item->getTarget()), item);
    if (!added)
        return {entry->second, false};
    item->setStatus(QueueItem::STATUS_QUEUED);
    byTTH.emplace(tthKeyOf(item->getTTH()), &entry->second);
    byToken.insert(item->getToken(), &entry->second);
    return {item, true};
}

// byTarget last: its entry may hold the last reference to the item.
void QueuedFileStore::remove(const QueueItemPtr& item) {
    auto [first, last] = byTTH.equal_range(tthKeyOf(item->getTTH()));
    for (auto it = first; it != last; ++it) {
        if (*it->second == item) {
            byTTH.erase(it);
            break;
        }
    }

    // Only this item's own entry: another item may hold the token.
    const auto* token = byToken.find(item->getToken());
    if (token && *token == item)
        byToken.erase(item->getToken());

    auto target = byTarget.find(keyOf(item->getTarget()));
    if (target != byTarget.end() && target->second == item)
        byTarget.erase(target);
}

QueueItemPtr QueuedFileStore::findFile(const std::string& target) const {
    auto it = byTarget.find(keyOf(target));
    return it == byTarget.end() ? nullptr : it->second;
}

QueueItemPtr QueuedFileStore::findFileByToken(uint32_t token) const {
    const auto* item = byToken.find(token);
    return item ? *item : nullptr;
}

QueueItemPtr QueuedFileStore::findFileByTTH(const TTHValue& tth) const {
    auto [first, last] = byTTH.equal_range(tthKeyOf(tth));
    for (auto it = first; it != last; ++it)
        if ((*it->second)->getTTH() == tth)
            return *it->second;
    return nullptr;
}

void QueuedFileStore::findFiles(const TTHValue& tth, QueueItemList& out) const {
    auto [first, last] = byTTH.equal_range(tthKeyOf(tth));
    for (auto it = first; it != last; ++it)
        if ((*it->second)->getTTH() == tth)
            out.push_back(*it->second);
}

void QueuedFileStore::matchListing(const DirectoryListing& listing, QueueItemList& out) const {
    std::unordered_set<QueueItemPtr> found(out.begin(), out.end());
    const auto matchFiles = [&](const DirectoryListing::Directory& directory) {
        for (const auto& file : directory.getFiles()) {
            const auto range = byTTH.equal_range(tthKeyOf(file->getTTH()));
            for (auto item = range.first; item != range.second; ++item) {
                const auto& queued = *item->second;
                if (queued->getTTH() == file->getTTH() && !queued->isDownloaded() && queued->getSize() == file->getSize() && found.insert(queued).second)
                    out.push_back(queued);
            }
        }
    };

    // The child directories before the directory's own files, without recursion: another user's
    // list may nest as deep as it likes.
    using Directory = DirectoryListing::Directory;
    const auto root = listing.getRoot();
    std::vector<std::pair<const Directory*, Directory::Map::const_iterator>> path{
        {root.get(), root->getDirectories().begin()}};
    while (!path.empty()) {
        auto& [directory, nextChild] = path.back();
        if (nextChild != directory->getDirectories().end()) {
            const auto* child = (nextChild++)->second.get();
            if (child->getType() != Directory::TYPE_VIRTUAL)
                path.emplace_back(child, child->getDirectories().begin());
            continue;
        }
        matchFiles(*directory);
        path.pop_back();
    }
}

int QueuedFileStore::getFileDupeType(const TTHValue& tth) const {
    const auto item = findFileByTTH(tth);
    if (!item)
        return 0;
    return item->isDownloaded() ? 6 : 4;
}

void QueuedFileStore::findPFSSources(SourceItemList& out) {
    const uint64_t now = TimerManager::getTick();
    std::multimap<uint64_t, std::pair<QueueItem::Source*, QueueItemPtr>> due;
    for (const auto& entry : byTarget) {
        const QueueItemPtr& item = entry.second;
        if (item->getSize() < PFS_MIN_SIZE)
            continue;
        for (auto& source : item->getSources())
            if (isDuePartialSource(source, now))
                due.emplace(source.getPartialSource()->nextQueryTime, std::make_pair(&source, item));
        for (auto& source : item->getBadSources())
            if (!source.isSet(QueueItem::Source::FLAG_TTH_INCONSISTENCY) && isDuePartialSource(source, now))
                due.emplace(source.getPartialSource()->nextQueryTime, std::make_pair(&source, item));
    }
    for (auto it = due.begin(); it != due.end() && out.size() < PFS_MAX_SOURCES; ++it)
        out.push_back(it->second);
}

void QueuedFileStore::getBloom(TTHBloomFilter& bloom) const {
    for (const auto& entry : byTarget)
        if (entry.second->getBundle())
            bloom.add(entry.second->getTTH());
}

// At least doubling, as growing one by one does: many small reservations would each rehash.
void QueuedFileStore::reserve(size_t files) {
    const size_t wanted = byTarget.size() + files;
    if (static_cast<float>(wanted) <= static_cast<float>(byTarget.bucket_count()) * byTarget.max_load_factor())
        return;
    const size_t room = std::max(wanted, 2 * byTarget.size());
    byTarget.reserve(room);
    byTTH.reserve(room);
    byToken.reserve(room);
}

size_t QueuedFileStore::TokenIndex::homeOf(uint32_t token) const noexcept {
    // Fibonacci hashing: the top bits of the product, spread for any pattern of tokens.
    return static_cast<size_t>((static_cast<uint64_t>(token) * 0x9E3779B97F4A7C15ull) >> shift);
}

size_t QueuedFileStore::TokenIndex::slotOf(uint32_t token) const noexcept {
    const size_t mask = slots.size() - 1;
    size_t slot = homeOf(token);
    while (slots[slot].item && slots[slot].token != token)
        slot = (slot + 1) & mask;
    return slot;
}

const QueueItemPtr* QueuedFileStore::TokenIndex::find(uint32_t token) const noexcept {
    return slots.empty() ? nullptr : slots[slotOf(token)].item;
}

bool QueuedFileStore::TokenIndex::insert(uint32_t token, const QueueItemPtr* item) {
    reserve(entries + 1);
    Slot& slot = slots[slotOf(token)];
    if (slot.item)
        return false;
    slot = {token, item};
    ++entries;
    return true;
}

// Closes the gap by moving back the entries after it that may live there, so that no probe run
// is cut short and no tombstones pile up.
void QueuedFileStore::TokenIndex::erase(uint32_t token) noexcept {
    if (slots.empty())
        return;
    const size_t mask = slots.size() - 1;
    size_t gap = slotOf(token);
    if (!slots[gap].item)
        return;
    for (size_t next = (gap + 1) & mask; slots[next].item; next = (next + 1) & mask) {
        const size_t home = homeOf(slots[next].token);
        const bool homeAfterGap = gap <= next ? gap < home && home <= next : gap < home || home <= next;
        if (!homeAfterGap) {
            slots[gap] = slots[next];
            gap = next;
        }
    }
    slots[gap] = Slot();
    --entries;
}

// At most half full: probe runs stay short.
void QueuedFileStore::TokenIndex::reserve(size_t wanted) {
    if (wanted * 2 <= slots.size())
        return;
    size_t capacity = std::max<size_t>(slots.size(), 16);
    while (capacity < wanted * 2)
        capacity *= 2;
    rehash(capacity);
}

void QueuedFileStore::TokenIndex::rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots);
    shift = 64;
    for (size_t size = capacity; size > 1; size /= 2)
        --shift;
    for (const auto& slot : old)
        if (slot.item)
            slots[slotOf(slot.token)] = slot;
}

void QueuedFileStore::TokenIndex::clear() noexcept {
    slots.clear();
    entries = 0;
    shift = 64;
}

void QueuedFileStore::clear() {
    byToken.clear();
    byTTH.clear();
    byTarget.clear();
}

} // namespace vesk
