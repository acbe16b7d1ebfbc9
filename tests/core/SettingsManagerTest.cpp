/*
 * Exercises the settings store through its public calls: what a new store reads, which writes are
 * clamped, cut or replaced, and when a setting counts as set. Fixture tests get a new singleton
 * instance each and delete it afterwards, so a value written in one test can't leak into the next.
 * A read yields the stored value when the setting is set and otherwise the current default, and
 * the later tests build on that split: profiles and their descriptors move defaults, while stored
 * values hide them until they are reset. History lists are checked against limits that are
 * themselves settings, and one test reads a text while a second thread rewrites it.
 */
#include <torvane/ProfileSettingDescriptor.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

namespace vesk {
namespace {

using S = SettingsManager;
using History = std::vector<std::string>;

class SettingsStoreTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object and calls this for each test, so the singleton exists
    // before the body runs. The reference from settings() is valid only until TearDown deletes the
    // instance.
    void SetUp() override { S::newInstance(); }
    void TearDown() override { S::deleteInstance(); }

    S& settings() { return *S::getInstance(); }
};

TEST_F(SettingsStoreTest, FreshStoreReadsDefaultsAndNothingIsSet) {
    // Keys are one run of integers split by type: texts end at 46, integers cover 47 to 138,
    // booleans 139 to 237, and the 64-bit values start at 238. The names table is indexed by the
    // same numbers, so adding a key shifts all later ones and the names must shift with them.
    EXPECT_EQ(S::STR_LAST, 46);
    EXPECT_EQ(S::INT_FIRST, 47);
    EXPECT_EQ(S::INT_LAST, 138);
    EXPECT_EQ(S::BOOL_FIRST, 139);
    EXPECT_EQ(S::BOOL_LAST, 237);
    EXPECT_EQ(S::TotalUpload, 238);
    EXPECT_EQ(S::SETTINGS_LAST, 240);
    EXPECT_EQ(S::storedNames[S::SortFavUsersFirst], "SortFavUsersFirst");
    EXPECT_EQ(S::storedNames[S::STR_LAST], "SENTRY");
    EXPECT_EQ(S::storedNames[S::SETTINGS_LAST], "SENTRY");

    // The loop also passes over STR_LAST, which lies inside the range and must read as not set
    // too.
    for (int key = 0; key < S::SETTINGS_LAST; ++key)
        EXPECT_FALSE(settings().isSet(key)) << S::storedNames[key];

    EXPECT_EQ(settings().getStr(S::UploadSpeed), "0.1");
    EXPECT_EQ(settings().getStr(S::ConfigVersion), "0.181");
    EXPECT_EQ(settings().getStr(S::SkiplistShare), "(.*\\.(scn|asd|lnk|url|log|crc|dat|sfk|mxm))$|(rushchk.log)");
    EXPECT_EQ(settings().getStr(S::LogFormatPostDownload),
              "%Y-%m-%d %H:%M: %[target]  downloaded from  %[userNI] (%[userCID]), %[fileSI] (%[fileSIchunk]), "
              "%[speed], %[time]");
    EXPECT_EQ(settings().getStr(S::LogFormatPostUpload).substr(0, 40), "%Y-%m-%d %H:%M: %[source]  uploaded to  ");
    EXPECT_FALSE(settings().getStr(S::Nick).empty());
    EXPECT_EQ(settings().getInt(S::MaxCommandLength), 524288);
    EXPECT_EQ(settings().getInt(S::ConfigBuildNumber), 2029);
    EXPECT_EQ(settings().getInt(S::MinimumSearchInterval), 5);
    // The expected count comes from the same function, since the processor count differs between
    // machines.
    EXPECT_EQ(settings().getInt(S::MaxHashingThreads), S::defaultHashingThreads(std::thread::hardware_concurrency()));
    EXPECT_TRUE(settings().getBool(S::AllowUntrustedClients));
    EXPECT_FALSE(settings().getBool(S::SortFavUsersFirst));
    EXPECT_EQ(settings().getInt64(S::TotalDownload), 0);

    for (auto port : {S::InPort, S::UDPPort, S::TLSPort}) {
        EXPECT_GE(settings().getInt(port), 10000);
        EXPECT_LE(settings().getInt(port), 31999);
    }
}

// Seed 11253 draws 20611 for both the transfer port and the encrypted port.
TEST(SettingsDefaultPortsTest, TheEncryptedPortIsNeverDrawnEqualToTheTransferPort) {
    // Seeding has to come before the instance is created, because the default ports are drawn
    // while it is built.
    Util::seedRand(11253);
    S::newInstance();
    const int transfers = S::getInstance()->getDefault(S::InPort);
    const int encrypted = S::getInstance()->getDefault(S::TLSPort);
    // This test runs without the fixture, so it deletes the instance itself. The ports were copied
    // into plain integers first and stay usable.
    S::deleteInstance();
    EXPECT_EQ(transfers, 20611);
    EXPECT_NE(encrypted, transfers);
    EXPECT_GE(encrypted, 10000);
    EXPECT_LE(encrypted, 31999);
}

// A default outside what the setting accepts could not be given back through the API.
TEST(SettingsDefaultHashersTest, OneHashingThreadPerProcessorWithinTheAcceptedRange) {
    // Zero is what hardware_concurrency() returns when the count is unknown, and it still has to
    // give one thread. 100 and 101 sit on either side of the upper limit.
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {15, 15}, {100, 100}, {101, 100}, {512, 100}};
    for (const auto& [processors, threads] : cases)
        EXPECT_EQ(S::defaultHashingThreads(processors), threads) << processors;
}

