/*
 * Checks that the store of queued files finds its items by target, TTH root and token, and keeps
 * doing so while items come and go. Small cases pin down single rules; larger ones run seeded
 * random adds and removals and compare the store with plain standard containers. The model
 * comparison is shared by two ways of adding, directly and with keys prepared beforehand. Further
 * tests cover what goes into the bloom filter, which partial sources are due for a query, and how
 * a file listing is matched against the queue. The fixture's add expects a new target, so tests of
 * refused adds call the store directly.
 */
#include <torvane/Bundle.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/QueuedFileStore.h>
#include <torvane/SettingsManager.h>
#include <torvane/TTHBloomFilter.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

// The seed is put in the first byte and in byte 23, the last of a 24-byte root, so different seeds
// give roots that differ at both ends and equal seeds give equal roots.
TTHValue tthOf(uint8_t seed) {
    uint8_t bytes[TTHValue::BYTES] = {};
    bytes[0] = seed;
    bytes[23] = seed;
    return TTHValue(bytes);
}

class QueuedFileStoreTest : public ::testing::Test {
protected:
    // A target already stored is recorded as a failure, yet the item found is still returned. The
    // default size of 100 is what the listing test relies on for its matches.
    QueueItemPtr add(const std::string& target, uint8_t tth, int64_t size = 100) {
        auto [item, added] = store.add(target, size, 0, Priority::NORMAL, std::string(), 0, tthOf(tth));
        EXPECT_TRUE(added) << target;
        return item;
    }

    test::TestTimerClock clock;
    // Declared before the store, so these managers exist when it is built and are destroyed after
    // it.
    test::ScopedInstances<SettingsManager, ConnectionManager> instances;
    QueuedFileStore store;
};

TEST_F(QueuedFileStoreTest, TargetsMatchWithoutCase) {
    auto stored = add("/d/a.bin", 1);
    EXPECT_EQ(QueueItem::STATUS_QUEUED, stored->getStatus());
    // Same target in another case, but with a different size and root. The add is refused and
    // returns the stored item, and the refused root must not reach the index.
    auto [again, added] = store.add("/D/A.bin", 5, 0, Priority::NORMAL, std::string(), 0, tthOf(2));
    EXPECT_FALSE(added);
    EXPECT_EQ(stored, again);
    EXPECT_EQ(1u, store.size());
    EXPECT_EQ(stored, store.findFile("/d/A.BIN"));
    EXPECT_EQ(nullptr, store.findFileByTTH(tthOf(2)));
    EXPECT_EQ(stored, store.findFileByToken(stored->getToken()));
}

TEST_F(QueuedFileStoreTest, SharedTTHsAndDupeTypes) {
    auto first = add("/d/one", 7);
    auto second = add("/d/two", 7);
    QueueItemList found;
    store.findFiles(tthOf(7), found);
    EXPECT_EQ(2u, found.size());

    // Only this item's entry may go; the other file with the same root must still be found.
    store.remove(first);
    EXPECT_EQ(second, store.findFileByTTH(tthOf(7)));
    EXPECT_EQ(nullptr, store.findFile("/d/one"));
    EXPECT_EQ(nullptr, store.findFileByToken(first->getToken()));

    // The answer follows the item's status: 4 while the file is queued, 6 once it is downloaded,
    // and 0 for a root that isn't in the store.
    EXPECT_EQ(4, store.getFileDupeType(tthOf(7)));
    second->setStatus(QueueItem::STATUS_DOWNLOADED);
    EXPECT_EQ(6, store.getFileDupeType(tthOf(7)));
    EXPECT_EQ(0, store.getFileDupeType(tthOf(9)));
}

