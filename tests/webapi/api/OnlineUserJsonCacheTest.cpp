/*
 * Checks that a cache of users' JSON texts gives the same text as a fresh serialisation after
 * something has changed. Most tests go through expectChangeShown, which fills the cache, applies
 * one change and compares again. The changes reach beyond the user, to the hub client, the
 * settings and the country database, since the JSON draws on them too. The last two tests use
 * small caches to check the size limit and the lifetime of texts already handed out.
 */
#include "api/OnlineUserJsonCache.h"
#include "api/Serializer.h"

#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/GeoManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCountryDatabase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace webserver {
namespace {

using vesk::OnlineUserPtr;
using vesk::SettingsManager;
using vesk::User;

class OnlineUserJsonCacheTest : public ::testing::Test {
protected:
    vesk::Client& client() const { return *std::static_pointer_cast<vesk::Client>(hub.client()); }

    static std::string fresh(const OnlineUserPtr& user) {
        return Serializer::toJsonText(Serializer::onlineUserToJson(user));
    }

    // The cached text after the change equals a fresh serialisation, and differs from the text
    // before it, so that a stale text could not pass.
    void expectChangeShown(const OnlineUserPtr& user, const std::function<void()>& change, const std::string& name) {
        // Copies the string and, in doing so, fills the cache, so that the second getText meets an
        // entry that could be stale. A failed ASSERT leaves this helper only; the calling test
        // goes on.
        const auto before = *cache.getText(user);
        ASSERT_EQ(before, fresh(user)) << name;
        change();
        const auto after = *cache.getText(user);
        EXPECT_EQ(after, fresh(user)) << name;
        EXPECT_NE(after, before) << name << " does not show in the user's JSON";
    }

    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<SettingsManager, vesk::ConnectivityManager, vesk::TimerManager, vesk::ShareManager,
                                vesk::FavoriteManager, vesk::ClientManager, vesk::GeoManager>
        instances;
    vesk::test::HubUserFactory hub;
    OnlineUserJsonCache cache;
};

TEST_F(OnlineUserJsonCacheTest, EveryChangeOfWhatTheUserJsonShowsMakesANewText) {
    struct Case {
        const char* name;
        std::function<void(const OnlineUserPtr&)> change;
    };
    const auto field = [](const char* code, const char* value) {
        return [code, value](const OnlineUserPtr& user) { user->getIdentity().setField(code, value); };
    };
    const auto flag = [](User::UserFlags userFlag, bool set) {
        return [userFlag, set](const OnlineUserPtr& user) {
            set ? user->getUser()->setFlag(userFlag) : user->getUser()->unsetFlag(userFlag);
        };
    };
    // The hub name row changes the client and not the user. The last row replaces the identity
    // without a setField call on the old one, so a cache that tracked only such calls would keep
    // the old text.
    const std::vector<Case> cases = {
        {"nick change", field("NI", "renamed")},
        {"description", field("DE", "new description")},
        {"share size", field("SS", "123456789")},
        {"file count", field("SF", "42")},
        {"slots", field("SL", "7")},
        {"email", field("EM", "a@b.example")},
        {"tag", field("TA", "<Client V:2.0,M:A,H:1/0/0,S:3>")},
        {"away field", field("AW", "1")},
        {"away status", field("ST", "2")},
        {"operator", field("CT", "4")},
        {"hidden", field("HI", "1")},
        {"IPv4 address", field("I4", "10.0.0.5")},
        {"IPv6 address", field("I6", "fe80::1")},
        {"field removed", field("DE", "")},
        {"SID", [](const OnlineUserPtr& user) { user->getIdentity().setSID(user->getIdentity().getSID() + 100); }},
        {"favourite", flag(User::FAVORITE, true)},
        {"ignored", flag(User::IGNORED, true)},
        {"CCPM", flag(User::CCPM, true)},
        {"bot", flag(User::BOT, true)},
        {"offline", flag(User::ONLINE, false)},
        {"hub name", [this](const OnlineUserPtr&) { client().getHubIdentity().setField("NI", "Renamed hub"); }},
        {"whole identity replaced",
         [](const OnlineUserPtr& user) {
             vesk::Identity replacement(user->getUser(), user->getIdentity().getSID());
             replacement.setField("NI", "replacement");
             user->getIdentity() = replacement;
         }},
    };
    for (const auto& c : cases) {
        // Each case gets a new user with a description, which "field removed" needs in order to
        // show a difference. The renamed hub is shared and stays renamed for later cases.
        const auto user = hub.join(std::string("user-") + c.name, {{"DE", "description"}, {"AP", "Client"}});
        expectChangeShown(user, [&] { c.change(user); }, c.name);
    }
}

TEST_F(OnlineUserJsonCacheTest, AChangedConnectModeMakesANewText) {
    // Both sides get an IPv4 address and TCP4 before the first text is made, so updateConnectModes
    // is the one step left to the change. Its true result confirms that the mode changed.
    auto& me = client().getMyIdentity();
    me.setField("I4", "10.0.0.1");
    me.setField("SU", "TCP4");
    const auto user = hub.join("reachable", {{"I4", "10.0.0.9"}, {"SU", "TCP4"}});
    expectChangeShown(user, [&] { EXPECT_TRUE(user->getIdentity().updateConnectModes(me, client())); },
                      "connect mode");
}

TEST_F(OnlineUserJsonCacheTest, TheOwnUserFollowsTheHubsIncomingMode) {
    const auto self = hub.joinSelf("me");
    expectChangeShown(self,
                      [&] {
                          // The setting is stored before reloadSettings so that the client picks
                          // up the new value; the user object itself is not touched.
                          SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);
                          client().reloadSettings(false);
                      },
                      "incoming connections");
}

