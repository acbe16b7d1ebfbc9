#include "QueuedFileStore.h"

#include "ClientManager.h"
#include "DirectoryListing.h"
#include "TTHBloomFilter.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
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

size_t QueuedFileStore::TargetHash::operator()(const std::string* target) const noexcept {
    return NoCaseStringHash()(*target);
}

bool QueuedFileStore::TargetEq::operator()(const std::string* a, const std::string* b) const noexcept {
    return NoCaseStringEq()(*a, *b);
}

size_t QueuedFileStore::TTHHash::operator()(const TTHValue* tth) const noexcept {
    const uint8_t* bytes = tth->data;
    return static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8 | static_cast<size_t>(bytes[2]) << 16 |
           static_cast<size_t>(bytes[3]) << 24;
}

uint32_t QueuedFileStore::drawFreeToken() const {
    // 32-bit tokens collide often enough among many files to matter.
    for (;;) {
        const uint32_t token = Util::rand();
        if (byToken.count(token) == 0)
            return token;
    }
}

std::pair<QueueItemPtr, bool> QueuedFileStore::add(const std::string& target, int64_t size, Flags::MaskType flags,
                                                   Priority priority, const std::string& tempTarget,
                                                   int64_t timeAdded, const TTHValue& tth) {
    auto item = std::make_shared<QueueItem>(target, size, priority, flags, timeAdded, tth, tempTarget,
                                            drawFreeToken());
    return addItem(item);
}

std::pair<QueueItemPtr, bool> QueuedFileStore::addItem(const QueueItemPtr& item) {
    auto [entry, added] = byTarget.emplace(&item->getTarget(), item);
    if (!added)
        return {entry->second, false};
    item->setStatus(QueueItem::STATUS_QUEUED);
    byTTH.emplace(&item->getTTH(), &entry->second);
    byToken.emplace(item->getToken(), &entry->second);
    return {item, true};
}

// byTarget last: its entry may hold the last reference to the item.
void QueuedFileStore::remove(const QueueItemPtr& item) {
    auto [first, last] = byTTH.equal_range(&item->getTTH());
    for (auto it = first; it != last; ++it) {
        if (*it->second == item) {
            byTTH.erase(it);
            break;
        }
    }

    // Only this item's own entry: another item may hold the token.
    auto token = byToken.find(item->getToken());
    if (token != byToken.end() && *token->second == item)
        byToken.erase(token);

    auto target = byTarget.find(&item->getTarget());
    if (target != byTarget.end() && target->second == item)
        byTarget.erase(target);
}

QueueItemPtr QueuedFileStore::findFile(const std::string& target) const {
    auto it = byTarget.find(&target);
    return it == byTarget.end() ? nullptr : it->second;
}

QueueItemPtr QueuedFileStore::findFileByToken(uint32_t token) const {
    auto it = byToken.find(token);
    return it == byToken.end() ? nullptr : *it->second;
}

QueueItemPtr QueuedFileStore::findFileByTTH(const TTHValue& tth) const {
    auto it = byTTH.find(&tth);
    return it == byTTH.end() ? nullptr : *it->second;
}

void QueuedFileStore::findFiles(const TTHValue& tth, QueueItemList& out) const {
    auto [first, last] = byTTH.equal_range(&tth);
    for (auto it = first; it != last; ++it)
        out.push_back(*it->second);
}

void QueuedFileStore::matchListing(const DirectoryListing& listing, QueueItemList& out) const {
    std::unordered_set<QueueItemPtr> found(out.begin(), out.end());
    const auto matchFiles = [&](const DirectoryListing::Directory& directory) {
        for (const auto& file : directory.getFiles()) {
            const auto range = byTTH.equal_range(&file->getTTH());
            for (auto item = range.first; item != range.second; ++item) {
                const auto& queued = *item->second;
                if (!queued->isDownloaded() && queued->getSize() == file->getSize() && found.insert(queued).second)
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

void QueuedFileStore::reserve(size_t files) {
    byTarget.reserve(byTarget.size() + files);
    byTTH.reserve(byTTH.size() + files);
    byToken.reserve(byToken.size() + files);
}

void QueuedFileStore::clear() {
    byToken.clear();
    byTTH.clear();
    byTarget.clear();
}

} // namespace vesk