// Roots are indexed by their first bytes; roots that share them must still be told apart.
TEST_F(QueuedFileStoreTest, RootsSharingTheirFirstBytesStayApart) {
    const auto rootEndingIn = [](uint8_t last) {
        uint8_t bytes[TTHValue::BYTES] = {9, 9, 9, 9, 9, 9, 9, 9};
        // The first eight bytes are all 9 and the rest zero, so the last byte alone tells these
        // roots apart.
        bytes[TTHValue::BYTES - 1] = last;
        return TTHValue(bytes);
    };
    const auto find = [this](const TTHValue& tth) {
        QueueItemList found;
        store.findFiles(tth, found);
        // Compared as a set, since the order of files sharing a root doesn't matter here.
        return std::set<QueueItemPtr>(found.begin(), found.end());
    };
    const auto one = store.add("/d/one", 10, 0, Priority::NORMAL, std::string(), 0, rootEndingIn(1)).first;
    const auto two = store.add("/d/two", 10, 0, Priority::NORMAL, std::string(), 0, rootEndingIn(2)).first;
    const auto oneAgain = store.add("/d/one again", 10, 0, Priority::NORMAL, std::string(), 0, rootEndingIn(1)).first;

    EXPECT_EQ((std::set<QueueItemPtr>{one, oneAgain}), find(rootEndingIn(1)));
    EXPECT_EQ(std::set<QueueItemPtr>{two}, find(rootEndingIn(2)));
    EXPECT_EQ(two, store.findFileByTTH(rootEndingIn(2)));
    EXPECT_EQ(nullptr, store.findFileByTTH(rootEndingIn(3)));
    EXPECT_EQ(0, store.getFileDupeType(rootEndingIn(3)));
    // Only the answer for this root may change, although the other root has the same first bytes.
    two->setStatus(QueueItem::STATUS_DOWNLOADED);
    EXPECT_EQ(6, store.getFileDupeType(rootEndingIn(2)));
    EXPECT_EQ(4, store.getFileDupeType(rootEndingIn(1)));

    // The second file with this very root and the one that merely shares its first bytes must both
    // survive the removal.
    store.remove(one);
    EXPECT_EQ(std::set<QueueItemPtr>{oneAgain}, find(rootEndingIn(1)));
    EXPECT_EQ(two, store.findFileByTTH(rootEndingIn(2)));
}

TEST_F(QueuedFileStoreTest, RemovingAnItemLeavesAnotherItemsTokenEntry) {
    auto kept = add("/d/kept", 1);
    // An item made elsewhere with a token already in use.
    auto clash = std::make_shared<QueueItem>("/d/clash", 10, Priority::NORMAL, 0, 0, tthOf(2), std::string(),
                                             kept->getToken());
    // The add succeeds although the token is taken. Removal must therefore check that a token
    // entry belongs to the item being removed, or kept would no longer be found by its token.
    EXPECT_TRUE(store.addItem(clash).second);
    store.remove(clash);
    EXPECT_EQ(kept, store.findFileByToken(kept->getToken()));
}

TEST_F(QueuedFileStoreTest, NewItemsNeverShareAToken) {
    std::set<uint32_t> tokens;
    for (int i = 0; i < 2000; ++i)
        tokens.insert(add("/d/" + std::to_string(i), 1)->getToken());
    // The set drops duplicates, so a token given out twice would make it smaller than 2000.
    EXPECT_EQ(2000u, tokens.size());
}

// Tokens found as a plain map of them finds them, through growth and removals that close the
// gaps in the index's probe runs.
TEST_F(QueuedFileStoreTest, TokensAreFoundThroughGrowthAndRemovals) {
    // Fixed seeds, here and for the removal picks below, let a failure be repeated.
    Util::seedRand(11);
    std::mt19937 draw(3);
    std::map<uint32_t, QueueItemPtr> expected;
    std::vector<QueueItemPtr> live;
    // Never goes back, so a removed target isn't used again and each add brings a new item.
    int named = 0;
    // An ASSERT inside a lambda leaves only the lambda: a failure ends this check, and the test
    // itself goes on.
    const auto expectAllFound = [&](const char* step) {
        for (const auto& [token, item] : expected)
            ASSERT_EQ(item, store.findFileByToken(token)) << step << ", token " << token;
    };
    const auto addSome = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto item = add("/d/" + std::to_string(++named), 1);
            expected[item->getToken()] = item;
            live.push_back(item);
        }
    };
    const auto removeSome = [&](size_t count) {
        for (size_t i = 0; i < count && !live.empty(); ++i) {
            const size_t index = draw() % live.size();
            // Copied so that the item outlives its erasure from the vector and the store, and its
            // token can still be read.
            const auto item = live[index];
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
            store.remove(item);
            expected.erase(item->getToken());
            ASSERT_EQ(nullptr, store.findFileByToken(item->getToken()));
        }
    };
    addSome(3000);
    expectAllFound("grown");
    removeSome(2000);
    expectAllFound("after removals");
    addSome(4000);
    removeSome(3500);
    // 3000 - 2000 + 4000 - 3500 leaves 1500 items to find.
    expectAllFound("after more of both");
    // Clearing must empty the token index too; the model keeps the 1500 tokens to ask for.
    store.clear();
    for (const auto& [token, item] : expected)
        EXPECT_EQ(nullptr, store.findFileByToken(token));
}

