/*
 * Exercises the registry of users: creation from a CID text or from nick and hub, the offline
 * record kept beside a user, the process's own identity, and the test for incoming connectivity.
 * Users are compared by pointer, because two lookups of the same identity must end at one shared
 * object. The singletons come from a scoped holder in the fixture or in the test itself, and
 * settings are written through SettingsManager before the registry is asked for what depends on
 * them.
 */
#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TigerHash.h>

#include <gtest/gtest.h>

#include "support/RunTogether.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

// 39 characters of Base32 hold the 192 bits of a CID: 38 give 190 bits and the last adds 2,
// leaving 3 spare bits. The final A keeps those spare bits zero, so toBase32 can return exactly
// this text.
const std::string cidText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

class ClientManagerUsersTest : public ::testing::Test {
protected:
    static ClientManager& registry() { return *ClientManager::getInstance(); }

    test::ScopedInstances<SettingsManager, ClientManager> instances;
};

TEST_F(ClientManagerUsersTest, OneUserPerCidKeepsItsFirstOfflineRecord) {
    const auto first = registry().loadUser(cidText, "adc://hub.example:1511", "nick", 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getCID().toBase32(), cidText);
    const auto again = registry().loadUser(cidText, "adc://other.example:1511", "other", 200);
    EXPECT_EQ(first.get(), again.get());

    // The first record stays; a later load only brings a newer time.
    const auto offline = registry().findOfflineUser(first->getCID());
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->nick, "nick");
    EXPECT_EQ(offline->hubUrl, "adc://hub.example:1511");
    EXPECT_EQ(offline->lastSeen, 200);
    // Time 0 is older than the stored 200, so lastSeen must not go backwards.
    registry().loadUser(cidText, "adc://other.example:1511", "other", 0);
    EXPECT_EQ(registry().findOfflineUser(first->getCID())->lastSeen, 200);

    // Without both a nick and a hub the record stays as it was.
    registry().loadUser(cidText, "", "third", 300);
    EXPECT_EQ(registry().findOfflineUser(first->getCID())->nick, "nick");
    EXPECT_EQ(registry().findOfflineUser(first->getCID())->lastSeen, 200);
}

TEST_F(ClientManagerUsersTest, OnlyCidsOfTheRightLengthMakeUsers) {
    // 38, 40 and 0 characters, against the 39 that are accepted.
    EXPECT_FALSE(registry().loadUser(cidText.substr(1), "adc://hub", "nick", 0));
    EXPECT_FALSE(registry().loadUser(cidText + "A", "adc://hub", "nick", 0));
    EXPECT_FALSE(registry().loadUser("", "adc://hub", "nick", 0));
    // A text one character too long must not be cut down to the valid CID and recorded under it.
    EXPECT_FALSE(registry().findOfflineUser(CID(cidText)));
}

TEST_F(ClientManagerUsersTest, FlagsAreSetAndClearedOneByOne) {
    // Empty nick and hub still give a user; they only leave the offline record alone.
    const auto user = registry().loadUser(cidText, "", "", 0);
    user->setFlag(User::FAVORITE);
    user->setFlag(User::TLS);
    user->unsetFlag(User::TLS);
    EXPECT_TRUE(user->isSet(User::FAVORITE));
    EXPECT_FALSE(user->isSet(User::TLS));
}

TEST_F(ClientManagerUsersTest, NmdcUsersAreKnownByNickAndHubWithoutCase) {
    const auto user = registry().getUser("Nick", "DCHUB://Hub.Example:411");
    EXPECT_TRUE(user->isSet(User::NMDC));
    EXPECT_EQ(registry().getUser("nick", "dchub://hub.example:411"), user);
    // The CID is derived from nick and hub with case folded, so NICK leads to the user made as
    // Nick.
    EXPECT_EQ(user->getCID(), ClientManager::makeNmdcCid("NICK", "dchub://hub.example:411"));
    EXPECT_NE(registry().getUser("nick", "dchub://other.example:411"), user);

    // A user first met by CID takes the flag when found by nick.
    const auto byCid = registry().getUser(ClientManager::makeNmdcCid("second", "dchub://hub.example:411"));
    // A bare CID does not tell the protocol, so the flag is still unset here.
    EXPECT_FALSE(byCid->isSet(User::NMDC));
    EXPECT_EQ(registry().getUser("second", "dchub://hub.example:411"), byCid);
    EXPECT_TRUE(byCid->isSet(User::NMDC));
}

