#include <torvane/TTHPointerIndex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace vesk {
namespace {

struct Entry {
    TTHValue tth;
    int id;
};

// Keys whose first words lie close together share a place in any table size, so runs form,
// wrap around the table's end and close again on removal.
TTHValue keyOf(int key) {
    TTHValue tth;
    const uint64_t word = key % 3 == 0 ? ~uint64_t(0) - static_cast<uint64_t>(key) : static_cast<uint64_t>(key) << 40;
    std::memcpy(tth.data, &word, sizeof(word));
    tth.data[sizeof(word)] = static_cast<uint8_t>(key);
    return tth;
}

using Model = std::multimap<TTHValue, const Entry*>;

std::vector<const Entry*> modelEntriesOf(const Model& model, const TTHValue& tth) {
    std::vector<const Entry*> entries;
    auto range = model.equal_range(tth);
    for (auto i = range.first; i != range.second; ++i)
        entries.push_back(i->second);
    return entries;
}

std::vector<const Entry*> indexEntriesOf(const TTHPointerIndex<Entry>& index, const TTHValue& tth) {
    std::vector<const Entry*> entries;
    index.forEachOf(tth, [&entries](const Entry& entry) { entries.push_back(&entry); });
    return entries;
}

void expectSameAsModel(const TTHPointerIndex<Entry>& index, const Model& model, int keys) {
    ASSERT_EQ(index.size(), model.size());
    for (int key = 0; key < keys; ++key) {
        const auto tth = keyOf(key);
        const auto expected = modelEntriesOf(model, tth);
        // Entries of one TTH in the order they came, as the multimap keeps them.
        ASSERT_EQ(indexEntriesOf(index, tth), expected) << "key " << key;
        EXPECT_EQ(index.contains(tth), !expected.empty());
        EXPECT_EQ(index.find(tth), expected.empty() ? nullptr : expected.front());
    }
    size_t visited = 0;
    index.forEach([&](const Entry& entry) {
        ++visited;
        auto range = model.equal_range(entry.tth);
        EXPECT_TRUE(std::any_of(range.first, range.second, [&entry](const auto& item) { return item.second == &entry; }));
    });
    EXPECT_EQ(visited, model.size());
}

// Random inserts and removals, with duplicates of a TTH and growth on the way, answer as a
// std::multimap does after every step.
TEST(TTHPointerIndexTest, AnswersAsAMultimapThroughRandomChanges) {
    constexpr int keys = 60;
    std::mt19937 random(2026);
    std::deque<Entry> storage;
    std::vector<const Entry*> live;
    TTHPointerIndex<Entry> index;
    Model model;
    for (int step = 0; step < 6000; ++step) {
        const bool add = live.empty() || random() % 100 < (step < 3000 ? 70u : 35u);
        if (add) {
            storage.push_back({keyOf(static_cast<int>(random() % keys)), step});
            index.insert(&storage.back());
            model.emplace(storage.back().tth, &storage.back());
            live.push_back(&storage.back());
        } else {
            const size_t victim = random() % live.size();
            const Entry* entry = live[victim];
            index.erase(entry);
            auto range = model.equal_range(entry->tth);
            model.erase(std::find_if(range.first, range.second, [entry](const auto& item) { return item.second == entry; }));
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
        }
        if (step % 97 == 0)
            expectSameAsModel(index, model, keys);
    }
    expectSameAsModel(index, model, keys);

    // An entry that was never added, with the TTH of one that was, leaves the index as it is.
    const Entry stranger{live.front()->tth, -1};
    index.erase(&stranger);
    expectSameAsModel(index, model, keys);

    for (const auto* entry : live)
        index.erase(entry);
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.find(keyOf(1)), nullptr);
}

TEST(TTHPointerIndexTest, FindReturnsTheFirstAcceptedEntry) {
    const Entry first{keyOf(4), 1}, second{keyOf(4), 2}, other{keyOf(5), 3};
    TTHPointerIndex<Entry> index;
    EXPECT_EQ(index.find(keyOf(4)), nullptr);
    for (const auto* entry : {&first, &other, &second})
        index.insert(const_cast<Entry*>(entry));
    EXPECT_EQ(index.find(keyOf(4), [](const Entry& entry) { return entry.id == 2; }), &second);
    EXPECT_EQ(index.find(keyOf(4), [](const Entry&) { return false; }), nullptr);
    EXPECT_EQ(index.find(keyOf(6)), nullptr);
}

// A TTH that counts how often the index compares it.
struct CountedTTH : TTHValue {
    explicit CountedTTH(const TTHValue& tth) : TTHValue(tth) {}
    bool operator==(const TTHValue& other) const {
        ++comparisons;
        return TTHValue::operator==(other);
    }
    static inline size_t comparisons = 0;
};

struct CountedEntry {
    CountedTTH tth;
};

// Every empty file has the same TTH. Its copies take one place: laid out one after another, they
// made a run that each insert walked (quadratic in the copies) and that every other TTH placed
// near it was compared along.
TEST(TTHPointerIndexTest, CopiesOfOneTTHMakeNoRunForOthersToWalk) {
    constexpr int copies = 2000;
    std::deque<CountedEntry> storage;
    TTHPointerIndex<CountedEntry> index;
    for (int i = 0; i < copies; ++i) {
        storage.push_back(CountedEntry{CountedTTH(keyOf(7))});
        index.insert(&storage.back());
    }
    // The same place in any table size, another TTH.
    auto neighbour = keyOf(7);
    neighbour.data[sizeof(uint64_t)] ^= 0xff;

    CountedTTH::comparisons = 0;
    EXPECT_EQ(index.find(neighbour), nullptr);
    EXPECT_LE(CountedTTH::comparisons, 2u);

    size_t found = 0;
    index.forEachOf(keyOf(7), [&](const CountedEntry& entry) {
        EXPECT_EQ(&entry, &storage[found]) << "in the order they came";
        ++found;
    });
    EXPECT_EQ(found, static_cast<size_t>(copies));
    for (const auto& entry : storage)
        index.erase(&entry);
    EXPECT_TRUE(index.empty());
}

// A built subtree's index joins the share's: taken whole into an empty one, entry by entry into
// one that holds entries, the order of each TTH kept either way.
TEST(TTHPointerIndexTest, MergeTakesEveryEntryAndEmptiesTheOther) {
    constexpr int keys = 30;
    std::deque<Entry> storage;
    Model model;
    TTHPointerIndex<Entry> shared, built;
    auto add = [&](TTHPointerIndex<Entry>& index, int id) {
        storage.push_back({keyOf(id % keys), id});
        index.insert(&storage.back());
        model.emplace(storage.back().tth, &storage.back());
    };
    for (int id = 0; id < 200; ++id)
        add(built, id);
    shared.merge(built);
    EXPECT_TRUE(built.empty());
    expectSameAsModel(shared, model, keys);

    for (int id = 200; id < 500; ++id)
        add(built, id);
    shared.merge(built);
    EXPECT_TRUE(built.empty());
    EXPECT_EQ(indexEntriesOf(built, keyOf(3)), std::vector<const Entry*>());
    expectSameAsModel(shared, model, keys);

    // Reserved up front, the index still answers the same after inserts pass the reservation.
    TTHPointerIndex<Entry> reserved;
    reserved.reserve(10);
    for (auto& entry : storage)
        reserved.insert(&entry);
    expectSameAsModel(reserved, model, keys);
}

} // namespace
} // namespace vesk
