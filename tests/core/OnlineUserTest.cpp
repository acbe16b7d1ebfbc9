/*
 * Checks an online user's link to its hub, its sorting by nick and the log path built from its
 * names. The fixture creates a hub client that is never connected, and the tests write identity
 * fields straight into the hub and user objects, as no network traffic fills them.
 */
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/LogManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/TimerManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk {
namespace {

// 39 base32 characters, the length of a 192-bit CID.
const std::string cidText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

class OnlineUserTest : public ::testing::Test {
protected:
    OnlineUserTest() {
        SettingsManager::getInstance()->setStr(SettingsManager::LogDirectory, logs.path());
        hub = ClientManager::getInstance()->createClient("adc://hub.example:1511");
    }
    // This body runs before the members are destroyed, so the client is removed while its manager
    // still exists.
    ~OnlineUserTest() override { ClientManager::getInstance()->removeAllClients(); }

    // Every user made here has the same CID, so tests must tell them apart by nick.
    OnlineUserPtr make(const std::string& nick, uint32_t sid = 1) {
        OnlineUserPtr user(new OnlineUser(ClientManager::getInstance()->getUser(CID(cidText)), hub, sid));
        user->getIdentity().setField("NI", nick);
        return user;
    }

    // Declared before the managers and therefore destroyed after them: the log directory outlives
    // the LogManager.
    test::TempDirectory logs;
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager> instances;
    ClientPtr hub;
};

TEST_F(OnlineUserTest, NamesItsHubAndKeepsItAlive) {
    // The count is taken before a user exists; one user must add exactly one reference and give it
    // back when the inner scope ends.
    const auto uses = hub.use_count();
    {
        const auto user = make("nick");
        EXPECT_EQ(hub.use_count(), uses + 1);
        EXPECT_EQ(user->getHubUrl(), "adc://hub.example:1511");
        // Until the hub has sent a name, its URL stands in for it.
        EXPECT_EQ(user->getHubName(), "adc://hub.example:1511");
        hub->getHubIdentity().setField("NI", "Hub Name");
        EXPECT_EQ(user->getHubName(), "Hub Name");
        EXPECT_EQ(user->getIdentity().getSID(), 1u);
        EXPECT_FALSE(user->supportsCcpm());
        user->getIdentity().setField("SU", "ADC0,CCPM");
        EXPECT_TRUE(user->supportsCcpm());
    }
    EXPECT_EQ(hub.use_count(), uses);
}

TEST_F(OnlineUserTest, NickSortIsByteOrder) {
    std::vector<OnlineUserPtr> users{make("bob"), make("Zed"), make("alice"), make("Ärne")};
    std::sort(users.begin(), users.end(), OnlineUser::NickSort());
    std::vector<std::string> nicks;
    for (const auto& user : users)
        nicks.push_back(user->getIdentity().getNick());
    // Bytes compare as unsigned: Z is 0x5A, a is 0x61, and Ä starts with 0xC3 in UTF-8. A
    // locale-aware or case-blind order would put alice first.
    EXPECT_EQ(nicks, (std::vector<std::string>{"Zed", "alice", "bob", "Ärne"}));
}

TEST_F(OnlineUserTest, LogPathsStayInTheLogDirectoryWhateverTheNames) {
    SettingsManager::getInstance()->setStr(SettingsManager::LogFilePrivateChat, "%[hubNI]/%[myNI]/%[userNI].log");
    hub->getHubIdentity().setField("NI", "../../hub/..\\name");
    hub->getMyIdentity().setField("NI", "../me");
    for (const std::string nick : {"../x", "..", "/etc/passwd", "a/../../b", "..\\..\\c"}) {
        // Normalising resolves each ".." in the text alone, without the file having to exist. With
        // a root of /tmp/logs/, a path /tmp/logs/../x.log becomes /tmp/x.log and fails the prefix
        // check below.
        const auto path = std::filesystem::path(make(nick)->getLogPath()).lexically_normal().string();
        const auto root = std::filesystem::path(logs.path()).lexically_normal().string();
        EXPECT_EQ(path.compare(0, root.size(), root), 0) << nick << " -> " << path;
        EXPECT_EQ(path.find("/../"), std::string::npos) << nick << " -> " << path;
    }
}

} // namespace
} // namespace vesk
