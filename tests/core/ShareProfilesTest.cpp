/*
 * Exercises share profiles and temporary shares: lookups, renames, the default, cached totals, the
 * rules for regenerating and saving a profile's file list, and removal. Tests set up state through
 * the fixture's environment, call the share manager or a file list directly, then compare return
 * values, recorded event strings or the files left on disk. GoogleTest builds a new fixture for
 * each test, so profiles and events do not carry over between them. Within a test order matters:
 * recorded events accumulate until cleared, and the file list tests advance a test clock instead
 * of sleeping.
 */
#include "support/ShareTestEnvironment.h"
#include "support/TestTimerClock.h"

#include <torvane/CID.h>
#include <torvane/File.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

class ShareProfilesTest : public ::testing::Test {
protected:
    // Keeps the order of getProfiles(), so comparing the result checks the position of the
    // profiles as well as their presence. The hidden profile is part of the list.
    std::vector<int> tokens() {
        std::vector<int> list;
        for (const auto& profile : env.share().getProfiles())
            list.push_back(profile->token);
        return list;
    }

    test::ShareTestEnvironment env;
};

TEST_F(ShareProfilesTest, NamesLookupsAndTheDefault) {
    env.addProfiles({ { 0, "Main" }, { 5, "Music" } });
    auto& share = env.share();
    EXPECT_EQ(share.getShareProfile(0)->getDisplayName(), "Main (Default)");
    EXPECT_EQ(share.getShareProfile(5)->getDisplayName(), "Music");
    EXPECT_TRUE(share.getShareProfile(ShareManager::PROFILE_HIDDEN)->isHidden());
    EXPECT_FALSE(share.getShareProfile(9));
    // With true as second argument an unknown token falls back to the default profile: 9 finds
    // nothing on the line above, but token 0 here.
    EXPECT_EQ(share.getShareProfile(9, true)->token, 0);
    // An empty name means the default profile, and names match regardless of letter case.
    EXPECT_EQ(share.getProfileByName(""), 0);
    EXPECT_EQ(share.getProfileByName("MUSIC"), 5);
    EXPECT_FALSE(share.getProfileByName("None"));
    // Token 9 has no profile and is skipped. The names are the plain ones, "Main" without the "
    // (Default)" that getDisplayName() adds.
    EXPECT_EQ(ShareProfile::getProfileNames({ 9, 5, 0 }, share.getProfiles()),
              (std::vector<std::string>{ "Main", "Music" }));
    EXPECT_EQ(tokens(), (std::vector<int>{ 0, 5, ShareManager::PROFILE_HIDDEN }));
}

// The API renames a profile while hubs and other requests show its name. Long names, so that every
// rename replaces the heap buffer a reader may be copying.
TEST_F(ShareProfilesTest, AProfileCanBeRenamedWhileItsNameIsRead) {
    env.addProfiles({ { 0, "Main" }, { 5, "Music" } });
    const auto profile = env.share().getShareProfile(5);
    const std::string names[] = { "a_profile_name_long_enough_for_the_heap_0",
                                  "another_profile_name_long_enough_for_the_heap_1" };
    std::atomic<bool> stop{ false };
    std::atomic<int> renames{ 0 };
    std::thread apiThread([&] {
        for (int i = 0; !stop; ++i) {
            env.share().renameProfile(profile, names[i % 2]);
            ++renames;
        }
    });
    // Reading starts only after the first rename: until then the name is still "Music", which is
    // neither of the two names and would be counted as a bad read.
    while (renames == 0)
        std::this_thread::yield();
    int others = 0;
    for (int i = 0; i < 20000; ++i) {
        // A copy taken halfway through a rename would equal neither name, so the count of others
        // must stay at zero.
        const auto name = profile->getDisplayName();
        if (name != names[0] && name != names[1])
            ++others;
    }
    // The renaming loop ends only on this flag, so it has to be set before the join, which would
    // otherwise wait for ever.
    stop = true;
    apiThread.join();
    EXPECT_EQ(others, 0);
}

