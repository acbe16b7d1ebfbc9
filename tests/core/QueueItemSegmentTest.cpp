#include <torvane/Bundle.h>
#include <torvane/Download.h>
#include <torvane/QueueItem.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/ScopedInstances.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

class QueueItemSegmentTest : public ::testing::Test {
protected:
    static QueueItemPtr makeItem(int64_t size, Flags::MaskType flags = 0) {
        return std::make_shared<QueueItem>("/d/file.bin", size, Priority::NORMAL, flags, 0, TTHValue(), std::string(),
                                           1);
    }

    static UserPtr makeUser() { return UserPtr(new User(CID::generate())); }

    SettingsManager& settings() { return *SettingsManager::getInstance(); }

    test::TestTimerClock clock;
    test::ScopedInstances<SettingsManager> instances;
};

TEST_F(QueueItemSegmentTest, UnknownSizeOrBlockGivesTheWholeFile) {
    EXPECT_EQ(Segment(0, -1), makeItem(10 * MiB)->getNextSegment(0, 4 * MiB, 0, nullptr, false));
    EXPECT_EQ(Segment(0, -1), makeItem(-1, QueueItem::FLAG_FILE_LIST)->getNextSegment(MiB, 4 * MiB, 0, nullptr, false));
}

TEST_F(QueueItemSegmentTest, NextSegmentSkipsFinishedRangesBlockAligned) {
    struct Case {
        std::vector<Segment> finished;
        Segment expected;
    };
    const Case cases[] = {
        {{}, Segment(0, 4 * MiB)},
        {{Segment(0, 2 * MiB)}, Segment(2 * MiB, 4 * MiB)},
        // The partly finished block is fetched again whole.
        {{Segment(0, 2621440)}, Segment(2 * MiB, MiB)},
        {{Segment(MiB, MiB)}, Segment(0, MiB)},
    };
    for (const auto& c : cases) {
        auto item = makeItem(10 * MiB);
        for (const auto& s : c.finished)
            item->addFinishedSegment(s);
        const Segment next = item->getNextSegment(MiB, 4 * MiB, 0, nullptr, false);
        EXPECT_EQ(c.expected, next) << next.getStart() << "+" << next.getSize();
    }
}

TEST_F(QueueItemSegmentTest, TargetShrinksWithProgress) {
    auto item = makeItem(10 * MiB);
    item->addFinishedSegment(Segment(5 * MiB, 5 * MiB));
    EXPECT_EQ(Segment(0, 3 * MiB), item->getNextSegment(MiB, 4 * MiB, 0, nullptr, false));
}

TEST_F(QueueItemSegmentTest, RunningDownloadsBlockTheirRangeAndTheSegmentCount) {
    auto item = makeItem(10 * MiB);
    test::TestDownload running(HintedUser(makeUser(), ""), "a");
    running->setSegment(Segment(0, 4 * MiB));
    item->addDownload(running.get());
    EXPECT_EQ(Segment(4 * MiB, 4 * MiB), item->getNextSegment(MiB, 4 * MiB, 0, nullptr, false));

    test::TestDownload second(HintedUser(makeUser(), ""), "b");
    second->setSegment(Segment(4 * MiB, 4 * MiB));
    item->addDownload(second.get());
    ASSERT_EQ(2, item->getMaxSegments());
    EXPECT_EQ(Segment(-1, 0), item->getNextSegment(MiB, 4 * MiB, 0, nullptr, false));

    auto paused = makeItem(10 * MiB);
    paused->setPriority(Priority::PAUSED);
    EXPECT_EQ(Segment(-1, 0), paused->getNextSegment(MiB, 4 * MiB, 0, nullptr, false));
}