using AddRoad = std::function<std::pair<QueueItemPtr, bool>(QueuedFileStore&, const std::string&, const TTHValue&)>;

// Many files per root and roots that share their first bytes crowd the same places of the
// indexes; removals then move entries back over each other's gaps.
void expectLookupsAsAModel(QueuedFileStore& store, const AddRoad& addFile) {
    Util::seedRand(5);
    std::mt19937 draw(7);
    const auto rootOf = [](uint32_t number) {
        uint8_t bytes[TTHValue::BYTES] = {1, 2, 3, 4};
        bytes[4] = static_cast<uint8_t>(number % 3); // shared first 8 bytes among a third of roots
        // Roots 1 and 4 both have 1 in byte 4 and differ only here. Numbers up to 255 give
        // distinct roots, and the test uses 0 to 39.
        bytes[TTHValue::BYTES - 1] = static_cast<uint8_t>(number);
        return TTHValue(bytes);
    };
    // Keyed in lower case because the store matches targets without case.
    std::map<std::string, QueueItemPtr> byLowerTarget;
    std::map<uint32_t, QueueItemPtr> byToken;
    const auto lower = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Compares the whole store with the model: its size, the walk over its files, each item by
    // target and token, and finally the files of each root.
    const auto expectModel = [&](int step) {
        ASSERT_EQ(byLowerTarget.size(), store.size()) << step;
        std::set<QueueItemPtr> walked;
        store.forEachFile([&walked](const QueueItemPtr& item) { walked.insert(item); });
        ASSERT_EQ(byLowerTarget.size(), walked.size()) << step;
        std::map<TTHValue, std::set<QueueItemPtr>> byRoot;
        for (const auto& [target, item] : byLowerTarget) {
            ASSERT_EQ(1u, walked.count(item)) << step;
            ASSERT_EQ(item, store.findFile(target)) << step << " " << target;
            ASSERT_EQ(item, store.findFileByToken(item->getToken())) << step;
            byRoot[item->getTTH()].insert(item);
        }
        for (uint32_t number = 0; number < 40; ++number) {
            QueueItemList found;
            store.findFiles(rootOf(number), found);
            // Indexing the map makes an empty set for a root without files, which is then the
            // expected answer.
            const auto expected = byRoot[rootOf(number)];
            ASSERT_EQ(expected, std::set<QueueItemPtr>(found.begin(), found.end())) << step << " root " << number;
            // The set above hides repeats, so the plain count has to agree as well.
            ASSERT_EQ(expected.size(), found.size()) << step;
            // Any file with the root is a right answer, so only its membership is checked.
            const auto first = store.findFileByTTH(rootOf(number));
            if (expected.empty())
                ASSERT_EQ(nullptr, first) << step;
            else
                ASSERT_EQ(1u, expected.count(first)) << step;
        }
    };

    for (int step = 0; step < 6000; ++step) {
        // The number decides both target and root: 1000 gives "/d/Dir1/File1000" and root 0. With
        // 1500 targets over 40 roots, up to 38 files share one root.
        const uint32_t number = draw() % 1500;
        std::string target = "/d/Dir" + std::to_string(number % 37) + "/File" + std::to_string(number);
        if (draw() % 2)
            target = lower(target);
        const auto stored = byLowerTarget.find(lower(target));
        // A stored target is removed two times out of three. Otherwise it is added again, which
        // must be refused and return the stored item.
        if (stored != byLowerTarget.end() && draw() % 3 != 0) {
            store.remove(stored->second);
            byToken.erase(stored->second->getToken());
            // Erased last, because the iterator still supplies the item and its token to the two
            // lines above.
            byLowerTarget.erase(stored);
        } else {
            const auto [item, added] = addFile(store, target, rootOf(number % 40));
            ASSERT_EQ(stored == byLowerTarget.end(), added) << target;
            if (added) {
                // A new token must not belong to an item still stored; that of a removed item may
                // come back.
                ASSERT_EQ(0u, byToken.count(item->getToken()));
                byLowerTarget[lower(target)] = item;
                byToken[item->getToken()] = item;
            } else {
                ASSERT_EQ(stored->second, item);
            }
        }
        // The full comparison is slow, so it runs at 12 of the 6000 steps and once more at the
        // end, marked as step -1.
        if (step % 500 == 0)
            expectModel(step);
    }
    expectModel(-1);
    // Emptying the store item by item closes the last gaps in the indexes; after that, none of the
    // remaining tokens may be found.
    for (const auto& entry : byLowerTarget)
        store.remove(entry.second);
    EXPECT_EQ(0u, store.size());
    for (const auto& [token, item] : byToken)
        EXPECT_EQ(nullptr, store.findFileByToken(token));
}

