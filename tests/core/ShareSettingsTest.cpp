/*
 * Settings XML goes into a ShareDiskEnvironment, and the profiles, roots and excluded paths that
 * the share loaded from it are compared with what the XML asks for. The tests that cover saving
 * use two environments: the first changes the share, saves the settings and hands over the text of
 * the settings file, and the second is built from that text as a restart would be. The first one
 * lives in an inner block, so it has ended before the second starts and what the second knows must
 * come from the text. The last two tests change roots at run time and check which names and
 * profile tokens the share accepts.
 */
#include "support/ShareDiskEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk {
namespace {

using test::ShareDiskEnvironment;

// The caller passes whole elements and nothing is escaped here, so a name or path holding an
// ampersand or angle bracket must come already escaped.
std::string settingsFile(const std::string& shareElements) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Veskline>\r\n" + shareElements +
           "</Veskline>\r\n";
}

// Joins token and name, so token 9 named Music becomes "9 Music". The order of getProfiles is
// kept, so comparing the result with a list also checks the order, where the hidden profile comes
// last.
std::vector<std::string> profileNames(ShareManager& share) {
    std::vector<std::string> names;
    for (const auto& profile : share.getProfiles())
        names.push_back(std::to_string(profile->token) + " " + profile->getName());
    return names;
}

// The default token is asked from the environment, so this test holds whatever number a new
// configuration gives it, while the hidden token is fixed at 1.
TEST(ShareSettingsTest, WithoutShareElementsThereAreTheDefaultAndHiddenProfiles) {
    ShareDiskEnvironment env;
    EXPECT_EQ(profileNames(env.share()),
              (std::vector<std::string>{std::to_string(env.defaultProfile()) + " Default", "1 Share hidden"}));
}

TEST(ShareSettingsTest, ProfilesWithoutNamesOrWithTheHiddenTokenArePassedOver) {
    // One element per case: the Share element with an empty name still loads and is called
    // Default, token 1 belongs to the hidden profile, token 7 has no name, and token 9 is an
    // ordinary profile. Among the directories, one has no Virtual attribute and one has no path.
    ShareDiskEnvironment env(settingsFile("<Share Token=\"0\" Name=\"\"><Directory Virtual=\"A\">/a/</Directory>"
                                          "<Directory>/b</Directory><Directory></Directory></Share>"
                                          "<ShareProfile Token=\"1\" Name=\"Fake\"/>"
                                          "<ShareProfile Token=\"7\" Name=\"\"/>"
                                          "<ShareProfile Token=\"9\" Name=\"Music\"><Directory Virtual=\"M\">/a/"
                                          "</Directory></ShareProfile>"));
    EXPECT_EQ(profileNames(env.share()), (std::vector<std::string>{"0 Default", "9 Music", "1 Share hidden"}));
    const auto a = env.share().getRootInfo("/a/");
    ASSERT_TRUE(a);
    // A path listed under two profiles becomes one root holding both tokens. Its virtual name
    // comes from the first element, so "A" stays and the later "M" is ignored.
    EXPECT_EQ(a->profiles, (std::set<int>{0, 9}));
    EXPECT_EQ(a->virtualName, "A");
    // The file says "/b" without a final separator, yet the root is found as "/b/". Lacking a
    // Virtual attribute, it is named after the last part of its path.
    ASSERT_TRUE(env.share().getRootInfo("/b/"));
    EXPECT_EQ(env.share().getRootInfo("/b/")->virtualName, "b");
}