TEST_F(QueueItemSegmentTest, SingleRangeMode) {
    auto item = makeItem(10 * MiB);
    item->addFinishedSegment(Segment(0, 3 * MiB));
    item->addFinishedSegment(Segment(6 * MiB, MiB));
    settings().setBool(SettingsManager::MultiChunk, false);
    EXPECT_EQ(Segment(3 * MiB, 3 * MiB), item->getNextSegment(MiB, 4 * MiB, 0, nullptr, false));
    settings().setBool(SettingsManager::MultiChunk, true);

    settings().setBool(SettingsManager::OverlapSlowUser, false);
    test::TestDownload running(HintedUser(makeUser(), ""), "a");
    item->addDownload(running.get());
    EXPECT_EQ(Segment(0, 0), item->getNextSegment(10 * MiB, 4 * MiB, MiB, nullptr, true));
}

// Finished ranges need not end on a block of the tree the file has now: the block they end in is
// fetched again whole, never skipped past.
TEST_F(QueueItemSegmentTest, SingleRangeModeFetchesAPartlyFinishedBlockAgain) {
    settings().setBool(SettingsManager::MultiChunk, false);
    const int64_t partBlock = 2 * MiB + 6 * MiB / 10;
    struct Case {
        int64_t size;
        int64_t blockSize;
        std::vector<Segment> done;
        Segment expected;
    };
    const std::vector<Case> cases = {
        {10 * MiB, MiB, {Segment(0, partBlock)}, Segment(2 * MiB, 8 * MiB)},
        // Rounded up, the gap before the second range would never be fetched, and the file never end.
        {10 * MiB, MiB, {Segment(0, partBlock), Segment(3 * MiB, 7 * MiB)}, Segment(2 * MiB, MiB)},
        // One block larger than the file: rounded up, the range would start past the file's end.
        {100 * 1024, 128 * 1024, {Segment(0, 80 * 1024)}, Segment(0, 100 * 1024)},
    };
    for (const auto& c : cases) {
        auto item = makeItem(c.size);
        for (const auto& segment : c.done)
            item->addFinishedSegment(segment);
        EXPECT_EQ(c.expected, item->getNextSegment(c.blockSize, 4 * MiB, 0, nullptr, false))
            << c.size << " " << c.done.size();
    }
    settings().setBool(SettingsManager::MultiChunk, true);
}

// A peer may list a file of nearly the largest size, with a tree of few large blocks: the range
// that ends the file must still end at its size.
TEST_F(QueueItemSegmentTest, TheLastRangeOfAFileOfNearlyTheLargestSizeEndsAtItsEnd) {
    constexpr int64_t size = INT64_MAX;
    constexpr int64_t block = int64_t(1) << 61;
    auto item = makeItem(size);
    std::vector<std::unique_ptr<test::TestDownload>> running;
    for (int64_t i = 0; i < 3; ++i) {
        running.push_back(std::make_unique<test::TestDownload>(HintedUser(makeUser(), ""), std::to_string(i)));
        (*running.back())->setSegment(Segment(i * block, block));
        item->addDownload(running.back()->get());
    }
    EXPECT_EQ(Segment(3 * block, size - 3 * block), item->getNextSegment(block, 4 * MiB, 0, nullptr, false));

    // A partial source holding only the last block of 1024 is found by walking the whole file.
    constexpr int64_t smallBlock = int64_t(1) << 53;
    auto partial = std::make_shared<QueueItem::PartialSource>("me", "hub:1", "1.2.3.4", "5000");
    partial->parts = {1023, 1024};
    EXPECT_EQ(Segment(1023 * smallBlock, size - 1023 * smallBlock),
              makeItem(size)->getNextSegment(smallBlock, 4 * MiB, 0, partial, false));

    settings().setBool(SettingsManager::MultiChunk, false);
    struct Case {
        int64_t blockSize;
        std::vector<Segment> done;
        Segment expected;
    };
    const Case cases[] = {
        // No tree: one block of the file's size, rounded up to from a range finished inside it.
        {size, {Segment(int64_t(1) << 62, 1)}, Segment(0, size)},
        {block, {Segment(0, 10), Segment(size - 5, 1)}, Segment(0, size)},
    };
    for (const auto& c : cases) {
        auto single = makeItem(size);
        for (const auto& segment : c.done)
            single->addFinishedSegment(segment);
        const Segment next = single->getNextSegment(c.blockSize, 4 * MiB, 0, nullptr, false);
        EXPECT_EQ(c.expected, next) << next.getStart() << "+" << next.getSize();
    }
    settings().setBool(SettingsManager::MultiChunk, true);
}

