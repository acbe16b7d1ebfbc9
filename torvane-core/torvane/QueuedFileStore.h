#ifndef TORVANE_QUEUEDFILESTORE_H
#define TORVANE_QUEUEDFILESTORE_H

#include "QueueItem.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

class DirectoryListing;
class TTHBloomFilter;

// Every queued file, found by target (without regard to case), TTH and token. The only place
// items are made. No lock of its own: used under the queue manager's lock, exclusive for changes.
// The keys are the items' own target and TTH, which must not change while they are stored.
class QueuedFileStore {
public:
    using SourceItemList = std::vector<std::pair<QueueItem::Source*, QueueItemPtr>>;

    QueuedFileStore() = default;
    ~QueuedFileStore() { clear(); }
    QueuedFileStore(const QueuedFileStore&) = delete;
    QueuedFileStore& operator=(const QueuedFileStore&) = delete;

    // The stored item, and false, when the target is taken already.
    std::pair<QueueItemPtr, bool> add(const std::string& target, int64_t size, Flags::MaskType flags,
                                      Priority priority, const std::string& tempTarget, int64_t timeAdded,
                                      const TTHValue& tth);
    std::pair<QueueItemPtr, bool> addItem(const QueueItemPtr& item);
    void remove(const QueueItemPtr& item);

    QueueItemPtr findFile(const std::string& target) const;
    QueueItemPtr findFileByToken(uint32_t token) const;
    QueueItemPtr findFileByTTH(const TTHValue& tth) const;
    void findFiles(const TTHValue& tth, QueueItemList& out) const;
    // Appends, once each, the files still to download that a file of the list matches by TTH and
    // size; virtual directories of the list are not walked.
    void matchListing(const DirectoryListing& listing, QueueItemList& out) const;
    // 4 while queued, 6 once downloaded, 0 when not in the queue.
    int getFileDupeType(const TTHValue& tth) const;

    // At most ten partial sources due to be asked for their parts, the earliest first.
    void findPFSSources(SourceItemList& out);
    // The TTHs of the files of bundles.
    void getBloom(TTHBloomFilter& bloom) const;

    size_t size() const noexcept { return byTarget.size(); }
    // Room for that many more files at once: growing step by step would hash every target again.
    void reserve(size_t files);
    template <typename Func>
    void forEachFile(Func&& func) const {
        for (const auto& entry : byTarget)
            func(entry.second);
    }

    void clear();

private:
    // The hash is kept beside the target: finding a bucket's end rehashes its entries otherwise,
    // reading every target it passes. A node has room for it in the allocator's rounding.
    struct TargetKey {
        const std::string* target;
        size_t hash;
    };
    struct TargetHash {
        size_t operator()(const TargetKey& key) const noexcept { return key.hash; }
    };
    struct TargetEq {
        bool operator()(const TargetKey& a, const TargetKey& b) const noexcept;
    };

    // Item tokens are drawn at random, so each add reaches a random place of this index. Open
    // addressing reaches it with one memory read, where a node table takes three or four.
    class TokenIndex {
    public:
        const QueueItemPtr* find(uint32_t token) const noexcept;
        // False, leaving the entry there, when the token is taken.
        bool insert(uint32_t token, const QueueItemPtr* item);
        void erase(uint32_t token) noexcept;
        void reserve(size_t entries);
        void clear() noexcept;

    private:
        struct Slot {
            uint32_t token = 0;
            const QueueItemPtr* item = nullptr; // none: the slot is free
        };
        size_t homeOf(uint32_t token) const noexcept;
        // The token's slot, or the free slot that ends its probe run.
        size_t slotOf(uint32_t token) const noexcept;
        void rehash(size_t capacity);

        std::vector<Slot> slots;
        size_t entries = 0;
        unsigned shift = 64;
    };

    static TargetKey keyOf(const std::string& target) noexcept;
    // byTTH's key: the root's first bytes, so that walking a bucket reads no item. Its entries
    // are checked against the whole root.
    static uint64_t tthKeyOf(const TTHValue& tth) noexcept;

    // byTarget holds the items; the other two point at its stored pointers, which stay put.
    std::unordered_map<TargetKey, QueueItemPtr, TargetHash, TargetEq> byTarget;
    std::unordered_multimap<uint64_t, const QueueItemPtr*> byTTH;
    TokenIndex byToken;
};

} // namespace vesk

#endif
