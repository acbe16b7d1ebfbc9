/*
 * Checks the favourite users and favourite directories that FavoriteManager holds, along with the
 * events it sends and the changes it counts as worth a save. The fixture registers a recording
 * listener with the manager, and the tests compare the recorded events and isDirty() after each
 * group of calls. Users come from the client registry, either online through a join or offline
 * through a loaded record. Several tests call save() or clear the recorded events midway, so that
 * a later check sees just the calls after that point.
 */
#include <torvane/Client.h>
#include <torvane/FavoriteManager.h>
#include <torvane/OnlineUser.h>

#include <gtest/gtest.h>

#include "support/FavoritesEnvironment.h"

#include <ctime>
#include <string>
#include <vector>

namespace vesk {
namespace {

const std::string cidA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

// Writes each event down as a short text in order of arrival, so one comparison covers kind,
// number and order.
class UserEvents : public FavoriteManagerListener {
public:
    std::vector<std::string> seen;
    void on(FavoriteUserAdded, const FavoriteUser& u) noexcept override { seen.push_back("added " + u.nick); }
    void on(FavoriteUserRemoved, const FavoriteUser& u) noexcept override { seen.push_back("removed " + u.nick); }
    void on(FavoriteUserUpdated, const UserPtr&) noexcept override { seen.push_back("updated"); }
    void on(FavoriteDirectoriesUpdated) noexcept override { seen.push_back("directories"); }
};

class FavoriteManagerUsersTest : public ::testing::Test {
protected:
    FavoriteManagerUsersTest() { favorites().addListener(&events); }
    // The manager was given a pointer to events, so it must let go of it before the member is
    // destroyed.
    ~FavoriteManagerUsersTest() override { favorites().removeListener(&events); }

    static FavoriteManager& favorites() { return test::FavoritesEnvironment::favorites(); }
    static ClientManager& registry() { return test::FavoritesEnvironment::registry(); }
    // Gives a user for this CID even when no hub or offline record has named it, as the test of
    // the per-user choices relies on.
    static UserPtr userA() { return registry().getUser(CID(cidA)); }

    // Declared before events, so the environment is built first and outlives the listener.
    test::FavoritesEnvironment env;
    UserEvents events;
};

TEST_F(FavoriteManagerUsersTest, TheOwnUserIsNeitherFavouriteNorSaved) {
    const auto& me = registry().getOwnUser();
    favorites().addFavoriteUser(HintedUser(me, "adc://hub"));
    favorites().addSavedUser(me);
    EXPECT_FALSE(favorites().getFavoriteUser(me));
    EXPECT_FALSE(favorites().isDirty());
    EXPECT_TRUE(events.seen.empty());
}

TEST_F(FavoriteManagerUsersTest, ARecordTakesTheNickFromAnyHubAndKeepsTheHint) {
    const auto other = registry().createClient("adc://other");
    env.join(other, cidA, "amy", 5);
    favorites().addFavoriteUser(HintedUser(userA(), "adc://hint"));

    const auto record = favorites().getFavoriteUser(userA());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nick, "amy");
    EXPECT_EQ(record->url, "adc://hint");
    EXPECT_EQ(record->lastSeen, 0);
    EXPECT_EQ(record->cid, cidA);
    EXPECT_TRUE(userA()->isSet(User::FAVORITE));
    // Adding is written with the next save another change brings.
    EXPECT_FALSE(favorites().isDirty());

    favorites().addFavoriteUser(HintedUser(userA(), "adc://again"));
    EXPECT_EQ(events.seen, std::vector<std::string>{"added amy"});
    EXPECT_EQ(favorites().getFavoriteUser(userA())->url, "adc://hint");
}

TEST_F(FavoriteManagerUsersTest, AnOfflineUserComesFromItsOfflineRecord) {
    registry().loadUser(cidA, "adc://old", "olda", 1700000000);
    favorites().addFavoriteUser(HintedUser(userA(), "adc://hint"));
    const auto record = favorites().getFavoriteUser(userA());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nick, "olda");
    // Unlike for an online user, the address of the offline record wins over the hint, and its
    // time is taken along with it.
    EXPECT_EQ(record->url, "adc://old");
    EXPECT_EQ(record->lastSeen, 1700000000);
    EXPECT_EQ(favorites().getLastSeen(userA()), 1700000000);
}