// A connection that fetched many small files at once doubled its chunk size each time; the range
// it is given of a larger file is shrunk to what is free at once, not block by block from there.
TEST_F(QueueItemSegmentTest, AHugeChunkSizeGetsTheFreeRangeAtOnce) {
    constexpr int64_t chunkSize = int64_t(1) << 56;
    auto resumed = makeItem(100 * MiB);
    resumed->addFinishedSegment(Segment(0, MiB));
    EXPECT_EQ(Segment(MiB, 99 * MiB), resumed->getNextSegment(MiB, chunkSize, 0, nullptr, false));

    auto besideAnother = makeItem(100 * MiB + 1);
    test::TestDownload running(HintedUser(makeUser(), ""), "a");
    running->setSegment(Segment(50 * MiB, MiB));
    besideAnother->addDownload(running.get());
    EXPECT_EQ(Segment(0, 50 * MiB), besideAnother->getNextSegment(MiB, chunkSize, 0, nullptr, false));
    // The largest chunk size a connection reaches.
    EXPECT_EQ(Segment(0, 50 * MiB), besideAnother->getNextSegment(MiB, INT64_MAX - 1, 0, nullptr, false));
}

// The largest minimum segment size makes every connection ask for 2 TiB. On a file with a fine
// tree, half of it finished and a download running further on, the range beside them is still
// found at once, not by a step per block for every block of the finished half.
TEST_F(QueueItemSegmentTest, TheLargestMinimumSegmentSizeFindsTheRangeBesideFinePartsAtOnce) {
    settings().setInt(SettingsManager::MinSegmentSize, std::numeric_limits<int>::max());
    const int64_t wanted = Util::convertSize(settings().getInt(SettingsManager::MinSegmentSize), Util::KB);
    constexpr int64_t block = KiB;
    auto item = makeItem(1024 * MiB);
    item->addFinishedSegment(Segment(0, 512 * MiB));
    test::TestDownload running(HintedUser(makeUser(), ""), "a");
    running->setSegment(Segment(768 * MiB + 3 * block, 16 * MiB));
    item->addDownload(running.get());

    EXPECT_EQ(Segment(512 * MiB, 256 * MiB + 3 * block), item->getNextSegment(block, wanted, 0, nullptr, false));

    // Shrunk in one step, the range is the one a step per block gives: a partly finished block, or a
    // download starting inside the next block, leaves one block to test on its own.
    struct Case {
        std::vector<Segment> done;
        Segment runningAt;
        Segment expected;
    };
    const std::vector<Case> cases = {
        {{Segment(0, 2 * MiB + 1)}, Segment(9 * MiB, MiB), Segment(2 * MiB, MiB)},
        {{Segment(0, 2 * MiB)}, Segment(3 * MiB + 1, MiB), Segment(2 * MiB, MiB)},
        {{Segment(0, 2 * MiB)}, Segment(2 * MiB + MiB / 2, MiB), Segment(4 * MiB, 6 * MiB)},
        {{}, Segment(5 * MiB, MiB), Segment(0, 5 * MiB)},
        {{}, Segment(5 * MiB + 1, MiB), Segment(0, 5 * MiB)},
    };
    for (const auto& c : cases) {
        auto small = makeItem(10 * MiB);
        for (const auto& segment : c.done)
            small->addFinishedSegment(segment);
        test::TestDownload other(HintedUser(makeUser(), ""), "b");
        other->setSegment(c.runningAt);
        small->addDownload(other.get());
        EXPECT_EQ(c.expected, small->getNextSegment(MiB, 8 * MiB, 0, nullptr, false)) << c.runningAt.getStart();
    }
}

