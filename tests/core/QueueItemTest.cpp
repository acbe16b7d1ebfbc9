/*
 * Checks what a QueueItem works out from its flags, size, settings and progress: priorities,
 * segment limits, names and temporary paths, sort orders and status texts, as well as the bad
 * source records it keeps. The fixture holds the SettingsManager the items read, and its helpers
 * build items and users. Tests change a setting first and build the item afterwards where the
 * constructor picks the priority. Sort orders are compared with a plainly written rule or a stable
 * sort, and progress comes from finished segments and from test downloads attached to the item.
 */
#include <torvane/Bundle.h>
#include <torvane/CoreUtil.h>
#include <torvane/Download.h>
#include <torvane/File.h>
#include <torvane/QueueItem.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>

#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

constexpr int64_t MiB = 1024 * 1024;

// gtest builds a new fixture for each test, so instances is constructed and destroyed around each
// one. The tests rely on this and leave changed settings as they are.
class QueueItemTest : public ::testing::Test {
protected:
    // The size may be -1 for unknown, as the file list tests use it. With Priority::DEFAULT the
    // size and the settings decide the priority.
    static QueueItemPtr makeItem(const std::string& target, int64_t size, Priority priority = Priority::NORMAL,
                                 Flags::MaskType flags = 0) {
        // Items built here share a default TTHValue, so a test that needs items with different
        // hashes has to call the constructor itself.
        return std::make_shared<QueueItem>(target, size, priority, flags, 0, TTHValue(), std::string(), 1);
    }

    static UserPtr makeUser() { return UserPtr(new User(CID::generate())); }

    SettingsManager& settings() { return *SettingsManager::getInstance(); }

    test::ScopedInstances<SettingsManager> instances;
};

TEST_F(QueueItemTest, FileListsAndViewedFilesGetHighestPriorityAndOneSegment) {
    for (auto flags : {QueueItem::FLAG_FILE_LIST, QueueItem::FLAG_CLIENT_VIEW}) {
        // By size alone 500 MiB would allow 8 segments, so the 1 below can only come from the
        // flag. The LOW passed in is overridden in the same way.
        auto item = makeItem("/q/files", 500 * MiB, Priority::LOW, flags);
        EXPECT_EQ(Priority::HIGHEST, item->getPriority());
        EXPECT_EQ(1, item->getMaxSegments());
    }
    auto list = makeItem("/q/files", -1, Priority::LOW, QueueItem::FLAG_FILE_LIST);
    // A file list has no temporary path, while a plain file gets one next to its target.
    EXPECT_EQ("", list->resolveTempTarget());
}

TEST_F(QueueItemTest, DefaultPriorityFollowsTheSizeLimits) {
    // The limits are in KiB and inclusive: 1024 means 1 MiB, so a file of exactly 1 MiB is HIGHEST
    // and one byte more falls to HIGH, which reaches up to 2 MiB.
    settings().setInt(SettingsManager::HighestPrioSize, 1024);
    settings().setInt(SettingsManager::HighPrioSize, 2048);
    EXPECT_EQ(Priority::HIGHEST, makeItem("/d/a", MiB, Priority::DEFAULT)->getPriority());
    EXPECT_EQ(Priority::HIGH, makeItem("/d/a", MiB + 1, Priority::DEFAULT)->getPriority());
    // An unknown size counts as within the smallest limit.
    EXPECT_EQ(Priority::HIGHEST, makeItem("/d/a", -1, Priority::DEFAULT)->getPriority());
    EXPECT_EQ(Priority::NORMAL, makeItem("/d/a", 3 * MiB, Priority::DEFAULT)->getPriority());

    settings().setBool(SettingsManager::UseAutoPriorityByDefault, true);
    // 3 MiB is over both limits, so the automatic default applies: the item starts at LOW, where
    // an automatic item without progress belongs, and is marked automatic.
    auto automatic = makeItem("/d/a", 3 * MiB, Priority::DEFAULT);
    EXPECT_EQ(Priority::LOW, automatic->getPriority());
    EXPECT_TRUE(automatic->getAutoPriority());

    // The automatic default is still on here, so this also shows that LowestPrio goes before it.
    settings().setBool(SettingsManager::LowestPrio, true);
    EXPECT_EQ(Priority::LOWEST, makeItem("/d/a", 3 * MiB, Priority::DEFAULT)->getPriority());
}