TEST_F(ShareProfilesTest, TheSettingsLoadMakesTheDefaultAndTheHiddenProfile) {
    // Set before the event is fired, since the load takes the token of the default profile it
    // creates from this setting; that is why 4 exists afterwards and 0 does not.
    env.settings().setInt(S::DefaultShareProfile, 4);
    env.settings().fire(SettingsManagerListener::Loaded(), true);
    EXPECT_EQ(tokens(), (std::vector<int>{ 4, ShareManager::PROFILE_HIDDEN }));
    EXPECT_EQ(env.share().getShareProfile(4)->getName(), "Default");
    EXPECT_EQ(env.share().getShareProfile(ShareManager::PROFILE_HIDDEN)->getName(), "Share hidden");
    EXPECT_TRUE(env.share().hasProfile(4));
    EXPECT_FALSE(env.share().hasProfile(0));
}

TEST_F(ShareProfilesTest, SettingTheDefaultRotatesItToTheFront) {
    env.addProfiles({ { 0, "A" }, { 2, "B" }, { 3, "C" }, { 4, "D" } });
    env.share().setDefaultProfile(3);
    // The list is rotated, not just the one entry moved: 0, 2, 3, 4, hidden becomes 3, 4, hidden,
    // 0, 2. The hidden profile can therefore end up in the middle, and code must not expect it
    // last.
    EXPECT_EQ(tokens(), (std::vector<int>{ 3, 4, ShareManager::PROFILE_HIDDEN, 0, 2 }));
    EXPECT_EQ(env.settings().getInt(S::DefaultShareProfile), 3);
    EXPECT_EQ(env.share().getShareProfile(42, true)->token, 3);
    // The change is announced first, with the old token before the new one, followed by an update
    // of the new default and then of the former one.
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "DefaultProfileChanged 0 3", "ProfileUpdated 3 true",
                                                              "ProfileUpdated 0 true" }));
}

TEST_F(ShareProfilesTest, TotalsAreRecountedWhenMarkedStale) {
    env.addProfiles({ { 0, "Default" }, { 5, "Music" } });
    auto root = env.tree.addRoot("/r/", "R", { 0 });
    env.tree.addFile(root, "a", 10);
    env.tree.addFile(env.tree.addDirectory(root, "d"), "b", 5);

    // Starting from 1 shows that getProfileInfo() adds to its arguments rather than overwriting
    // them: 1 + 10 + 5 = 16 bytes and 1 + 2 = 3 files. Callers must zero them first to get plain
    // totals.
    int64_t size = 1;
    size_t files = 1;
    env.share().getProfileInfo(0, size, files);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(files, 3u);

    env.tree.addFile(root, "c", 100);
    size = 0;
    files = 0;
    env.share().getProfileInfo(0, size, files);
    EXPECT_EQ(size, 15) << "cached until marked";
    // Marking makes the next query recount, 15 + 100 = 115. Token 9 belongs to no profile, yet it
    // is accepted and gets its event too.
    env.share().setProfilesDirty({ 0, 9 }, false);
    size = 0;
    files = 0;
    env.share().getProfileInfo(0, size, files);
    EXPECT_EQ(size, 115);
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "ProfileUpdated 0 false", "ProfileUpdated 9 false" }));

    // An unknown profile leaves the arguments as they were, so the 7 survives.
    size = 7;
    env.share().getProfileInfo(42, size, files);
    EXPECT_EQ(size, 7);
}