TEST_F(FavoriteManagerUsersTest, LastSeenChangesOnlyWhenTheUserLeavesTheLastHub) {
    const auto one = registry().createClient("adc://one"), two = registry().createClient("adc://two");
    const auto first = env.join(one, cidA, "amy", 1);
    env.join(two, cidA, "amy", 2);
    favorites().addFavoriteUser(HintedUser(userA(), "adc://one"));
    events.seen.clear();

    env.part(first);
    // The user is still on the second hub, so the time stays 0 until partAll() ends the last
    // connection.
    EXPECT_EQ(favorites().getLastSeen(userA()), 0);
    // Taken before the user leaves, as a lower bound; both times may fall into the same second.
    const auto before = std::time(nullptr);
    env.partAll();
    EXPECT_GE(favorites().getLastSeen(userA()), before);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"updated", "updated"}));
    EXPECT_FALSE(favorites().isDirty());
}

TEST_F(FavoriteManagerUsersTest, PerUserChoicesAndRemoval) {
    favorites().addFavoriteUser(HintedUser(userA(), "adc://hub"));
    EXPECT_FALSE(favorites().hasSlot(userA()));
    favorites().setAutoGrant(userA(), true);
    EXPECT_TRUE(favorites().hasSlot(userA()));
    EXPECT_TRUE(favorites().isDirty());
    // Clears the pending change of setAutoGrant(), so the check below speaks for toggleSuperUser()
    // alone, which doesn't ask for a save.
    favorites().save();

    favorites().toggleSuperUser(userA());
    EXPECT_TRUE(favorites().getFavoriteUser(userA())->isSet(FavoriteUser::FLAG_SUPERUSER));
    EXPECT_FALSE(favorites().isDirty());
    favorites().setUserDescription(userA(), "fast");
    EXPECT_EQ(favorites().getFavoriteUser(userA())->description, "fast");

    favorites().removeFavoriteUser(userA());
    EXPECT_FALSE(userA()->isSet(User::FAVORITE));
    EXPECT_FALSE(favorites().getFavoriteUser(userA()));
    favorites().save();
    events.seen.clear();

    // Not a favourite: nothing to tell, still a save.
    favorites().removeFavoriteUser(userA());
    EXPECT_TRUE(events.seen.empty());
    EXPECT_TRUE(favorites().isDirty());
    // Setting a description on a user that isn't a favourite creates no record.
    favorites().setUserDescription(userA(), "ignored");
    EXPECT_FALSE(favorites().getFavoriteUser(userA()));
}

TEST_F(FavoriteManagerUsersTest, DirectoriesGroupByNameInByteOrder) {
    EXPECT_TRUE(favorites().setFavoriteDir("/data/b/", "Music"));
    favorites().setFavoriteDir("/data/a/", "Music");
    favorites().setFavoriteDir("/data/c/", "Films");
    // The path is the key: naming /data/c/ a second time moves it from "Films" to "Video". That
    // leaves three entries, and the group "Films" is gone.
    favorites().setFavoriteDir("/data/c/", "Video");
    EXPECT_EQ(favorites().getFavoriteDirectories().size(), 3u);
    EXPECT_EQ(favorites().getFavoriteDir("/data/c/").second, "Video");
    EXPECT_EQ(favorites().getFavoriteDir("/none/"), (std::pair<std::string, std::string>{}));
    // Within a group the paths are sorted, so /data/a/ comes first although /data/b/ was added
    // before it.
    const FavoriteManager::GroupedDirectoryMap expected = {{"Music", {"/data/a/", "/data/b/"}},
                                                           {"Video", {"/data/c/"}}};
    EXPECT_EQ(favorites().getGroupedFavoriteDirs(), expected);

    favorites().save();
    events.seen.clear();
    EXPECT_FALSE(favorites().removeFavoriteDir("/none/"));
    EXPECT_TRUE(events.seen.empty());
    EXPECT_FALSE(favorites().isDirty());
    EXPECT_TRUE(favorites().removeFavoriteDir("/data/a/"));
    EXPECT_FALSE(favorites().hasFavoriteDir("/data/a/"));
    // Replaces the whole map, so /data/b/ and /data/c/ are gone as well.
    favorites().setFavoriteDirs({{"/x/", "X"}});
    EXPECT_EQ(favorites().getFavoriteDirectories(), (FavoriteManager::FavoriteDirectoryMap{{"/x/", "X"}}));
    // One event for the directory that was removed and one for the replacement; the failed removal
    // of /none/ sent none.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"directories", "directories"}));
}

} // namespace
} // namespace vesk