TEST_F(QueueItemTest, MaxSegmentsByBoundary) {
    // Pairs sit on both sides of a limit where it matters: 2097151 bytes is one short of 2 MiB and
    // gets 1 segment, 2097152 gets 2. From 15 MiB on each doubling adds one segment, until 1920
    // MiB (2013265920 bytes) reaches the cap of 10.
    const std::pair<int64_t, int> cases[] = {
        {-1, 1},          {2097151, 1},      {2097152, 2},      {15 * MiB - 1, 2}, {15 * MiB, 3},
        {30 * MiB, 4},    {60 * MiB, 5},     {120 * MiB, 6},    {240 * MiB, 7},    {480 * MiB, 8},
        {960 * MiB, 9},   {2013265919, 9},   {2013265920, 10},  {int64_t(1) << 40, 10},
    };
    for (const auto& [size, segments] : cases)
        EXPECT_EQ(segments, QueueItem::getMaxSegments(size)) << size;

    settings().setBool(SettingsManager::SegmentsManual, true);
    // The manual number replaces the one by size, which would be 1 for 100 bytes, but it is still
    // cut to the cap: 25 becomes 10.
    settings().setInt(SettingsManager::NumberOfSegments, 25);
    EXPECT_EQ(10, QueueItem::getMaxSegments(100));
    settings().setInt(SettingsManager::NumberOfSegments, 4);
    EXPECT_EQ(4, QueueItem::getMaxSegments(100));
}

TEST_F(QueueItemTest, HighestFileOfAPausedBundleRunsUnlessForced) {
    auto bundle = std::make_shared<Bundle>("/dl/B/", 0, Priority::PAUSED, 0, 7, false, false);
    auto highest = makeItem("/dl/B/a", 10, Priority::HIGHEST);
    auto normal = makeItem("/dl/B/b", 10, Priority::NORMAL);
    highest->setBundle(bundle);
    normal->setBundle(bundle);
    EXPECT_FALSE(highest->isPausedPrio());
    EXPECT_TRUE(normal->isPausedPrio());

    // The forced pause differs from the plain one only for HIGHEST files, which it stops too.
    bundle->setPriority(Priority::PAUSED_FORCE);
    EXPECT_TRUE(highest->isPausedPrio());

    // With the bundle running, the file's own pause is enough to stop it.
    bundle->setPriority(Priority::NORMAL);
    normal->setPriority(Priority::PAUSED);
    EXPECT_TRUE(normal->isPausedPrio());
}

TEST_F(QueueItemTest, BadSourcesKeepTheirRecordAndReasons) {
    auto item = makeItem("/d/a", 10);
    auto slow = makeUser();
    auto gone = makeUser();
    auto noParts = makeUser();
    for (const auto& user : {slow, gone, noParts})
        item->addSource(HintedUser(user, "adc://hub:1"));

    // The hub is blocked while the user is still a good source, so that the block is part of the
    // record that moves to the bad sources with the removal.
    item->blockSourceHub(HintedUser(slow, "adc://other:2"));
    item->removeSource(slow, QueueItem::Source::FLAG_SLOW_SOURCE);
    item->removeSource(gone, QueueItem::Source::FLAG_REMOVED);
    item->removeSource(noParts, QueueItem::Source::FLAG_NO_NEED_PARTS);
    EXPECT_EQ(0u, item->getSources().size());

    // The return value says whether a reason outside the excepted flags remains; bad reports
    // whether the user is among the bad sources at all. It stays true from the first call, so the
    // later calls are judged by their return value alone.
    bool bad = false;
    EXPECT_TRUE(item->isBadSourceExcept(gone, 0, bad));
    EXPECT_TRUE(bad);
    // Having no needed parts does not count as a bad reason here, even with nothing excepted.
    EXPECT_FALSE(item->isBadSourceExcept(noParts, 0, bad));
    for (const auto& user : {slow, gone, noParts})
        EXPECT_FALSE(item->isBadSourceExcept(user, QueueItem::Source::FLAG_MASK, bad));
    // A fresh variable, because bad is already true and could not show that an unknown user leaves
    // it false.
    bool unknownBad = false;
    EXPECT_FALSE(item->isBadSourceExcept(makeUser(), 0, unknownBad));
    EXPECT_FALSE(unknownBad);

    // Adding the user again brings the old record back instead of starting an empty one: the slow
    // flag and the blocked hub survive, yet the user is no longer a bad source.
    item->addSource(HintedUser(slow, "adc://hub:1"));
    const auto* back = item->findSource(slow);
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(back->isSet(QueueItem::Source::FLAG_SLOW_SOURCE));
    EXPECT_TRUE(item->isHubBlocked(slow, "adc://other:2"));
    EXPECT_FALSE(item->isBadSource(slow));
    // Written as a number so that a change to the flags or to the mask shows up here.
    EXPECT_EQ(0x675u, QueueItem::Source::FLAG_MASK);
}