TEST_F(QueueItemSegmentTest, PartialSourceGivesOnlyPartsItHolds) {
    auto item = makeItem(10 * MiB);
    auto partial = std::make_shared<QueueItem::PartialSource>("me", "hub:1", "1.2.3.4", "5000");
    partial->parts = {6, 7};
    EXPECT_EQ(Segment(6 * MiB, MiB), item->getNextSegment(MiB, 4 * MiB, 0, partial, false));

    item->addFinishedSegment(Segment(6 * MiB, MiB));
    EXPECT_EQ(Segment(0, 0), item->getNextSegment(MiB, 4 * MiB, 0, partial, false));
}

// A peer's part list is taken as it comes: a pair that ends before it begins names no byte.
TEST_F(QueueItemSegmentTest, AReversedPartOfAPartialSourceGivesNoRange) {
    auto item = makeItem(10 * MiB);
    auto partial = std::make_shared<QueueItem::PartialSource>("me", "hub:1", "1.2.3.4", "5000");
    partial->parts = {5, 2};
    EXPECT_EQ(Segment(0, 0), item->getNextSegment(MiB, 4 * MiB, 0, partial, false));

    partial->parts = {0, 1, 5, 2, 7, 7};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Segment(0, MiB), item->getNextSegment(MiB, 4 * MiB, 0, partial, false));
}

TEST_F(QueueItemSegmentTest, SlowDownloadIsOverlapped) {
    auto bundle = std::make_shared<Bundle>("/d/", 0, Priority::NORMAL, 0, 9, false, false);
    auto item = makeItem(20 * MiB);
    item->setBundle(bundle);

    test::TestDownload slow(HintedUser(makeUser(), ""), "slow");
    slow->setSegment(Segment(0, 8 * MiB));
    slow->setStart(TimerManager::getTick() + 1);
    test::setProgress(*slow, clock, 3355443, (8 * MiB - 3355443) / 30); // 3.2 MiB
    item->addDownload(slow.get());

    EXPECT_EQ(Segment(0, 0), item->findOverlapSegment(MiB, MiB, nullptr, true)) << "too young";
    clock.advance(10s);
    ASSERT_EQ(30, slow->getSecondsLeft());
    const Segment overlap = item->findOverlapSegment(MiB, MiB, nullptr, true);
    EXPECT_EQ(Segment(3 * MiB, 5 * MiB), overlap);
    EXPECT_TRUE(overlap.getOverlapped());
    EXPECT_EQ(Segment(0, 0), item->findOverlapSegment(MiB, MiB, nullptr, false));
    EXPECT_EQ(Segment(0, 0), item->findOverlapSegment(MiB, 0, nullptr, true));

    test::setProgress(*slow, clock, 3355443, (8 * MiB - 3355443) / 9);
    ASSERT_EQ(9, slow->getSecondsLeft());
    EXPECT_EQ(Segment(0, 0), item->findOverlapSegment(MiB, MiB, nullptr, true));

    auto withoutBundle = makeItem(20 * MiB);
    test::setProgress(*slow, clock, 3355443, (8 * MiB - 3355443) / 30);
    withoutBundle->addDownload(slow.get());
    EXPECT_EQ(Segment(0, 0), withoutBundle->findOverlapSegment(MiB, MiB, nullptr, true));
}

// A file announced as nearly the largest size gets one segment for all of it; a source slower
// than its download must not take it over.
TEST_F(QueueItemSegmentTest, OverlapOfAHugeSegmentNeedsAFasterSource) {
    settings().setBool(SettingsManager::OverlapSlowUser, true);
    auto bundle = std::make_shared<Bundle>("/d/", 0, Priority::NORMAL, 0, 9, false, false);
    auto item = makeItem(INT64_MAX);
    item->setBundle(bundle);

    test::TestDownload slow(HintedUser(makeUser(), ""), "slow");
    slow->setSegment(Segment(0, INT64_MAX - 5 * MiB));
    slow->setStart(TimerManager::getTick() + 1);
    item->addDownload(slow.get());
    clock.advance(10s);
    test::setProgress(*slow, clock, 3 * MiB, MiB);
    ASSERT_GT(slow->getSecondsLeft(), 20);
    EXPECT_EQ(Segment(0, 0), item->findOverlapSegment(MiB, 1, nullptr, true));

    // Twice the new source's time must stay below the seconds left: 10 s of 5 MiB at half a MiB a second.
    slow->setSegment(Segment(0, 8 * MiB));
    test::setProgress(*slow, clock, 3355443, (8 * MiB - 3355443) / 20);
    ASSERT_EQ(20, slow->getSecondsLeft());
    EXPECT_EQ(Segment(0, 0), item->findOverlapSegment(MiB, MiB / 2, nullptr, true));
    test::setProgress(*slow, clock, 3355443, (8 * MiB - 3355443) / 21);
    ASSERT_EQ(21, slow->getSecondsLeft());
    EXPECT_EQ(Segment(3 * MiB, 5 * MiB), item->findOverlapSegment(MiB, MiB / 2, nullptr, true));
}

