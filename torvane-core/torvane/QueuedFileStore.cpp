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
    // A source that answered without asking for an answer gave port 0: it cannot be asked.
    const int port = Util::toInt(partial.udp);
    return now >= partial.nextQueryTime && partial.pendingQueryCount <= PFS_MAX_PENDING && port > 0 && port <= 65535;
}

} // namespace

uint64_t QueuedFileStore::targetKeyOf(const std::string& target) noexcept { return NoCaseStringHash()(target); }

uint64_t QueuedFileStore::tthKeyOf(const TTHValue& tth) noexcept {
    uint64_t key = 0;
    std::memcpy(&key, tth.data, sizeof(key));
    return key;
}

QueueItemPtr* QueuedFileStore::findTargetCell(const std::string& target, uint64_t key) const {
    return byTarget.find(key, [&target](const QueueItemPtr& item) { return NoCaseStringEq()(item->getTarget(), target); });
}

QueueItemPtr* QueuedFileStore::store(const QueueItemPtr& item, uint64_t targetKey) {
    QueueItemPtr* cell;
    if (freeCells.empty()) {
        cell = &cells.emplace_back(item);
    } else {
        cell = freeCells.back();
        freeCells.pop_back();
        *cell = item;
    }
    byTarget.insert(targetKey, cell);
    byTTH.insert(tthKeyOf(item->getTTH()), cell);
    return cell;
}

QueuedFileStore::Keys QueuedFileStore::prepare(const std::string& target, const TTHValue& tth) const {
    // 32-bit tokens collide often enough among many files to matter: add() draws again then.
    const Keys keys{targetKeyOf(target), tthKeyOf(tth), Util::rand()};
    byTarget.prefetch(keys.target);
    byTTH.prefetch(keys.tth);
    byToken.prefetch(keys.token);
    return keys;
}

std::pair<QueueItemPtr, bool> QueuedFileStore::add(const std::string& target, int64_t size, Flags::MaskType flags,
                                                   Priority priority, const std::string& tempTarget,
                                                   int64_t timeAdded, const TTHValue& tth) {
    return add(prepare(target, tth), target, size, flags, priority, tempTarget, timeAdded, tth);
}

std::pair<QueueItemPtr, bool> QueuedFileStore::add(const Keys& keys, const std::string& target, int64_t size,
                                                   Flags::MaskType flags, Priority priority,
                                                   const std::string& tempTarget, int64_t timeAdded,
                                                   const TTHValue& tth) {
    if (const auto* existing = findTargetCell(target, keys.target))
        return {*existing, false};

    uint32_t token = keys.token;
    while (byToken.find(token))
        token = Util::rand();
    auto item = std::make_shared<QueueItem>(target, size, priority, flags, timeAdded, tth, tempTarget, token);
    item->setStatus(QueueItem::STATUS_QUEUED);
    byToken.insert(token, store(item, keys.target));
    return {item, true};
}

std::pair<QueueItemPtr, bool> QueuedFileStore::addItem(const QueueItemPtr& item) {
    const uint64_t key = targetKeyOf(item->getTarget());
    if (const auto* existing = findTargetCell(item->getTarget(), key))
        return {*existing, false};
    item->setStatus(QueueItem::STATUS_QUEUED);
    auto* cell = store(item, key);
    // A token held already stays with its item.
    if (!byToken.find(item->getToken()))
        byToken.insert(item->getToken(), cell);
    return {item, true};
}

// The cell is emptied last: it may hold the last reference to the item, which the caller's
// reference may be.
void QueuedFileStore::remove(const QueueItemPtr& item) {
    const uint64_t key = targetKeyOf(item->getTarget());
    auto* cell = byTarget.find(key, [&item](const QueueItemPtr& stored) { return stored == item; });
    if (!cell)
        return;
    byTTH.erase(tthKeyOf(item->getTTH()), cell);
    byToken.erase(item->getToken(), cell);
    byTarget.erase(key, cell);
    freeCells.push_back(cell);
    cell->reset();
}

QueueItemPtr QueuedFileStore::findFile(const std::string& target) const {
    const auto* cell = findTargetCell(target, targetKeyOf(target));
    return cell ? *cell : nullptr;
}

QueueItemPtr QueuedFileStore::findFileByToken(uint32_t token) const {
    const auto* cell = byToken.find(token);
    return cell ? *cell : nullptr;
}

QueueItemPtr QueuedFileStore::findFileByTTH(const TTHValue& tth) const {
    const auto* cell = byTTH.find(tthKeyOf(tth), [&tth](const QueueItemPtr& item) { return item->getTTH() == tth; });
    return cell ? *cell : nullptr;
}