TEST_F(OnlineUserJsonCacheTest, AddressesFollowTheCountryDatabase) {
    if (!vesk::test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    const auto user = hub.join("located", {{"I4", "10.1.2.3"}});
    // The file has to be written before openDatabase reads it. The three steps build on each
    // other, each starting from the state the last one left, and none touches the user.
    ASSERT_TRUE(vesk::test::TestCountryDatabase::write(vesk::GeoManager::databasePath(), "FI"));
    expectChangeShown(user, [] { vesk::GeoManager::getInstance()->openDatabase(); }, "database opened");
    expectChangeShown(user,
                      [] {
                          SettingsManager::getInstance()->setStr(SettingsManager::CountryFormat,
                                                                 "%[2code] (%[continent])");
                      },
                      "country format");
    expectChangeShown(user, [] { vesk::GeoManager::getInstance()->closeDatabase(); }, "database closed");
}

TEST_F(OnlineUserJsonCacheTest, EachUserHasItsOwnTextAndAFullCacheStartsAfresh) {
    OnlineUserJsonCache small(2);
    const std::vector<OnlineUserPtr> users = {hub.join("first"), hub.join("second"), hub.join("third")};
    // Three users take turns in a cache for two, so the third finds it full, and the second pass
    // asks again for users whose texts may be gone. Kept or made anew, the text must be right.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& user : users) {
            EXPECT_EQ(*small.getText(user), fresh(user));
            EXPECT_LE(small.size(), 2u);
        }
    }
    EXPECT_NE(*small.getText(users[0]), *small.getText(users[1]));
}

TEST_F(OnlineUserJsonCacheTest, AHeldTextOutlivesItsEntryAndNeverChanges) {
    OnlineUserJsonCache small(1);
    const auto user = hub.join("holder", {{"DE", "before"}});
    const auto held = small.getText(user);
    const auto heldText = *held;
    // Compares the pointers, not the strings, so an equal copy would fail.
    EXPECT_EQ(small.getText(user), held) << "an unchanged user's text is shared, not made again";

    user->getIdentity().setField("DE", "after");
    const auto changed = small.getText(user);
    // With room for one, the other user's text pushes out the entry behind changed. Both earlier
    // texts must live on through the pointers returned, so a change may not rewrite an existing
    // string in place.
    small.getText(hub.join("other"));
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(*held, heldText);
    EXPECT_EQ(*changed, fresh(user));
    EXPECT_NE(*changed, heldText);
}

} // namespace
} // namespace webserver