TEST_F(SettingsStoreTest, IntegerClampsApplyOnlyToTheirSettings) {
    struct Case {
        S::IntSetting key;
        int given;
        int stored;
    };
    // Some limits work in one direction only: NumberOfSegments is lowered from 20 to 10 but keeps
    // -1. DownloadSlots keeps -3, which shows that the minimum of 1 for Slots isn't applied to it.
    const Case cases[] = {
        {S::Slots, 0, 1},
        {S::ExtraSlots, -5, 1},
        {S::AutoSearchEvery, 0, 1},
        {S::SetMinislotSize, 10, 64},
        {S::NumberOfSegments, 20, 10},
        {S::SearchTime, 2, 5},
        {S::MinimumSearchInterval, 4, 5},
        {S::DownloadSlots, -3, -3},
        {S::NumberOfSegments, -1, -1},
    };
    for (const auto& c : cases) {
        // Forced, so the value is stored even where clamping lands on the default, as when
        // MinimumSearchInterval turns 4 into 5.
        settings().setInt(c.key, c.given, true);
        EXPECT_EQ(settings().getInt(c.key), c.stored) << S::storedNames[c.key];
    }
}

TEST_F(SettingsStoreTest, SetFlagFollowsDefaultForceAndReset) {
    // 2 is the default here, so an unforced write leaves the setting unset, while the forced one
    // below marks it as set.
    settings().setInt(S::Slots, 2);
    EXPECT_FALSE(settings().isSet(S::Slots));
    settings().setInt(S::Slots, 2, true);
    EXPECT_TRUE(settings().isSet(S::Slots));

    settings().setBool(S::AutoFollow, false);
    settings().setBool(S::AutoFollow, true);
    EXPECT_TRUE(settings().isSet(S::AutoFollow));
    EXPECT_TRUE(settings().getBool(S::AutoFollow));

    settings().setInt64(S::TotalUpload, 0);
    EXPECT_FALSE(settings().isSet(S::TotalUpload));
    // 2 to the power of 40 doesn't fit in 32 bits, so narrowing anywhere on the way in or out
    // would show.
    settings().setInt64(S::TotalUpload, 1LL << 40);
    EXPECT_EQ(settings().getInt64(S::TotalUpload), 1LL << 40);

    settings().resetToDefault(S::TotalUpload);
    EXPECT_FALSE(settings().isSet(S::TotalUpload));
    EXPECT_EQ(settings().getInt64(S::TotalUpload), 0);

    // The clamped value is what is compared with the default.
    settings().setInt(S::SearchTime, 15);
    EXPECT_FALSE(settings().isSet(S::SearchTime));
    settings().setInt(S::ExtraSlots, 3);
    EXPECT_FALSE(settings().isSet(S::ExtraSlots));
}