TEST_F(QueueItemTest, BadReasonTextTakesTheFirstReasonInOrder) {
    QueueItem::Source source(HintedUser(makeUser(), ""));
    EXPECT_EQ("", source.getBadReasonText());
    source.setFlag(QueueItem::Source::FLAG_SLOW_SOURCE);
    EXPECT_EQ("Slow user", source.getBadReasonText());
    // Both flags are set now, and the text names one reason rather than joining them.
    source.setFlag(QueueItem::Source::FLAG_FILE_NOT_AVAILABLE);
    EXPECT_EQ("File not available", source.getBadReasonText());
}

TEST_F(QueueItemTest, NamesAndTemporaryPaths) {
    EXPECT_EQ("/q/files.xml", makeItem("/q/files", -1, Priority::HIGHEST, QueueItem::FLAG_FILE_LIST)->getListName());
    EXPECT_EQ("/q/files.xml.bz2",
              makeItem("/q/files", -1, Priority::HIGHEST, QueueItem::FLAG_FILE_LIST | QueueItem::FLAG_XML_BZLIST)
                  ->getListName());
    // A partial list keeps the bare target as its name, without an extension.
    EXPECT_EQ("/q/files", makeItem("/q/files", -1, Priority::HIGHEST, QueueItem::FLAG_PARTIAL_LIST)->getListName());

    auto plain = makeItem("/d/a.bin", 10);
    EXPECT_EQ("/d/a.bin.dctmp", plain->resolveTempTarget());
    plain->setTempTarget("/t/x");
    EXPECT_EQ("/t/x", plain->resolveTempTarget());
    // With FLAG_OPEN the temporary path is the target itself.
    EXPECT_EQ("/d/a.bin", makeItem("/d/a.bin", 10, Priority::NORMAL, QueueItem::FLAG_OPEN)->resolveTempTarget());
    EXPECT_EQ("a.bin", plain->getTargetFileName());
    EXPECT_EQ("/d/", plain->getFilePath());
}

// Peers' names may take all 255 bytes a file name allows, leaving no room for the extension.
TEST_F(QueueItemTest, TemporaryPathOfALongNameFitsTheFileSystem) {
    test::TempDirectory directory;
    const std::string stem(246, 'a');
    // One character of two bytes, so a name cut at an odd byte count would end in half a
    // character. The UTF-8 check below catches that.
    const std::string accented = "\xC3\xA9";
    std::string wide;
    for (int i = 0; i < 125; ++i)
        wide += accented;
    // The names take 251, 251, 254 and 255 bytes. Each fits by itself, but the six bytes of .dctmp
    // would bring them to 257, 257, 260 and 261. The first two differ only behind their 246 equal
    // bytes, the part a cut may drop.
    const std::vector<std::string> names = {stem + "1.rar", stem + "2.rar", wide + ".bin", std::string(255, 'b')};

    std::vector<std::string> temps;
    for (size_t i = 0; i < names.size(); ++i) {
        // Built without makeItem to give each item an id of its own name, since names that are cut
        // to the same beginning need something else to keep their temporary files apart.
        auto item = std::make_shared<QueueItem>(directory.file(names[i]), 10, Priority::NORMAL, 0, 0,
                                                CoreUtil::getPathId(names[i]), std::string(), 1);
        const auto temp = item->resolveTempTarget();
        const auto tempName = Util::getFileName(temp);
        EXPECT_EQ(directory.path(), Util::getFilePath(temp)) << i;
        EXPECT_LE(tempName.size(), size_t(255)) << i;
        EXPECT_EQ(QueueItem::TEMP_EXTENSION, Util::getFileExt(temp)) << i;
        EXPECT_TRUE(Utf8::isValid(tempName)) << i;
        // Creates the file for real, so the file system itself has to accept the name.
        EXPECT_NO_THROW(File(temp, File::WRITE, File::CREATE)) << i;
        // The path must not change between calls, or a later call would look for the data in
        // another file.
        EXPECT_EQ(temp, item->resolveTempTarget()) << i;
        temps.push_back(temp);
    }
    EXPECT_NE(temps[0], temps[1]);
}