// The hidden profile is never written, so a hand-written default element with its token must not
// take the hidden profile's place, or its roots would be gone at the next save.
TEST(ShareSettingsTest, ADefaultElementWithTheHiddenTokenKeepsItsRootsAcrossASave) {
    // Token 0 is taken by Other and token 1 by the hidden profile, so the first free token is 2. A
    // setting of 5 is free and used as it is, while settings of 0 and 1 both end at 2.
    const auto file = [](int defaultToken) {
        return settingsFile("<Settings><DefaultShareProfile>" + std::to_string(defaultToken) +
                            "</DefaultShareProfile></Settings>"
                            "<Share Token=\"1\" Name=\"Mine\"><Directory Virtual=\"A\">/a/</Directory></Share>"
                            "<ShareProfile Token=\"0\" Name=\"Other\"/>");
    };
    // The setting's own token when it is free; otherwise the first token no profile of the file uses.
    for (const auto& [setting, expected] : std::vector<std::pair<int, int>>{{5, 5}, {0, 2}, {1, 2}}) {
        // Adds the setting to failure messages, which would otherwise not tell the three passes
        // apart.
        SCOPED_TRACE(setting);
        std::string saved;
        {
            ShareDiskEnvironment env(file(setting));
            const auto a = env.share().getRootInfo("/a/");
            ASSERT_TRUE(a);
            EXPECT_EQ(a->profiles, (std::set<int>{expected}));
            const auto mine = env.share().getShareProfile(expected);
            // The pointer is used on the next line, so a missing profile has to stop the test
            // here.
            ASSERT_TRUE(mine);
            EXPECT_EQ(mine->getName(), "Mine");
            EXPECT_EQ(env.share().getShareProfile(ShareManager::PROFILE_HIDDEN)->getName(), "Share hidden");
            // The message names the new token, so its expected text changes with the pass: 5 in
            // the first, 2 in the others.
            EXPECT_TRUE(env.logged("The share profile Mine had the token of the hidden profile and was loaded with "
                                   "the token " + std::to_string(expected)))
                << ::testing::PrintToString(env.logTexts());
            env.settings().save();
            // The text must be taken inside the block, because env, through which the file is
            // read, ends with it.
            saved = env.config.read("Veskline.xml");
        }
        // The saved file has to lead back to the token chosen at the first load, or the root would
        // change its profile with a restart.
        ShareDiskEnvironment env(saved);
        const auto a = env.share().getRootInfo("/a/");
        ASSERT_TRUE(a) << saved;
        EXPECT_EQ(a->profiles, (std::set<int>{expected}));
    }
}

TEST(ShareSettingsTest, AMissingDefaultTokenMovesTheSettingToTheFirstProfile) {
    // With neither a Share element nor a default setting, the one profile in the file becomes the
    // default. No extra "Default" profile is made beside it, as the list of two shows.
    ShareDiskEnvironment env(settingsFile("<ShareProfile Token=\"4\" Name=\"Only\"/>"));
    EXPECT_EQ(env.defaultProfile(), 4);
    EXPECT_EQ(profileNames(env.share()), (std::vector<std::string>{"4 Only", "1 Share hidden"}));
}

// Two elements of one token would make two profiles that the API tells apart by that token alone:
// removing it would leave the second one listed. The second element's roots join the first profile.
TEST(ShareSettingsTest, AProfileElementRepeatingATokenJoinsTheFirstProfile) {
    // Token 0 repeats across the two element kinds and token 9 within one kind. The names Copy and
    // Again are lost, since the first element decides the name.
    ShareDiskEnvironment env(settingsFile("<Share Token=\"0\" Name=\"Main\"><Directory>/a/</Directory></Share>"
                                          "<ShareProfile Token=\"9\" Name=\"Music\"><Directory>/m/</Directory>"
                                          "</ShareProfile>"
                                          "<ShareProfile Token=\"0\" Name=\"Copy\"><Directory>/b/</Directory>"
                                          "</ShareProfile>"
                                          "<ShareProfile Token=\"9\" Name=\"Again\"><Directory>/n/</Directory>"
                                          "</ShareProfile>"));
    EXPECT_EQ(profileNames(env.share()), (std::vector<std::string>{"0 Main", "9 Music", "1 Share hidden"}));
    // The roots of the repeated elements, /b/ and /n/, must carry the token of the profile they
    // joined.
    for (const auto& [path, token] : std::vector<std::pair<std::string, int>>{
             {"/a/", 0}, {"/b/", 0}, {"/m/", 9}, {"/n/", 9}}) {
        const auto root = env.share().getRootInfo(path);
        ASSERT_TRUE(root) << path;
        EXPECT_EQ(root->profiles, (std::set<int>{token})) << path;
    }
    EXPECT_TRUE(env.logged("The share profile Again has the token of the share profile Music and was merged into it"))
        << ::testing::PrintToString(env.logTexts());

    // One removal has to be enough: afterwards token 9 finds nothing, and /n/, which came from the
    // second element, goes too because it had no other profile.
    EXPECT_TRUE(env.share().removeProfile(9));
    EXPECT_FALSE(env.share().getShareProfile(9));
    EXPECT_FALSE(env.share().getRootInfo("/n/"));
}