TEST_F(ClientManagerUsersTest, TheOwnCidGivesTheOwnUser) {
    const auto& own = registry().getOwnUser();
    EXPECT_EQ(own->getCID(), registry().getOwnCid());
    EXPECT_EQ(registry().getUser(registry().getOwnCid()), own);
    EXPECT_EQ(registry().findUser(registry().getOwnCid()), own);
}

// Hub threads ask for the own user at once while it is made on first use; ThreadSanitizer shows
// a race on the cached user there.
TEST_F(ClientManagerUsersTest, TheOwnUserIsMadeOnceForThreadsThatAskAtOnce) {
    // Guards only the vector. The getOwnUser call stays outside the lock so that the threads can
    // really overlap in it.
    std::mutex mutex;
    std::vector<User*> seen;
    test::runTogether(4, [&] {
        const auto own = registry().getOwnUser();
        std::lock_guard<std::mutex> l(mutex);
        seen.push_back(own.get());
        return true;
    });
    // Without this check, an empty or short vector would let the loop below pass with too little
    // compared.
    ASSERT_EQ(seen.size(), 4u);
    for (auto* own : seen)
        EXPECT_EQ(own, registry().findUser(registry().getOwnCid()).get());
}

CID tigerOf(const CID& pid) {
    TigerHash tiger;
    // Hashes the raw CID::SIZE bytes, not their Base32 text.
    tiger.update(pid.data(), CID::SIZE);
    return CID(tiger.finalize());
}

TEST(ClientManagerOwnIdsTest, TheCidFollowsThePrivateIdThatTheLoadedSettingsHold) {
    // Declared before the instances, so the directory is destroyed after them.
    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, ClientManager> instances;
    auto& settings = *SettingsManager::getInstance();
    auto& registry = *ClientManager::getInstance();
    const CID first = CID::generate();
    // Has to come before the first getOwnPid or getOwnCid, which fixes the value until the next
    // load.
    settings.setStr(SettingsManager::CID, first.toBase32());
    EXPECT_EQ(registry.getOwnPid(), first);
    EXPECT_EQ(registry.getOwnCid(), tigerOf(first));

    // Read once; a load brings the setting in force again.
    const CID second = CID::generate();
    settings.setStr(SettingsManager::CID, second.toBase32());
    EXPECT_EQ(registry.getOwnCid(), tigerOf(first));
    settings.load([](const std::string&, bool, bool) { return true; });
    EXPECT_EQ(registry.getOwnPid(), second);
    EXPECT_EQ(registry.getOwnCid(), tigerOf(second));
}

TEST(ClientManagerConnectivityTest, IncomingConnectionsNeedOneFamilyThatTakesThem) {
    test::ScopedInstances<SettingsManager, ConnectivityManager, ClientManager> instances;
    auto* settings = SettingsManager::getInstance();
    // In these rows 0 or 1 in either family is enough, and 2 or -1 gives nothing: {2, 1} passes
    // through v6 alone, {0, 2} through v4 alone.
    const struct {
        int v4, v6;
        bool incoming;
    } cases[] = {{2, 2, false}, {-1, 2, false}, {-1, -1, false}, {0, 2, true}, {2, 1, true}, {-1, 0, true}};
    for (const auto& tc : cases) {
        // The same instances serve every row, so the answer must follow the current settings and
        // not an earlier result.
        settings->setInt(SettingsManager::IncomingConnections, tc.v4);
        settings->setInt(SettingsManager::IncomingConnections6, tc.v6);
        EXPECT_EQ(ClientManager::getInstance()->hasIncomingConnectivity(), tc.incoming) << tc.v4 << " " << tc.v6;
    }
}

} // namespace
} // namespace vesk