TEST_F(ShareProfilesTest, ListRegenerationWaitsFifteenMinutesUnlessForced) {
    test::TestTimerClock clock;
    ShareProfile::FileList list(0);
    EXPECT_TRUE(list.allowGenerateNew(false));
    EXPECT_EQ(list.listN, 1);
    list.generationFinished(false);
    EXPECT_FALSE(list.allowGenerateNew(false));
    // Forcing only skips the wait: a list with no change marked since it was made is not generated
    // again.
    EXPECT_FALSE(list.allowGenerateNew(true));

    // Ten minutes are below the fifteen required, so the marked change gets through only when
    // forced.
    list.xmlDirty = true;
    clock.advance(10min);
    EXPECT_FALSE(list.allowGenerateNew(false));
    EXPECT_TRUE(list.allowGenerateNew(true));
    EXPECT_EQ(list.listN, 2);
    // The argument tells whether generation failed. A failure takes the number back from 2 to 1,
    // so listN again names the last list that was completed.
    list.generationFinished(true);
    EXPECT_EQ(list.listN, 1);

    list.xmlDirty = true;
    clock.advance(16min);
    EXPECT_TRUE(list.allowGenerateNew(false));
    list.generationFinished(false);
    // This flag alone gets an unforced request through, although the clock has not moved since the
    // last list.
    list.forceXmlRefresh = true;
    EXPECT_TRUE(list.allowGenerateNew(false));
}

// The share marks a list from its refresh threads while an upload thread writes it.
TEST_F(ShareProfilesTest, AChangeMarkedWhileTheListIsWrittenMakesTheNextList) {
    test::TestTimerClock clock;
    for (const bool failed : { false, true }) {
        ShareProfile::FileList list(0);
        ASSERT_TRUE(list.allowGenerateNew(true));
        // Set between the permission to generate and the end of generation, as by another thread.
        // Finishing, whether it succeeds or fails, must not clear it, or the change would be
        // missing from the lists that follow.
        list.forceXmlRefresh = true;
        list.generationFinished(failed);
        EXPECT_TRUE(list.allowGenerateNew(false)) << failed;
        list.generationFinished(false);

        // Shows that the list has no pending change, so the permission granted next comes from
        // xmlDirty alone.
        ASSERT_FALSE(list.allowGenerateNew(true));
        list.xmlDirty = true;
        ASSERT_TRUE(list.allowGenerateNew(true));
        list.xmlDirty = true;
        list.generationFinished(failed);
        // Forced because the clock stands still here: an unforced request would be refused for the
        // fifteen minutes, whether or not the mark had survived.
        EXPECT_TRUE(list.allowGenerateNew(true)) << failed;
    }
}

TEST_F(ShareProfilesTest, SavingAListKeepsOnlyItsLatestFileAndOtherProfilesLists) {
    // "files_1_7.xml" stands for the uncompressed list of a daemon killed while it made that list.
    for (const auto* name : { "files_1_1.xml.bz2", "files_1_x.xml.bz2", "files_12_1.xml.bz2", "files_12_2.xml.bz2",
                              "files_1_7.xml", "files_12_7.xml" })
        env.config.write(name, "old");
    ShareProfile::FileList list(1);
    list.listN = 2;
    env.config.write("files_1_2.xml.bz2", "newest");
    // Number 2 of profile 1 is kept. Its files numbered 1 and 7 go, so a higher number does not
    // save a leftover. "files_12_" belongs to profile 12 despite the similar start, and
    // "files_1_x" stays because x is no number.
    list.saveList();
    EXPECT_EQ(list.bzXmlListLen, 6);
    ASSERT_TRUE(list.bzXmlFile);

    auto remaining = File::findFiles(Util::getPath(Util::UserConfig), "files_*", File::TYPE_FILE);
    for (auto& path : remaining)
        path = Util::getFileName(path);
    // Sorted so that the order of the directory listing does not matter. '2' sorts before '_',
    // which puts the files of profile 12 first.
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, (std::vector<std::string>{ "files_12_1.xml.bz2", "files_12_2.xml.bz2", "files_12_7.xml",
                                                    "files_1_2.xml.bz2", "files_1_x.xml.bz2" }));

    // Profile 3 has no list on disk, and saving reports that by throwing.
    ShareProfile::FileList missing(3);
    EXPECT_THROW(missing.saveList(), FileException);
}