TEST_F(QueueItemSegmentTest, FinishedSegmentsMerge) {
    auto item = makeItem(200);
    item->addFinishedSegment(Segment(0, 100));
    item->addFinishedSegment(Segment(100, 100));
    EXPECT_EQ(SegmentSet({Segment(0, 200)}), item->getDone());
    EXPECT_TRUE(item->segmentsDone());

    auto gaps = makeItem(200);
    gaps->addFinishedSegment(Segment(0, 100));
    gaps->addFinishedSegment(Segment(150, 50));
    EXPECT_EQ(2u, gaps->getDone().size());
    gaps->addFinishedSegment(Segment(100, 50));
    EXPECT_EQ(SegmentSet({Segment(0, 200)}), gaps->getDone());

    auto inside = makeItem(200);
    inside->addFinishedSegment(Segment(0, 150));
    inside->addFinishedSegment(Segment(20, 30));
    EXPECT_EQ(SegmentSet({Segment(0, 150)}), inside->getDone());
    EXPECT_FALSE(inside->segmentsDone());
}

TEST_F(QueueItemSegmentTest, BundleCountsTheGrowthOfTheFinishedUnion) {
    auto bundle = std::make_shared<Bundle>("/d/", 0, Priority::NORMAL, 0, 9, false, false);
    auto item = makeItem(200);
    item->setBundle(bundle);
    item->addFinishedSegment(Segment(0, 100));
    item->addFinishedSegment(Segment(150, 50));
    item->addFinishedSegment(Segment(90, 70));
    EXPECT_EQ(200, bundle->getFinishedSegments());
    item->addFinishedSegment(Segment(0, 200));
    EXPECT_EQ(200, bundle->getFinishedSegments());

    item->resetDownloaded();
    EXPECT_EQ(0, bundle->getFinishedSegments());
    EXPECT_TRUE(item->getDone().empty());
}

TEST_F(QueueItemSegmentTest, PartsAndChunks) {
    auto item = makeItem(10 * KiB);
    item->addFinishedSegment(Segment(0, 1024));
    PartsInfo parts;
    item->getPartialInfo(parts, 1024);
    EXPECT_EQ(PartsInfo({0, 1}), parts);

    auto longer = makeItem(10 * KiB);
    longer->addFinishedSegment(Segment(0, 1025));
    parts.clear();
    longer->getPartialInfo(parts, 1024);
    EXPECT_EQ(PartsInfo({0, 2}), parts);

    EXPECT_FALSE(item->isNeededPart({0, 1}, 1024));
    EXPECT_TRUE(item->isNeededPart({0, 2}, 1024));
    EXPECT_TRUE(item->isNeededPart({3, 4}, 1024));
    EXPECT_FALSE(item->isNeededPart({}, 1024));

    auto chunks = makeItem(1000);
    chunks->addFinishedSegment(Segment(0, 120));
    int64_t length = 100;
    EXPECT_TRUE(chunks->isChunkDownloaded(50, length));
    EXPECT_EQ(70, length);
    length = 100;
    EXPECT_FALSE(chunks->isChunkDownloaded(120, length));
    length = 0;
    EXPECT_FALSE(chunks->isChunkDownloaded(0, length));
}