void QueuedFileStore::findFiles(const TTHValue& tth, QueueItemList& out) const {
    byTTH.find(tthKeyOf(tth), [&tth, &out](const QueueItemPtr& item) {
        if (item->getTTH() == tth)
            out.push_back(item);
        return false;
    });
}

void QueuedFileStore::matchListing(const DirectoryListing& listing, QueueItemList& out) const {
    std::unordered_set<QueueItemPtr> found(out.begin(), out.end());
    const auto matchFiles = [&](const DirectoryListing::Directory& directory) {
        for (const auto& file : directory.getFiles()) {
            byTTH.find(tthKeyOf(file->getTTH()), [&](const QueueItemPtr& queued) {
                if (queued->getTTH() == file->getTTH() && !queued->isDownloaded() &&
                    queued->getSize() == file->getSize() && found.insert(queued).second)
                    out.push_back(queued);
                return false;
            });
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
    byTarget.forEach([&](const QueueItemPtr& item) {
        // A finished file takes no more parts.
        if (item->getSize() < PFS_MIN_SIZE || item->isDownloaded())
            return;
        for (auto& source : item->getSources())
            if (isDuePartialSource(source, now))
                due.emplace(source.getPartialSource()->nextQueryTime, std::make_pair(&source, item));
        for (auto& source : item->getBadSources())
            if (!source.isAnySet(QueueItem::Source::FLAG_PARTIAL_REFUSED) && isDuePartialSource(source, now))
                due.emplace(source.getPartialSource()->nextQueryTime, std::make_pair(&source, item));
    });
    for (auto it = due.begin(); it != due.end() && out.size() < PFS_MAX_SOURCES; ++it)
        out.push_back(it->second);
}

void QueuedFileStore::getBloom(TTHBloomFilter& bloom) const {
    byTarget.forEach([&bloom](const QueueItemPtr& item) {
        if (item->getBundle())
            bloom.add(item->getTTH());
    });
}

void QueuedFileStore::reserve(size_t files) {
    byTarget.reserve(byTarget.size() + files);
    byTTH.reserve(byTTH.size() + files);
    byToken.reserve(byToken.size() + files);
}

void QueuedFileStore::ItemIndex::insert(uint64_t key, QueueItemPtr* cell) {
    reserve(entries + 1);
    const size_t mask = slots.size() - 1;
    size_t slot = homeOf(key);
    while (slots[slot].cell)
        slot = (slot + 1) & mask;
    slots[slot] = {key, cell};
    ++entries;
}

// Closes the gap by moving back the entries after it that may live there, so that no probe run
// is cut short and no tombstones pile up.
void QueuedFileStore::ItemIndex::erase(uint64_t key, const QueueItemPtr* cell) noexcept {
    if (slots.empty())
        return;
    const size_t mask = slots.size() - 1;
    size_t gap = homeOf(key);
    while (slots[gap].cell && slots[gap].cell != cell)
        gap = (gap + 1) & mask;
    if (!slots[gap].cell)
        return;
    for (size_t next = (gap + 1) & mask; slots[next].cell; next = (next + 1) & mask) {
        const size_t home = homeOf(slots[next].key);
        const bool homeAfterGap = gap <= next ? gap < home && home <= next : gap < home || home <= next;
        if (!homeAfterGap) {
            slots[gap] = slots[next];
            gap = next;
        }
    }
    slots[gap] = Slot();
    --entries;
}

// At most half full: probe runs stay short. Growing at least doubles, so that many small
// reservations do not each rehash.
void QueuedFileStore::ItemIndex::reserve(size_t wanted) {
    if (wanted * 2 <= slots.size())
        return;
    size_t capacity = std::max<size_t>(slots.size(), 16);
    while (capacity < wanted * 2)
        capacity *= 2;
    rehash(capacity);
}

void QueuedFileStore::ItemIndex::rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots);
    shift = 64;
    for (size_t size = capacity; size > 1; size /= 2)
        --shift;
    const size_t mask = slots.size() - 1;
    for (const auto& entry : old) {
        if (!entry.cell)
            continue;
        size_t slot = homeOf(entry.key);
        while (slots[slot].cell)
            slot = (slot + 1) & mask;
        slots[slot] = entry;
    }
}

void QueuedFileStore::ItemIndex::clear() noexcept {
    slots.clear();
    entries = 0;
    shift = 64;
}

void QueuedFileStore::clear() {
    byToken.clear();
    byTTH.clear();
    byTarget.clear();
    freeCells.clear();
    cells.clear();
}

} // namespace vesk
