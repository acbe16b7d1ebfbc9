#include <torvane/ClientManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <string>

namespace vesk {
namespace {

const std::string cidText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

class ClientManagerUsersTest : public ::testing::Test {
protected:
    static ClientManager& registry() { return *ClientManager::getInstance(); }

    test::ScopedInstances<ClientManager> instances;
};

TEST_F(ClientManagerUsersTest, OneUserPerCidKeepsItsLastOfflineRecord) {
    const auto first = registry().loadUser(cidText, "adc://hub.example:1511", "nick", 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getCID().toBase32(), cidText);
    const auto again = registry().loadUser(cidText, "adc://other.example:1511", "other", 200);
    EXPECT_EQ(first.get(), again.get());

    const auto offline = registry().findOfflineUser(first->getCID());
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->nick, "other");
    EXPECT_EQ(offline->hubUrl, "adc://other.example:1511");
    EXPECT_EQ(offline->lastSeen, 200);

    // Without both a nick and a hub the record stays as it was.
    registry().loadUser(cidText, "", "third", 300);
    EXPECT_EQ(registry().findOfflineUser(first->getCID())->nick, "other");
}

TEST_F(ClientManagerUsersTest, OnlyCidsOfTheRightLengthMakeUsers) {
    EXPECT_FALSE(registry().loadUser(cidText.substr(1), "adc://hub", "nick", 0));
    EXPECT_FALSE(registry().loadUser(cidText + "A", "adc://hub", "nick", 0));
    EXPECT_FALSE(registry().loadUser("", "adc://hub", "nick", 0));
    EXPECT_FALSE(registry().findOfflineUser(CID(cidText)));
}

TEST_F(ClientManagerUsersTest, FlagsAreSetAndClearedOneByOne) {
    const auto user = registry().loadUser(cidText, "", "", 0);
    user->setFlag(User::FAVORITE);
    user->setFlag(User::TLS);
    user->unsetFlag(User::TLS);
    EXPECT_TRUE(user->isSet(User::FAVORITE));
    EXPECT_FALSE(user->isSet(User::TLS));
}

} // namespace
} // namespace vesk