TEST(ShareSettingsTest, ARootInsideAnotherIsDroppedWithAWarning) {
    // The two roots are in different profiles, which does not help: nesting is judged across the
    // whole share. The outer /a/ comes first in the file and stays.
    ShareDiskEnvironment env(settingsFile("<Share Token=\"0\" Name=\"Default\"><Directory>/a/</Directory></Share>"
                                          "<ShareProfile Token=\"3\" Name=\"P\"><Directory>/a/b/</Directory>"
                                          "</ShareProfile>"));
    EXPECT_TRUE(env.share().getRootInfo("/a/"));
    EXPECT_FALSE(env.share().getRootInfo("/a/b/"));
    EXPECT_TRUE(env.logged("The directory /a/b/ was not loaded: parent of this directory is shared in another "
                           "profile, which is not supported in this client version."))
        << ::testing::PrintToString(env.logTexts());
}

TEST(ShareSettingsTest, SavingAndLoadingKeepsProfilesRootsAndExcludes) {
    std::string saved;
    {
        ShareDiskEnvironment env;
        env.share().addProfile(std::make_shared<ShareProfile>("Music", 12));
        // The empty files are there so that the directories to be shared and excluded exist on
        // disk.
        env.files.write("Share/x/.keep", "");
        env.files.write("In/.keep", "");
        env.addRoot("Share/", "Stuff");
        auto incoming = std::make_shared<ShareDirectoryInfo>(env.path("In/"), "Inbox", true,
                                                             ShareManager::ProfileTokenSet{env.defaultProfile(), 12});
        ASSERT_TRUE(env.share().addRootDirectory(incoming));
        // The count covers both roots, the one from addRoot and the one added directly. The save
        // waits for them because a refresh time above 0 is expected of both after loading.
        ASSERT_TRUE(env.waitForCompletions(2));
        env.share().addExcludedPath(env.path("Share/x/"));
        env.settings().save();
        saved = env.config.read("Veskline.xml");
    }

    ShareDiskEnvironment env(saved);
    EXPECT_EQ(profileNames(env.share()),
              (std::vector<std::string>{std::to_string(env.defaultProfile()) + " Default", "12 Music",
                                        "1 Share hidden"}));
    ASSERT_EQ(env.share().getRootInfos().size(), 2u);
    for (const auto& root : env.share().getRootInfos()) {
        // Telling the roots apart by name keeps the checks independent of the order in which
        // getRootInfos returns them.
        const bool isIncoming = root->virtualName == "Inbox";
        EXPECT_EQ(root->incoming, isIncoming);
        EXPECT_GT(root->lastRefreshTime, 0);
        // Inbox was given the default profile and token 12, so it must come back with two tokens,
        // and Stuff with one.
        EXPECT_EQ(root->profiles.size(), isIncoming ? 2u : 1u);
    }
    EXPECT_EQ(env.share().getExcludedPaths().size(), 1u);
    // Looks into the raw text as well, to pin the element under which the excluded paths are
    // written.
    EXPECT_NE(saved.find("<NoShare>"), std::string::npos);
}