TEST_F(QueuedFileStoreTest, LookupsAnswerAsAModelThroughRandomAddsAndRemovals) {
    expectLookupsAsAModel(store, [](QueuedFileStore& files, const std::string& target, const TTHValue& root) {
        return files.add(target, 100, 0, Priority::NORMAL, std::string(), 0, root);
    });
}

// The loader's road: keys made first, the add after other work.
TEST_F(QueuedFileStoreTest, PreparedAddsAnswerAsAModelThroughRandomAddsAndRemovals) {
    expectLookupsAsAModel(store, [](QueuedFileStore& files, const std::string& target, const TTHValue& root) {
        const auto keys = files.prepare(target, root);
        return files.add(keys, target, 100, 0, Priority::NORMAL, std::string(), 0, root);
    });
}

TEST_F(QueuedFileStoreTest, PreparedTokenInUseIsDrawnAgain) {
    const auto first = add("/d/first", 1);
    auto keys = store.prepare("/d/second", tthOf(2));
    // Acts as if another file had taken the prepared token between prepare and add. The add must
    // then draw a new one and leave the first item's entry alone.
    keys.token = first->getToken();
    const auto [second, added] = store.add(keys, "/d/second", 100, 0, Priority::NORMAL, std::string(), 0, tthOf(2));
    ASSERT_TRUE(added);
    EXPECT_NE(first->getToken(), second->getToken());
    EXPECT_EQ(first, store.findFileByToken(first->getToken()));
    EXPECT_EQ(second, store.findFileByToken(second->getToken()));
    EXPECT_EQ(second, store.findFile("/D/SECOND"));
}

TEST_F(QueuedFileStoreTest, BloomLeavesOutFileLists) {
    auto bundle = std::make_shared<Bundle>("/d/", 0, Priority::NORMAL, 0, 0, false, false);
    add("/d/file", 1)->setBundle(bundle);
    store.add("/l/list", -1, QueueItem::FLAG_FILE_LIST, Priority::HIGHEST, std::string(), 0, tthOf(2));
    TTHBloomFilter bloom;
    bloom.reset(4, 8192, 24);
    store.getBloom(bloom);
    EXPECT_TRUE(bloom.match(tthOf(1)));
    // A bloom filter never misses a root that was added but may match one that wasn't, so this
    // check relies on the two roots not colliding at this size.
    EXPECT_FALSE(bloom.match(tthOf(2)));
}