// The limit is inclusive and holds for viewed files; a partial list uses a small slot at any size,
// and an ordinary file does not even at 100 bytes.
TEST_F(QueueItemTest, SmallSlotLimit) {
    EXPECT_TRUE(makeItem("/v", 65792, Priority::NORMAL, QueueItem::FLAG_CLIENT_VIEW)->usesSmallSlot());
    EXPECT_FALSE(makeItem("/v", 65793, Priority::NORMAL, QueueItem::FLAG_CLIENT_VIEW)->usesSmallSlot());
    EXPECT_FALSE(makeItem("/v", 100, Priority::NORMAL)->usesSmallSlot());
    EXPECT_TRUE(makeItem("/v", 1 << 30, Priority::NORMAL, QueueItem::FLAG_PARTIAL_LIST)->usesSmallSlot());
}

TEST_F(QueueItemTest, AlphaOrderPutsTheRarBeforeItsVolumes) {
    QueueItem::AlphaSortOrder before;
    auto rar = makeItem("/d/x.rar", 1);
    auto r00 = makeItem("/d/x.r00", 1);
    auto other = makeItem("/d/y.r00", 1);
    // Byte order alone would give the opposite, as '0' sorts before 'a' in .r00 and .rar.
    EXPECT_TRUE(before(rar, r00));
    EXPECT_FALSE(before(r00, rar));
    // The names before the dot differ here, so plain byte order decides.
    EXPECT_TRUE(before(rar, other));
    EXPECT_FALSE(before(other, rar));
}

// Every ordered pair of the table against the rule said plainly: a name's .rar before its
// volumes, otherwise byte order.
TEST_F(QueueItemTest, AlphaOrderIsTheRarRuleThenByteOrder) {
    // Splits at the last dot of the whole path, not of the file name: "/d/a.b/x" gives "/d/a" and
    // ".b/x". Without a dot the extension is empty, which switches the .rar rule off.
    const auto lastDotPart = [](const std::string& t) {
        const auto dot = t.rfind('.');
        return dot == std::string::npos ? std::make_pair(t, std::string()) : std::make_pair(t.substr(0, dot), t.substr(dot));
    };
    // The r must be lower case and a digit must follow, so .r00 and .r99 pass while .rar, .s00 and
    // .rarr do not. The fourth character is not looked at.
    const auto isVolume = [](const std::string& ext) {
        return ext.size() == 4 && ext[1] == 'r' && ext[2] >= '0' && ext[2] <= '9';
    };
    const auto isRar = [](const std::string& ext) { return Util::stricmp(ext, ".rar") == 0; };
    const auto expectedBefore = [&](const std::string& a, const std::string& b) {
        const auto [nameA, extA] = lastDotPart(a);
        const auto [nameB, extB] = lastDotPart(b);
        // Two .rar names that differ only in case match neither branch and fall through to byte
        // order, which puts x.RAR before x.rar.
        if (!extA.empty() && nameA == nameB) {
            if (isRar(extA) && isVolume(extB))
                return true;
            if (isRar(extB) && isVolume(extA))
                return false;
        }
        return a < b;
    };
    // "/d/x.rar.r00" and "/d/x.rar.rar" share the name "/d/x.rar", so the second goes first,
    // against byte order. The directories with a dot test the split outside the file name.
    const std::vector<std::string> targets = {
        "/d/x.rar", "/d/x.RAR", "/d/x.r00", "/d/x.r99", "/d/x.s00", "/d/x.rarr", "/d/x", "/d/x.", "/d/xx.r00",
        "/d/a.b/x.rar", "/d/a.b/x.r01", "/d/a.b/x", "/d/a.c/x.rar", "/d/\xc3\xa9.r00", "/d/\xc3\xa9.rar", "/d/e.rar",
        "/d/x.rar.r00", "/d/x.rar.rar", "/d/",
    };
    QueueItem::AlphaSortOrder before;
    for (const auto& a : targets) {
        // The pairs include each target with itself, where the order must answer false, as
        // std::sort and its kin require.
        for (const auto& b : targets) {
            EXPECT_EQ(expectedBefore(a, b), before(makeItem(a, 1), makeItem(b, 1))) << a << " before " << b;
        }
    }
}