// The web API may make the hidden profile the default; that profile is never written, so the
// excluded paths and the choice of default must survive without it.
TEST(ShareSettingsTest, TheHiddenProfileAsTheDefaultKeepsTheExcludesAndStaysTheDefault) {
    // Both strings are declared outside the block because they are compared after the first
    // environment has ended.
    std::string saved;
    std::string excluded;
    {
        ShareDiskEnvironment env;
        env.share().addProfile(std::make_shared<ShareProfile>("Music", 12));
        env.files.write("Share/x/.keep", "");
        env.addRoot("Share/", "Stuff");
        excluded = env.path("Share/x/");
        env.share().addExcludedPath(excluded);
        // The default changes after the root and the excluded path were added, so Stuff keeps the
        // profile it got before, while the save runs with the hidden profile as the default.
        env.share().setDefaultProfile(ShareManager::PROFILE_HIDDEN);
        env.settings().save();
        saved = env.config.read("Veskline.xml");
    }

    ShareDiskEnvironment env(saved);
    EXPECT_EQ(env.defaultProfile(), ShareManager::PROFILE_HIDDEN);
    // No profile has the token 12345, so with the second argument true the lookup falls back to
    // the default, which must be the hidden profile.
    EXPECT_EQ(env.share().getShareProfile(12345, true)->token, ShareManager::PROFILE_HIDDEN);
    // The three are the former default, Music and the hidden profile. A fourth would mean that
    // loading had made a replacement default or a second hidden profile.
    EXPECT_EQ(profileNames(env.share()).size(), 3u) << ::testing::PrintToString(profileNames(env.share()));
    EXPECT_EQ(env.share().getExcludedPaths(), ShareValidator::StringSet{excluded});
    EXPECT_EQ(env.share().getRootInfos().size(), 1u);
}

// The web API may give a root the hidden profile, alone or beside others, and with the hidden
// profile as the default every new root has it alone; such roots must not be gone after a restart.
TEST(ShareSettingsTest, RootsOfTheHiddenProfileSurviveASave) {
    // The first pass leaves the normal default in place and the second makes the hidden profile
    // the default, with the same roots in both.
    for (const bool hiddenDefault : {false, true}) {
        SCOPED_TRACE(hiddenDefault);
        std::string saved;
        std::string excluded;
        std::string alonePath;
        std::string bothPath;
        int normalDefault = 0;
        {
            ShareDiskEnvironment env;
            normalDefault = env.defaultProfile();
            env.files.write("Alone/x/.keep", "");
            env.files.write("Both/.keep", "");
            // An ASSERT inside a lambda returns from the lambda alone, so a failed add is recorded
            // and the test goes on to the wait below.
            const auto add = [&env](const std::string& relative, const ShareManager::ProfileTokenSet& profiles) {
                ASSERT_TRUE(env.share().addRootDirectory(
                    std::make_shared<ShareDirectoryInfo>(env.path(relative), "", false, profiles)));
            };
            // The virtual name is passed empty, so the root takes the name of its directory, which
            // is checked as "Alone" after the reload.
            add("Alone/", {ShareManager::PROFILE_HIDDEN});
            add("Both/", {normalDefault, ShareManager::PROFILE_HIDDEN});
            alonePath = env.path("Alone/");
            bothPath = env.path("Both/");
            ASSERT_TRUE(env.waitForCompletions(2));
            excluded = env.path("Alone/x/");
            env.share().addExcludedPath(excluded);
            if (hiddenDefault)
                env.share().setDefaultProfile(ShareManager::PROFILE_HIDDEN);
            env.settings().save();
            saved = env.config.read("Veskline.xml");
        }

        ShareDiskEnvironment env(saved);
        const auto alone = env.share().getRootInfo(alonePath);
        ASSERT_TRUE(alone) << saved;
        // The token set must match exactly: a root that was hidden before the save must not come
        // back in the normal default profile as well.
        EXPECT_EQ(alone->profiles, ShareManager::ProfileTokenSet{ShareManager::PROFILE_HIDDEN});
        EXPECT_EQ(alone->virtualName, "Alone");
        const auto both = env.share().getRootInfo(bothPath);
        ASSERT_TRUE(both) << saved;
        EXPECT_EQ(both->profiles, (ShareManager::ProfileTokenSet{normalDefault, ShareManager::PROFILE_HIDDEN}));
        // Still two profiles, the normal default and the hidden one, so keeping the hidden roots
        // must not leave an additional profile behind.
        EXPECT_EQ(profileNames(env.share()).size(), 2u) << ::testing::PrintToString(profileNames(env.share()));
        EXPECT_EQ(env.share().getShareProfile(ShareManager::PROFILE_HIDDEN)->getName(), "Share hidden");
        EXPECT_EQ(env.defaultProfile(), hiddenDefault ? ShareManager::PROFILE_HIDDEN : normalDefault);
        EXPECT_EQ(env.share().getExcludedPaths(), ShareValidator::StringSet{excluded});
    }
}