TEST_F(SettingsStoreTest, TextsAreCutValidatedAndClearedByEmptyText) {
    const std::string forty(40, 'n');
    // The limit is 35 bytes: 40 are cut to 35, and the text of exactly 35 below passes untouched.
    settings().setStr(S::Nick, forty);
    EXPECT_EQ(settings().getStr(S::Nick), forty.substr(0, 35));
    settings().setStr(S::Nick, std::string(35, 'm'));
    EXPECT_EQ(settings().getStr(S::Nick), std::string(35, 'm'));
    settings().setStr(S::Description, std::string(51, 'd'));
    EXPECT_EQ(settings().getStr(S::Description).size(), 50u);
    settings().setStr(S::EMail, std::string(65, 'e'));
    EXPECT_EQ(settings().getStr(S::EMail).size(), 64u);

    // A cut never splits a character: "é" straddling the limit goes whole.
    settings().setStr(S::Description, std::string(49, 'd') + "\xC3\xA9");
    EXPECT_EQ(settings().getStr(S::Description), std::string(49, 'd'));
    // The euro sign takes three bytes, 35 to 37 here. Cutting at 35 would keep only its first
    // byte, so the text ends at 34.
    settings().setStr(S::Nick, std::string(34, 'n') + "\xE2\x82\xAC");
    EXPECT_EQ(settings().getStr(S::Nick), std::string(34, 'n'));

    struct SpeedCase {
        std::string given;
        std::string stored;
    };
    // A speed is digits, optionally followed by one dot and more digits. Anything else is replaced
    // by "0.1", not refused.
    const SpeedCase speeds[] = {{"10.5", "10.5"}, {"100", "100"}, {"1a", "0.1"}, {"10.", "0.1"}, {".5", "0.1"},
                                {"1.2.3", "0.1"}, {" 5", "0.1"}};
    for (const auto& c : speeds) {
        // Without this reset the set flag could be left over from the previous case and prove
        // nothing about this one.
        settings().resetToDefault(S::DownloadSpeed);
        settings().setStr(S::DownloadSpeed, c.given);
        EXPECT_EQ(settings().getStr(S::DownloadSpeed), c.stored) << c.given;
        EXPECT_TRUE(settings().isSet(S::DownloadSpeed)) << c.given;
    }

    settings().setStr(S::Mapper, "other");
    // Empty text clears the setting even when forced, so the read falls back to the default.
    settings().setStr(S::Mapper, "", true);
    EXPECT_FALSE(settings().isSet(S::Mapper));
    EXPECT_EQ(settings().getStr(S::Mapper), "MiniUPnP");

    settings().setStr(S::Mapper, "MiniUPnP");
    EXPECT_FALSE(settings().isSet(S::Mapper));
}

TEST_F(SettingsStoreTest, NewDefaultReachesOnlyUnsetSettings) {
    settings().setDefault(S::Slots, 7);
    EXPECT_EQ(settings().getInt(S::Slots), 7);
    EXPECT_FALSE(settings().isSet(S::Slots));

    // A stored 9 hides the new default of 4, which is visible only through getDefault().
    settings().setInt(S::ExtraSlots, 9);
    settings().setDefault(S::ExtraSlots, 4);
    EXPECT_EQ(settings().getInt(S::ExtraSlots), 9);
    EXPECT_EQ(settings().getDefault(S::ExtraSlots), 4);

    settings().setDefault(S::TimeStampsFormat, "%H:%M");
    EXPECT_EQ(settings().getStr(S::TimeStampsFormat), "%H:%M");
}

TEST_F(SettingsStoreTest, EnumOptionsAndTheirValidation) {
    const auto tls = settings().getEnumOptions(S::TLSMode, true);
    ASSERT_EQ(tls.size(), 3u);
    EXPECT_EQ(tls.begin()->second, ResourceManager::Disabled);
    EXPECT_EQ(tls.rbegin()->second, ResourceManager::EncryptionForced);

    const auto incoming = settings().getEnumOptions(S::IncomingConnections, true);
    ASSERT_EQ(incoming.size(), 4u);
    EXPECT_EQ(incoming.begin()->first, -1);

    for (int outside : {3, -2}) {
        // The store accepts a value outside the options. Asking with true then yields an empty
        // map, while false skips that check and still lists all four.
        settings().setInt(S::IncomingConnections, outside);
        EXPECT_TRUE(settings().getEnumOptions(S::IncomingConnections, true).empty()) << outside;
        EXPECT_EQ(settings().getEnumOptions(S::IncomingConnections, false).size(), 4u);
    }
    EXPECT_TRUE(settings().getEnumOptions(S::Slots, false).empty());
    EXPECT_TRUE(settings().getEnumOptions(S::Slots, true).empty());
    EXPECT_TRUE(settings().getEnumOptions(S::Nick, true).empty());
}