// A peer's tree may have fine leaves, and a large file then more blocks than a part number holds:
// what is announced must still be finished here, and each range must begin before it ends.
TEST_F(QueueItemSegmentTest, PartialInfoNamesOnlyFinishedBlocksItsNumbersReach) {
    constexpr int64_t block = 1024;
    constexpr int64_t lastNumber = 65535;
    struct Case {
        std::vector<Segment> done;
        PartsInfo expected;
    };
    const std::vector<Case> cases = {
        // Past the numbers: wrapped, it would name [6 MiB, 16 MiB), which is not here.
        {{Segment(0, MiB), Segment(70 * MiB, 10 * MiB)}, {0, 1024}},
        // Across the last number: cut there rather than wrapped to a range that ends before it begins.
        {{Segment(60 * MiB, 10 * MiB)}, {61440, lastNumber}},
        // Ending exactly one past the last number that fits.
        {{Segment(0, lastNumber * block)}, {0, lastNumber}},
        {{Segment(lastNumber * block, MiB)}, {}},
    };
    for (const auto& c : cases) {
        auto item = makeItem(100 * MiB);
        for (const auto& segment : c.done)
            item->addFinishedSegment(segment);
        PartsInfo parts;
        item->getPartialInfo(parts, block);
        EXPECT_EQ(c.expected, parts) << c.done.front().getStart();
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            int64_t length = (parts[i + 1] - parts[i]) * block;
            EXPECT_LT(parts[i], parts[i + 1]);
            EXPECT_TRUE(item->isChunkDownloaded(parts[i] * block, length));
            EXPECT_EQ((parts[i + 1] - parts[i]) * block, length);
        }
    }
}

TEST_F(QueueItemSegmentTest, HasSegmentRefusals) {
    const OrderedStringSet hubs{"adc://a:1", "adc://b:2"};
    auto user = makeUser();
    std::string error;

    auto blocked = makeItem(10 * MiB);
    blocked->addSource(HintedUser(user, "adc://a:1"));
    blocked->blockSourceHub(HintedUser(user, "adc://a:1"));
    EXPECT_TRUE(blocked->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_ANY, false));
    blocked->blockSourceHub(HintedUser(user, "adc://b:2"));
    EXPECT_FALSE(blocked->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_ANY, false));
    EXPECT_EQ("No access to this file via any online hub", error);

    auto list = makeItem(-1, QueueItem::FLAG_FILE_LIST);
    list->addSource(HintedUser(user, "adc://gone:3"));
    error.clear();
    EXPECT_FALSE(list->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_ANY, false));
    EXPECT_EQ("User offline", error);
    auto nmdcUser = makeUser();
    nmdcUser->setFlag(User::NMDC);
    list->addSource(HintedUser(nmdcUser, "gone:411"));
    EXPECT_TRUE(list->hasSegment(nmdcUser, hubs, error, 4 * MiB, 0, SLOT_ANY, false));

    auto small = makeItem(10 * MiB);
    small->addSource(HintedUser(user, "adc://a:1"));
    EXPECT_FALSE(small->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_SMALL, false));
    EXPECT_TRUE(small->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_MCN_NORMAL, false));

    test::TestDownload first(HintedUser(makeUser(), ""), "a");
    first->setSegment(Segment(0, 5 * MiB));
    test::TestDownload second(HintedUser(makeUser(), ""), "b");
    second->setSegment(Segment(5 * MiB, 5 * MiB));
    small->addDownload(first.get());
    small->addDownload(second.get());
    error.clear();
    EXPECT_FALSE(small->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_ANY, false));
    EXPECT_EQ("No free block", error);
    settings().setInt(SettingsManager::MinSegmentSize, 20 * 1024);
    error.clear();
    EXPECT_FALSE(small->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_ANY, false));
    EXPECT_EQ("No files to download", error);

    auto done = makeItem(100);
    done->addSource(HintedUser(user, "adc://a:1"));
    done->addFinishedSegment(Segment(0, 100));
    error.clear();
    EXPECT_FALSE(done->hasSegment(user, hubs, error, 4 * MiB, 0, SLOT_ANY, false));
    EXPECT_EQ("", error);
}

} // namespace
} // namespace vesk