TEST(ShareSettingsTest, VirtualNamesAreCleanedWhenRootsAreAddedOrUpdated) {
    ShareDiskEnvironment env;
    env.files.write("Share/a/.keep", "");
    // Either kind of separator in a virtual name turns into an underscore: "a/b" becomes "a_b"
    // here, and "c\d" becomes "c_d" in the update below.
    env.addRoot("Share/", "a/b");
    EXPECT_EQ(env.share().getRootInfo(env.path("Share/"))->virtualName, "a_b");
    // A path that is already a root is refused with false, and the existing root is left for
    // updateRootDirectory to change.
    EXPECT_FALSE(env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(env.path("Share/"), "Again")));

    auto update = std::make_shared<ShareDirectoryInfo>(env.path("Share/"), "c\\d", true,
                                                       ShareManager::ProfileTokenSet{env.defaultProfile()});
    EXPECT_TRUE(env.share().updateRootDirectory(update));
    EXPECT_EQ(env.share().getRootInfo(env.path("Share/"))->virtualName, "c_d");
    EXPECT_TRUE(env.share().getRootInfo(env.path("Share/"))->incoming);
    // An update does not add: for a path that is no root it returns false.
    EXPECT_FALSE(env.share().updateRootDirectory(std::make_shared<ShareDirectoryInfo>(env.path("None/"))));
}

// A caller checks the tokens before it adds or changes a root, and the profile may go in between: a
// root given a removed token would keep it, and no profile would write that root to the settings file.
TEST(ShareSettingsTest, RootsTakeOnlyTokensThatNameAProfile) {
    ShareDiskEnvironment env;
    const int gone = 7;
    const ShareManager::ProfileTokenSet onlyDefault{env.defaultProfile()};
    env.files.write("Share/a/.keep", "");
    env.files.write("Alone/a/.keep", "");
    // A known token beside an unknown one: the add succeeds with the unknown one dropped. The
    // passed object itself is changed, so the caller can see which profiles were kept.
    auto both = std::make_shared<ShareDirectoryInfo>(env.path("Share/"), "", false,
                                                     ShareManager::ProfileTokenSet{env.defaultProfile(), gone});
    ASSERT_TRUE(env.share().addRootDirectory(both));
    EXPECT_EQ(both->profiles, onlyDefault);
    EXPECT_EQ(env.share().getRootInfo(env.path("Share/"))->profiles, onlyDefault);

    // With no known token left the root would belong to no profile, so add and update throw
    // instead of returning false.
    const ShareManager::ProfileTokenSet onlyGone{gone};
    const auto refusal = "Share profile " + std::to_string(gone) + " was not found";
    try {
        env.share().addRootDirectory(std::make_shared<ShareDirectoryInfo>(env.path("Alone/"), "", false, onlyGone));
        // Reached by a plain return of either value, so a false result does not pass for the
        // expected exception.
        ADD_FAILURE() << "added";
    } catch (const ShareException& e) {
        EXPECT_EQ(e.getError(), refusal);
    }
    EXPECT_FALSE(env.share().getRootInfo(env.path("Alone/")));
    try {
        env.share().updateRootDirectory(std::make_shared<ShareDirectoryInfo>(env.path("Share/"), "New", true, onlyGone));
        ADD_FAILURE() << "updated";
    } catch (const ShareException& e) {
        EXPECT_EQ(e.getError(), refusal);
    }
    // The refused update must have changed nothing: the name is still the directory's "Share" and
    // not "New", and the incoming flag is still off.
    const auto kept = env.share().getRootInfo(env.path("Share/"));
    EXPECT_EQ(kept->profiles, onlyDefault);
    EXPECT_EQ(kept->virtualName, "Share");
    EXPECT_FALSE(kept->incoming);
    // One completion is due, from the single add that was accepted.
    ASSERT_TRUE(env.waitForCompletions(1));
}

} // namespace
} // namespace vesk