TEST_F(SettingsStoreTest, HistoryListsMoveRepeatsToTheEndAndKeepTheirLimit) {
    EXPECT_FALSE(settings().addHistoryItem("", S::HISTORY_SEARCH));
    for (const char* text : {"one", "two", "one"})
        EXPECT_TRUE(settings().addHistoryItem(text, S::HISTORY_SEARCH));
    EXPECT_EQ(settings().getHistoryItems(S::HISTORY_SEARCH), (History{"two", "one"}));

    // The excluded words take the limit of the directory list and the other way round.
    settings().setInt(S::DirectoryHistoryMax, 2);
    // With a limit of 2, adding "three" pushes out "one", the oldest entry.
    for (const char* text : {"one", "two", "three"})
        settings().addHistoryItem(text, S::HISTORY_EXCLUDE);
    EXPECT_EQ(settings().getHistoryItems(S::HISTORY_EXCLUDE), (History{"two", "three"}));

    settings().setInt(S::ExcludeHistoryMax, 0);
    EXPECT_FALSE(settings().addHistoryItem("/d/", S::HISTORY_DOWNLOAD_DIR));
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_DOWNLOAD_DIR).empty());

    // Lowering the limit below the length drops only one entry per addition.
    settings().setInt(S::DirectoryHistoryMax, 1);
    // The list holds "two" and "three" here. Adding "four" drops "two" alone, so two entries
    // remain despite the limit of 1.
    settings().addHistoryItem("four", S::HISTORY_EXCLUDE);
    EXPECT_EQ(settings().getHistoryItems(S::HISTORY_EXCLUDE), (History{"three", "four"}));

    settings().clearHistoryItems(S::HISTORY_SEARCH);
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_SEARCH).empty());
}

// A settings file may hold a negative limit: it keeps no history, as 0 does.
TEST_F(SettingsStoreTest, ANegativeHistoryLimitKeepsNoHistory) {
    // Converted to an unsigned size, -1 would become a huge limit and the entry would be kept.
    settings().setInt(S::SearchHistoryMax, -1);
    EXPECT_FALSE(settings().addHistoryItem("one", S::HISTORY_SEARCH));
    EXPECT_TRUE(settings().getHistoryItems(S::HISTORY_SEARCH).empty());
}

TEST_F(SettingsStoreTest, TextsStayWholeWhileAnotherThreadReplacesThem) {
    const std::string shortText = "short";
    const std::string longText(200, 'x');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            settings().setStr(S::Description, i % 2 ? shortText : longText.substr(0, 50));
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const std::string seen = settings().getStr(S::Description);
        // Empty is accepted because the reader may look before the first write. The long text is
        // cut to 50, the limit for this setting, so it is stored unchanged and can be compared
        // whole.
        if (seen != shortText && seen != longText.substr(0, 50) && !seen.empty())
            ++torn;
    }
    // The writer uses these locals by reference, so it must finish before they go out of scope.
    // Destroying a thread that is still joinable would also end the program.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(SettingsStoreTest, ProfilesChangeOnlyDefaults) {
    settings().setInt(S::SettingsProfile, 1);
    // Forced so that it is certainly set: the profile's default of false then stays hidden until
    // unset() below.
    settings().setBool(S::AutoFollow, true, true);
    settings().applyProfileDefaults();
    EXPECT_FALSE(settings().getBool(S::MultiChunk));
    EXPECT_FALSE(settings().isSet(S::MultiChunk));
    EXPECT_EQ(settings().getInt(S::MinimumSearchInterval), 10);
    EXPECT_TRUE(settings().getBool(S::AutoFollow));

    // A reset setting reads the default the profile gave it.
    SettingDescriptor(S::AutoFollow, ResourceManager::SettingsAutoFollow).unset();
    EXPECT_FALSE(settings().getBool(S::AutoFollow));

    // Profile 0 brings defaults of its own: the search interval becomes 15, not the 5 of a new
    // store.
    settings().setInt(S::SettingsProfile, 0);
    settings().applyProfileDefaults();
    EXPECT_EQ(settings().getInt(S::MinimumSearchInterval), 15);
    EXPECT_TRUE(settings().getBool(S::MultiChunk));

    // An unknown profile leaves every default where it was.
    settings().setInt(S::SettingsProfile, 7);
    settings().applyProfileDefaults();
    EXPECT_EQ(settings().getInt(S::MinimumSearchInterval), 15);
}

TEST_F(SettingsStoreTest, ProfileDescriptorCanResetTheSettingFirst) {
    settings().setInt(S::MaxFileSizeShared, 100);
    const ProfileSettingDescriptor descriptor(S::MaxFileSizeShared, ResourceManager::DontShareBiggerThan, 30);
    // With false only the default moves to 30 and the stored 100 still wins. With true the stored
    // value is dropped, and 30 shows through.
    descriptor.setProfileToDefault(false);
    EXPECT_EQ(settings().getInt(S::MaxFileSizeShared), 100);
    descriptor.setProfileToDefault(true);
    EXPECT_FALSE(settings().isSet(S::MaxFileSizeShared));
    EXPECT_EQ(settings().getInt(S::MaxFileSizeShared), 30);

    EXPECT_EQ(ProfileSettingDescriptor::getProfile(1).size(), 3u);
    EXPECT_TRUE(ProfileSettingDescriptor::getProfile(-1).empty());
}

} // namespace
} // namespace vesk