// The keyed sort must give the very order of a stable sort asking the order itself, also where
// the targets differ only past the keys' 16 bytes, end inside them or hit the .rar rule.
TEST_F(QueueItemTest, AlphaSortGivesTheStableSortOfTheOrder) {
    const std::vector<std::string> names = {
        "x.rar", "x.RAR", "x.r00", "x.r99", "x.s00", "x.rarr", "x", "x.", "xx.r00", "a.b/x.rar", "a.b/x.r01",
        "a.b/x", "\xc3\xa9.r00", "\xc3\xa9.rar", "x.rar.r00", "Dir1/file10.bin", "Dir1/file2.bin", "Dir10/file1.bin",
        "Dir1/file1.bin", "Dir1/a_long_name_over_sixteen_bytes.rar", "Dir1/a_long_name_over_sixteen_bytes.r00",
        "Dir1/a_long_name_over_sixteen_bytes.r01", "Dir1/a_long_name_over_sixteen_bytes", "Dir1/a_long_name_over_sixteen",
        "Dir1/a_long_name_over_sixteen_bytes.rar.txt", "Dir1.x/y", "Dir1.x/y.rar", "Dir1.x/y.r00", "D", "Dir1/",
    };
    // A fixed seed repeats the same shuffles on the same standard library, so a failing round can
    // be reproduced.
    std::mt19937 shuffle(7);
    // The last prefix is longer than 16 bytes, so under it the targets agree in all of their first
    // 16.
    for (const std::string prefix : {"", "/d/", "/downloads/Some Long Bundle Name/"}) {
        QueueItemList files;
        for (const auto& name : names)
            files.push_back(makeItem(prefix + name, 1));
        for (int round = 0; round < 20; ++round) {
            std::shuffle(files.begin(), files.end(), shuffle);
            auto expected = files;
            std::stable_sort(expected.begin(), expected.end(), QueueItem::AlphaSortOrder());
            auto sorted = files;
            QueueItem::AlphaSortOrder::sort(sorted);
            ASSERT_EQ(expected, sorted) << "prefix '" << prefix << "', round " << round;
            // Sorted already, and sorted but for its last two.
            QueueItem::AlphaSortOrder::sort(sorted);
            ASSERT_EQ(expected, sorted);
            std::swap(sorted[sorted.size() - 2], sorted.back());
            QueueItem::AlphaSortOrder::sort(sorted);
            ASSERT_EQ(expected, sorted);
        }
    }
}

TEST_F(QueueItemTest, SizeOrderPutsPartialListsFirstAndFullListsAmongSmallFiles) {
    // 64 KiB, which lies between the small file of 1000 bytes and the large one of 1 MiB.
    settings().setInt(SettingsManager::HighestPrioSize, 64);
    QueueItem::SizeSortOrder before;
    // As large as the largest file here, so that only the flag can put it first.
    auto partial = makeItem("/p", 1 << 20, Priority::NORMAL, QueueItem::FLAG_PARTIAL_LIST);
    auto list = makeItem("/l", -1, Priority::NORMAL, QueueItem::FLAG_FILE_LIST);
    auto small = makeItem("/s", 1000);
    auto large = makeItem("/b", 1 << 20);
    EXPECT_TRUE(before(partial, small));
    EXPECT_FALSE(before(small, partial));
    // By its size of -1 the list would come before 1000 bytes; it is placed after the small file
    // and still before the large one.
    EXPECT_TRUE(before(small, list));
    EXPECT_TRUE(before(list, large));
}

TEST_F(QueueItemTest, TextsOfCountsAndStatus) {
    EXPECT_EQ("None", QueueItemBase::formatSourceCount(0, 0));
    EXPECT_EQ("2/5 online", QueueItemBase::formatSourceCount(2, 5));

    auto item = makeItem("/d/a", 1024);
    item->setStatus(QueueItem::STATUS_QUEUED);
    EXPECT_EQ("Running (50.0%)", item->getStatusString(512, false));
    EXPECT_EQ("Waiting (50.0%)", item->getStatusString(512, true));
    item->setPriority(Priority::PAUSED);
    EXPECT_EQ("Paused (50.0%)", item->getStatusString(512, false));

    item->setStatus(QueueItem::STATUS_VALIDATION_ERROR);
    // Without a hook error there is nothing to tell, and the text is empty rather than a general
    // message.
    EXPECT_EQ("", item->getStatusString(0, false));
    item->setHookError(std::make_shared<ActionHookRejection>("id", "Checker", "bad", "missing sfv", false));
    EXPECT_EQ("Checker: missing sfv", item->getStatusString(0, false));
    item->setStatus(QueueItem::STATUS_COMPLETED);
    // The hook error is still set, but a completed item no longer shows it.
    EXPECT_EQ("Finished", item->getStatusString(0, false));
}

