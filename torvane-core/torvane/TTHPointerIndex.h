#ifndef TORVANE_TTHPOINTERINDEX_H
#define TORVANE_TTHPOINTERINDEX_H

#include "MerkleTree.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

// A multimap from a TTH to entries that hold their own TTH as the member `tth`: an open-addressing
// table of bare pointers, at most half full, with one slot per TTH, keyed by the TTH read through
// the pointer. A slot costs one pointer where a node table spends a node, a bucket and the
// allocator's header, and a lookup starts at its place with one read. The further entries of a TTH
// (copies of one file; every empty file has the same TTH) are linked in a ring behind the entry in
// its slot: in slots of their own they would make one run that every insert, removal and lookup
// near their place walks. Entries of one TTH are visited in the order they came.
// Not locked: the owner guards it.
template <typename Entry>
class TTHPointerIndex {
public:
    // The first entry of the TTH that accept takes, or null.
    template <typename Accept>
    Entry* find(const TTHValue& tth, Accept&& accept) const {
        const auto slot = slotOf(tth);
        if (!slot)
            return nullptr;
        Entry* const first = slots[*slot];
        Entry* entry = first;
        do {
            if (accept(*entry))
                return entry;
            entry = following(entry);
        } while (entry != first);
        return nullptr;
    }
    Entry* find(const TTHValue& tth) const {
        return find(tth, [](const Entry&) { return true; });
    }
    bool contains(const TTHValue& tth) const { return slotOf(tth).has_value(); }
    template <typename Func>
    void forEachOf(const TTHValue& tth, Func&& func) const {
        find(tth, [&func](Entry& entry) {
            func(entry);
            return false;
        });
    }
    template <typename Func>
    void forEach(Func&& func) const {
        for (auto* first : slots) {
            if (!first)
                continue;
            auto* entry = first;
            do {
                func(*entry);
                entry = following(entry);
            } while (entry != first);
        }
    }

    void insert(Entry* entry) {
        if (const auto slot = slotOf(entry->tth)) {
            link(slots[*slot], entry);
        } else {
            reserve(distinct + 1);
            place(entry);
            ++distinct;
        }
        ++entries;
    }

    // A slot left empty closes its gap by moving back the entries after it that may live there, so
    // that no probe run is cut short and no tombstones pile up. Nothing happens for an entry that is
    // not here.
    void erase(const Entry* entry) noexcept {
        const auto slot = slotOf(entry->tth);
        if (!slot)
            return;
        const bool linked = copies.count(entry) > 0;
        if (slots[*slot] == entry) {
            if (linked) {
                slots[*slot] = following(entry);
                unlink(entry);
            } else {
                closeGap(*slot);
                --distinct;
            }
        } else if (linked) {
            unlink(entry);
        } else {
            return;
        }
        --entries;
    }

    // Room for that many TTHs in all. Growing at least doubles, so that many small reservations do
    // not each rehash; a first reservation takes exactly what it asks.
    void reserve(size_t wanted) {
        if (wanted * 2 <= slots.size())
            return;
        rehash(std::max({wanted * 2, slots.size() * 2, MIN_SLOTS}));
    }

    // Takes every entry of other, which is left empty.
    void merge(TTHPointerIndex& other) {
        if (entries == 0 && slots.size() <= other.slots.size()) {
            std::swap(slots, other.slots);
            std::swap(copies, other.copies);
            std::swap(entries, other.entries);
            std::swap(distinct, other.distinct);
        } else {
            reserve(distinct + other.distinct);
            other.forEach([this](Entry& entry) { insert(&entry); });
        }
        other.clear();
    }

    void clear() noexcept {
        std::vector<Entry*>().swap(slots);
        decltype(copies)().swap(copies);
        entries = 0;
        distinct = 0;
    }
    size_t size() const noexcept { return entries; }
    bool empty() const noexcept { return entries == 0; }

private:
    static constexpr size_t MIN_SLOTS = 16;

    // The neighbours of an entry in the ring of its TTH.
    struct Links {
        Entry* previous;
        Entry* next;
    };

    // A TTH is spread evenly already: its first word, scaled to the table, is the place.
    size_t homeOf(const TTHValue& tth) const noexcept {
        uint64_t word;
        std::memcpy(&word, tth.data, sizeof(word));
        return static_cast<size_t>((static_cast<unsigned __int128>(word) * slots.size()) >> 64);
    }
    size_t nextOf(size_t slot) const noexcept { return slot + 1 == slots.size() ? 0 : slot + 1; }

    std::optional<size_t> slotOf(const TTHValue& tth) const noexcept {
        if (slots.empty())
            return std::nullopt;
        for (size_t slot = homeOf(tth); slots[slot]; slot = nextOf(slot)) {
            if (slots[slot]->tth == tth)
                return slot;
        }
        return std::nullopt;
    }

    // The next entry of the same TTH, back to the first after the last.
    Entry* following(const Entry* entry) const {
        if (!copies.empty()) {
            const auto link = copies.find(entry);
            if (link != copies.end())
                return link->second.next;
        }
        return const_cast<Entry*>(entry);
    }

    // Behind the last entry of first's ring.
    void link(Entry* first, Entry* entry) {
        auto& head = copies.try_emplace(first, Links{first, first}).first->second;
        Entry* const last = head.previous;
        copies.emplace(entry, Links{last, first});
        copies.find(last)->second.next = entry;
        head.previous = entry;
    }

    // Out of its ring; an entry left alone in it needs no links any more.
    void unlink(const Entry* entry) noexcept {
        const auto found = copies.find(entry);
        Entry* const previous = found->second.previous;
        Entry* const next = found->second.next;
        copies.erase(found);
        if (next == entry)
            return;
        copies.find(previous)->second.next = next;
        copies.find(next)->second.previous = previous;
        if (previous == next)
            copies.erase(next);
    }

    void closeGap(size_t gap) noexcept {
        for (size_t next = nextOf(gap); slots[next]; next = nextOf(next)) {
            const size_t home = homeOf(slots[next]->tth);
            const bool homeAfterGap = gap <= next ? gap < home && home <= next : gap < home || home <= next;
            if (!homeAfterGap) {
                slots[gap] = slots[next];
                gap = next;
            }
        }
        slots[gap] = nullptr;
    }

    // Into the first free slot from the entry's place; the caller counts it.
    void place(Entry* entry) noexcept {
        size_t slot = homeOf(entry->tth);
        while (slots[slot])
            slot = nextOf(slot);
        slots[slot] = entry;
    }

    void rehash(size_t capacity) {
        std::vector<Entry*> old(capacity, nullptr);
        old.swap(slots);
        for (auto* entry : old) {
            if (entry)
                place(entry);
        }
    }

    std::vector<Entry*> slots;
    // Only the entries of TTHs held more than once.
    std::unordered_map<const Entry*, Links> copies;
    size_t entries = 0;
    // TTHs, one per used slot.
    size_t distinct = 0;
};

} // namespace vesk

#endif
