#ifndef TORVANE_TTHPOINTERINDEX_H
#define TORVANE_TTHPOINTERINDEX_H

#include "MerkleTree.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vesk {

// A multimap from a TTH to entries that hold their own TTH as the member `tth`: an open-addressing
// table of bare pointers, at most half full, keyed by the TTH read through the pointer. A slot
// costs one pointer where a node table spends a node, a bucket and the allocator's header, and a
// lookup starts at its place with one read. Entries of one TTH are visited in the order they came.
// Not locked: the owner guards it.
template <typename Entry>
class TTHPointerIndex {
public:
    // The first entry of the TTH that accept takes, or null.
    template <typename Accept>
    Entry* find(const TTHValue& tth, Accept&& accept) const {
        if (slots.empty())
            return nullptr;
        for (size_t slot = homeOf(tth); slots[slot]; slot = nextOf(slot))
            if (slots[slot]->tth == tth && accept(*slots[slot]))
                return slots[slot];
        return nullptr;
    }
    Entry* find(const TTHValue& tth) const {
        return find(tth, [](const Entry&) { return true; });
    }
    bool contains(const TTHValue& tth) const { return find(tth) != nullptr; }
    template <typename Func>
    void forEachOf(const TTHValue& tth, Func&& func) const {
        find(tth, [&func](Entry& entry) {
            func(entry);
            return false;
        });
    }
    template <typename Func>
    void forEach(Func&& func) const {
        for (auto* entry : slots)
            if (entry)
                func(*entry);
    }

    void insert(Entry* entry) {
        reserve(entries + 1);
        place(entry);
        ++entries;
    }

    // Closes the gap by moving back the entries after it that may live there, so that no probe run
    // is cut short and no tombstones pile up. Nothing happens for an entry that is not here.
    void erase(const Entry* entry) noexcept {
        if (slots.empty())
            return;
        size_t gap = homeOf(entry->tth);
        while (slots[gap] && slots[gap] != entry)
            gap = nextOf(gap);
        if (!slots[gap])
            return;
        for (size_t next = nextOf(gap); slots[next]; next = nextOf(next)) {
            const size_t home = homeOf(slots[next]->tth);
            const bool homeAfterGap = gap <= next ? gap < home && home <= next : gap < home || home <= next;
            if (!homeAfterGap) {
                slots[gap] = slots[next];
                gap = next;
            }
        }
        slots[gap] = nullptr;
        --entries;
    }

    // Room for that many entries in all. Growing at least doubles, so that many small
    // reservations do not each rehash; a first reservation takes exactly what it asks.
    void reserve(size_t wanted) {
        if (wanted * 2 <= slots.size())
            return;
        rehash(std::max({wanted * 2, slots.size() * 2, MIN_SLOTS}));
    }

    // Takes every entry of other, which is left empty.
    void merge(TTHPointerIndex& other) {
        if (entries == 0 && slots.size() <= other.slots.size()) {
            std::swap(slots, other.slots);
            std::swap(entries, other.entries);
        } else {
            reserve(entries + other.entries);
            forEachInProbeOrder(other.slots, [this](Entry* entry) { place(entry); });
            entries += other.entries;
        }
        other.clear();
    }

    void clear() noexcept {
        std::vector<Entry*>().swap(slots);
        entries = 0;
    }
    size_t size() const noexcept { return entries; }
    bool empty() const noexcept { return entries == 0; }

private:
    static constexpr size_t MIN_SLOTS = 16;

    // A TTH is spread evenly already: its first word, scaled to the table, is the place.
    size_t homeOf(const TTHValue& tth) const noexcept {
        uint64_t word;
        std::memcpy(&word, tth.data, sizeof(word));
        return static_cast<size_t>((static_cast<unsigned __int128>(word) * slots.size()) >> 64);
    }
    size_t nextOf(size_t slot) const noexcept { return slot + 1 == slots.size() ? 0 : slot + 1; }

    // Into the first free slot from the entry's place; the caller counts it.
    void place(Entry* entry) noexcept {
        size_t slot = homeOf(entry->tth);
        while (slots[slot])
            slot = nextOf(slot);
        slots[slot] = entry;
    }

    // Each run of slots from its start, so that entries of one TTH keep their order when placed again.
    template <typename Func>
    static void forEachInProbeOrder(const std::vector<Entry*>& table, Func&& func) {
        size_t start = 0;
        while (start < table.size() && table[start])
            ++start;
        for (size_t i = 0; i < table.size(); ++i) {
            auto* entry = table[(start + i) % table.size()];
            if (entry)
                func(entry);
        }
    }

    void rehash(size_t capacity) {
        std::vector<Entry*> old(capacity, nullptr);
        old.swap(slots);
        forEachInProbeOrder(old, [this](Entry* entry) { place(entry); });
    }

    std::vector<Entry*> slots;
    size_t entries = 0;
};

} // namespace vesk

#endif