TEST_F(QueuedFileStoreTest, PartialSourcesDueForAQuery) {
    // The smallest size that qualifies, 20 MiB: the file one byte shorter is left out, while big
    // is exactly at the limit.
    constexpr int64_t limit = 20971520;
    auto addPartial = [&](const QueueItemPtr& item, uint64_t next, int pending, const std::string& udp) {
        // A fresh CID for each call makes every source a different user, so none is taken for a
        // repeat.
        HintedUser user(UserPtr(new User(CID::generate())), "adc://hub:1");
        item->addSource(user);
        auto& source = item->getSources().back();
        source.setFlag(QueueItem::Source::FLAG_PARTIAL);
        auto partial = std::make_shared<QueueItem::PartialSource>("me", "hub", "1.2.3.4", udp);
        partial->nextQueryTime = next;
        partial->pendingQueryCount = pending;
        source.setPartialSource(partial);
    };

    auto small = add("/d/small", 1, limit - 1);
    addPartial(small, 0, 0, "4000");
    auto big = add("/d/big", 2, limit);
    // Due by time, but ten queries are already pending, so the source is passed over.
    addPartial(big, 0, 10, "4000");
    addPartial(big, 0, 0, "");
    // The port of a source that answered without asking for an answer.
    addPartial(big, 0, 0, "0");
    // A finished file takes no more parts: its sources' answers are dropped, and their queries
    // would take the turns of files still downloading.
    auto finished = add("/d/finished", 3, limit);
    finished->setStatus(QueueItem::STATUS_DOWNLOADED);
    addPartial(finished, 0, 0, "4000");
    QueuedFileStore::SourceItemList due;
    store.findPFSSources(due);
    EXPECT_TRUE(due.empty());

    // Moves the clock past the query times 1 to 15 given next.
    clock.advance(std::chrono::seconds(1));
    // Added latest first, so the result shows sorting by time and not the order of adding: of 15
    // due sources the ten earliest come back, 1 to 10.
    for (uint64_t next = 15; next > 0; --next)
        addPartial(big, next, 0, "4000");
    // Lies 1000 ticks ahead and isn't due yet.
    addPartial(big, TimerManager::getTick() + 1000, 0, "4000");
    store.findPFSSources(due);
    ASSERT_EQ(10u, due.size());
    EXPECT_EQ(1u, due.front().first->getPartialSource()->nextQueryTime);
    EXPECT_EQ(10u, due.back().first->getPartialSource()->nextQueryTime);
}

} // namespace
} // namespace vesk

namespace vesk {
namespace {

TEST_F(QueuedFileStoreTest, ListingsMatchFilesStillToDownloadByTTHAndSize) {
    auto inSub = add("/d/sub.bin", 1);
    auto atRoot = add("/d/root.bin", 2);
    // Queued with 100 bytes but listed below with 99, so the equal root alone must not match.
    auto otherSize = add("/d/size.bin", 3);
    auto downloaded = add("/d/done.bin", 4);
    downloaded->setStatus(QueueItem::STATUS_DOWNLOADED);
    auto onlyVirtual = add("/d/virtual.bin", 5);

    using Directory = DirectoryListing::Directory;
    DirectoryListing listing(HintedUser{}, false, "", false, false);
    auto* root = listing.getRoot().get();
    root->addFile("root.bin", 100, tthOf(2));
    auto sub = Directory::create(root, "Sub", Directory::TYPE_COMPLETE, 0);
    sub->addFile("sub.bin", 100, tthOf(1));
    sub->addFile("size.bin", 99, tthOf(3));
    sub->addFile("done.bin", 100, tthOf(4));
    // The same file again in a nested directory.
    Directory::create(sub.get(), "Deeper", Directory::TYPE_COMPLETE, 0)->addFile("copy.bin", 100, tthOf(1));
    // Virtual directories are entered by their creators.
    auto virtualDirectory = Directory::create(root, "Virtual", Directory::TYPE_COMPLETE, 0);
    virtualDirectory->setType(Directory::TYPE_VIRTUAL);
    virtualDirectory->addFile("virtual.bin", 100, tthOf(5));

    QueueItemList matched;
    store.matchListing(listing, matched);
    // Directories below before the files beside them.
    EXPECT_EQ((QueueItemList{inSub, atRoot}), matched);

    // Deep lists are walked without recursion.
    DirectoryListing deep(HintedUser{}, false, "", false, false);
    // The plain pointer stays usable because each parent holds the directories created in it.
    auto* directory = deep.getRoot().get();
    for (int i = 0; i < 100000; ++i)
        directory = Directory::create(directory, "d", Directory::TYPE_COMPLETE, 0).get();
    directory->addFile("sub.bin", 100, tthOf(1));
    // Emptied so that the comparison covers only the deep listing.
    matched.clear();
    store.matchListing(deep, matched);
    EXPECT_EQ(QueueItemList{inSub}, matched);
}

} // namespace
} // namespace vesk
