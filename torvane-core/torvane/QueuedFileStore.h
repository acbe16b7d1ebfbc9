#ifndef TORVANE_QUEUEDFILESTORE_H
#define TORVANE_QUEUEDFILESTORE_H

#include "QueueItem.h"

#include <cstdint>
#include <deque>
#include <string>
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

    // A file's index keys and a token drawn for it, their slots already being read: a caller with
    // other work to do before the add lets the three memory reads overlap it.
    struct Keys {
        uint64_t target = 0;
        uint64_t tth = 0;
        uint32_t token = 0;
    };
    Keys prepare(const std::string& target, const TTHValue& tth) const;

    // The stored item, and false, when the target is taken already.
    std::pair<QueueItemPtr, bool> add(const std::string& target, int64_t size, Flags::MaskType flags,
                                      Priority priority, const std::string& tempTarget, int64_t timeAdded,
                                      const TTHValue& tth);
    // As above with keys that prepare() made of the same target and root.
    std::pair<QueueItemPtr, bool> add(const Keys& keys, const std::string& target, int64_t size,
                                      Flags::MaskType flags, Priority priority, const std::string& tempTarget,
                                      int64_t timeAdded, const TTHValue& tth);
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

    // At most ten partial sources of files still to download due to be asked for their parts, the
    // earliest first.
    void findPFSSources(SourceItemList& out);
    // The TTHs of the files of bundles.
    void getBloom(TTHBloomFilter& bloom) const;

    size_t size() const noexcept { return byTarget.size(); }
    // Room for that many more files at once: growing step by step would hash every target again.
    void reserve(size_t files);
    template <typename Func>
    void forEachFile(Func&& func) const {
        byTarget.forEach([&func](const QueueItemPtr& item) { func(item); });
    }

    void clear();

private:
    // An open-addressing multimap from a 64-bit key to the stored items' cells. A lookup reaches
    // its place with one memory read, where a node table takes three or four, and keys that only
    // share a slot's neighbourhood are told apart without reading an item. Callers check the
    // items of a key for the one they mean.
    class ItemIndex {
    public:
        // The first cell of the key that accept takes.
        template <typename Accept>
        QueueItemPtr* find(uint64_t key, Accept&& accept) const {
            if (slots.empty())
                return nullptr;
            const size_t mask = slots.size() - 1;
            for (size_t slot = homeOf(key); slots[slot].cell; slot = (slot + 1) & mask)
                if (slots[slot].key == key && accept(*slots[slot].cell))
                    return slots[slot].cell;
            return nullptr;
        }
        QueueItemPtr* find(uint64_t key) const {
            return find(key, [](const QueueItemPtr&) { return true; });
        }
        // Starts reading the key's place, so that the misses of several indexes overlap.
        void prefetch(uint64_t key) const noexcept {
            if (!slots.empty())
                __builtin_prefetch(&slots[homeOf(key)]);
        }
        template <typename Func>
        void forEach(Func&& func) const {
            for (const auto& slot : slots)
                if (slot.cell)
                    func(*slot.cell);
        }
        void insert(uint64_t key, QueueItemPtr* cell);
        void erase(uint64_t key, const QueueItemPtr* cell) noexcept;
        void reserve(size_t entries);
        void clear() noexcept;
        size_t size() const noexcept { return entries; }

    private:
        struct Slot {
            uint64_t key = 0;
            QueueItemPtr* cell = nullptr; // none: the slot is free
        };
        size_t homeOf(uint64_t key) const noexcept {
            // Fibonacci hashing: the top bits of the product, spread for any pattern of keys.
            return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
        }
        void rehash(size_t capacity);

        std::vector<Slot> slots;
        size_t entries = 0;
        unsigned shift = 64;
    };

    static uint64_t targetKeyOf(const std::string& target) noexcept;
    // byTTH's key: the root's first bytes. Its entries are checked against the whole root.
    static uint64_t tthKeyOf(const TTHValue& tth) noexcept;
    QueueItemPtr* findTargetCell(const std::string& target, uint64_t key) const;
    QueueItemPtr* store(const QueueItemPtr& item, uint64_t targetKey);

    // The items themselves, each in a cell that stays put while it is stored; the three indexes
    // point at the cells, so their slots can move. Freed cells are reused.
    std::deque<QueueItemPtr> cells;
    std::vector<QueueItemPtr*> freeCells;
    ItemIndex byTarget;
    ItemIndex byTTH;
    ItemIndex byToken;
};

} // namespace vesk

#endif