// A language file may give the percentage any placeholder; each renders the number.
TEST_F(QueueItemTest, TranslatedStatusPlaceholdersRenderThePercentage) {
    // The text table is shared by the whole process, so the entry is saved here and put back at
    // the end; otherwise later tests would read the last translation.
    const auto english = ResourceManager::texts[ResourceManager::RunningPct];
    auto item = makeItem("/d/a", 1024);
    item->setStatus(QueueItem::STATUS_QUEUED);
    const struct {
        const char* translation;
        const char* shown;
    } cases[] = {
        {"L\xC3\xA4uft (%.02f%%)", "L\xC3\xA4uft (50.00%)"},
        {"Running (%s)", "Running (50)"},
        {"Running (%ls)", "Running (50)"},
        {"Running (%1%)", "Running (50)"},
        {"Running (%d)", "Running (50)"},
    };
    for (const auto& c : cases) {
        ResourceManager::texts[ResourceManager::RunningPct] = c.translation;
        // EXPECT rather than ASSERT: a failing ASSERT would leave the function before the text is
        // restored.
        EXPECT_EQ(item->getStatusString(512, false), c.shown) << c.translation;
    }
    ResourceManager::texts[ResourceManager::RunningPct] = english;
}

TEST_F(QueueItemTest, AutoPriorityFollowsProgress) {
    auto item = makeItem("/d/a", 100);
    item->setAutoPriority(true);
    // With a size of 100 one byte is one percent, so the pairs show the steps at 30 and 60, each
    // reached exactly and missed by one.
    const std::pair<int64_t, Priority> cases[] = {
        {0, Priority::LOW}, {29, Priority::LOW}, {30, Priority::NORMAL}, {59, Priority::NORMAL}, {60, Priority::HIGH}};
    for (const auto& [downloaded, expected] : cases) {
        // Starts each case from nothing, so the progress is just the range added below.
        item->resetDownloaded();
        if (downloaded > 0)
            item->addFinishedSegment(Segment(0, downloaded));
        EXPECT_EQ(expected, item->calculateAutoPriority()) << downloaded;
    }
    // An empty file has no percentage to work out and is treated like one that is nearly done.
    auto empty = makeItem("/d/e", 0);
    empty->setAutoPriority(true);
    EXPECT_EQ(Priority::HIGH, empty->calculateAutoPriority());
}

TEST_F(QueueItemTest, RunningDownloadsCountTowardsProgress) {
    auto item = makeItem("/d/a", 1000);
    auto user = makeUser();
    test::TestTimerClock clock;
    test::TestDownload first(HintedUser(user, ""), "t1");
    test::TestDownload second(HintedUser(makeUser(), ""), "t2");
    first->setSegment(Segment(0, 500));
    test::setProgress(*first, clock, 100, 10);
    second->setSegment(Segment(500, 500));
    test::setProgress(*second, clock, 50, 15);
    item->addDownload(first.get());
    item->addDownload(second.get());
    item->addFinishedSegment(Segment(900, 100));

    // 100 and 50 bytes from the running downloads and 100 finished make 250. The speeds add up to
    // 10 + 15 = 25, and the remaining 750 bytes at that speed take 30 seconds.
    EXPECT_EQ(250, item->getDownloadedBytes());
    EXPECT_EQ(25, item->getAverageSpeed());
    EXPECT_EQ(30, item->getSecondsLeft());

    // One download is removed by its token and the other by its user.
    item->removeDownload("t2");
    EXPECT_EQ(1u, item->getDownloads().size());
    item->removeDownloads(user);
    EXPECT_TRUE(item->getDownloads().empty());
}

TEST_F(QueueItemTest, PickSearchItemSkipsRunningAndPausedFiles) {
    EXPECT_EQ(nullptr, QueueItem::pickSearchItem({}));
    auto only = makeItem("/d/only", 1, Priority::PAUSED);
    // A single entry is returned without a look at its state, even though it is paused.
    EXPECT_EQ(only, QueueItem::pickSearchItem({only}));

    // Among several entries the last one is never drawn.
    auto free = makeItem("/d/f", 1);
    auto last = makeItem("/d/l", 1);
    // The pick is random, so one round could give the right item by luck; with an even chance for
    // both, twenty rounds would pass about once in a million.
    for (int round = 0; round < 20; ++round)
        EXPECT_EQ(free, QueueItem::pickSearchItem({free, last}));
}

} // namespace
} // namespace vesk