TEST_F(ShareProfilesTest, RemovingAProfileRemovesTheRootsItLeavesWithout) {
    env.addProfiles({ { 0, "Default" }, { 5, "Music" } });
    env.tree.addRoot("/only/", "Only", { 5 });
    env.tree.addRoot("/both/", "Both", { 0, 5 });

    // "/only/" was in profile 5 alone and leaves with it, while "/both/" just loses the token and
    // stays in profile 0.
    EXPECT_TRUE(env.share().removeProfile(5));
    EXPECT_FALSE(env.share().getRootInfo("/only/"));
    ASSERT_TRUE(env.share().getRootInfo("/both/"));
    EXPECT_EQ(env.share().getRootInfo("/both/")->profiles, (std::set<int>{ 0 }));
    // The removed root had no profile left to mark.
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "ProfileRemoved 5", "RootRemoved /only/" }));
    EXPECT_TRUE(env.log.waitForText("The directory /only/ has been removed from the share"));
    EXPECT_FALSE(env.share().removeProfile(5));
}

TEST_F(ShareProfilesTest, TemporarySharesCoverLaterRequests) {
    env.addProfiles({ { 0, "Default" } });
    const UserPtr alice(new User(CID::generate()));
    const UserPtr bob(new User(CID::generate()));
    const auto tth = test::ShareTreeEditor::tthOf("t");
    auto& share = env.share();

    auto first = share.addTempShare(tth, "open", "/tmp/t", 1, 0, nullptr);
    // A null user shares with everyone, so this request and the one for alice are already covered:
    // both get the first record back and no further event is fired.
    auto second = share.addTempShare(tth, "again", "/tmp/t", 1, 0, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(share.addTempShare(tth, "for alice", "/tmp/t", 1, 0, alice)->id, first->id);
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "TempFileAdded open" }));

    const auto other = test::ShareTreeEditor::tthOf("u");
    auto forAlice = share.addTempShare(other, "alice", "/tmp/u", 1, 0, alice);
    EXPECT_FALSE(share.isTempShared(bob, other));
    // The reverse does not hold: a record for alice alone cannot serve everyone, so a second one
    // is made for the same hash. With the first "t" record that makes three in all.
    auto forAll = share.addTempShare(other, "all", "/tmp/u", 1, 0, nullptr);
    EXPECT_NE(forAll->id, forAlice->id);
    EXPECT_TRUE(share.isTempShared(bob, other));
    EXPECT_EQ(share.getTempSharesByTTH(other).size(), 2u);
    EXPECT_EQ(share.getTempShares().size(), 3u);

    // What the share of the profile holds already is not shared again.
    auto root = env.tree.addRoot("/r/", "R", { 0 });
    env.tree.addFile(root, "f", 1, "shared");
    EXPECT_FALSE(share.addTempShare(test::ShareTreeEditor::tthOf("shared"), "f", "/r/f", 1, 0, nullptr));

    env.events.clear();
    EXPECT_TRUE(share.removeTempShare(forAlice->id));
    EXPECT_FALSE(share.removeTempShare(forAlice->id));
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "TempFileRemoved alice" }));
}

// Removal is by id, so an id drawn twice would remove whichever record came first.
TEST_F(ShareProfilesTest, ALiveTemporaryShareIdIsNeverDrawnAgain) {
    env.addProfiles({ { 0, "Default" } });
    auto& share = env.share();
    Util::seedRand(77);
    auto first = share.addTempShare(test::ShareTreeEditor::tthOf("a"), "a", "/tmp/a", 1, 0, nullptr);
    // The same seed makes the generator repeat its numbers, so the second share would draw the id
    // of the first unless ids in use are passed over.
    Util::seedRand(77);
    auto second = share.addTempShare(test::ShareTreeEditor::tthOf("b"), "b", "/tmp/b", 1, 0, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);

    env.events.clear();
    // The event and the remaining entry show that the record removed was "b", not the older "a".
    EXPECT_TRUE(share.removeTempShare(second->id));
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "TempFileRemoved b" }));
    EXPECT_EQ(share.getTempShares().front().name, "a");
}

} // namespace
} // namespace vesk
