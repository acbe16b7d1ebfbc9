#include <torvane/ConnectivityManager.h>
#include <torvane/SettingHolder.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk {
namespace {

class SettingHolderTest : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;
    std::vector<std::string> messages;

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }

    SettingHolder makeHolder() {
        return SettingHolder([this](const std::string& text) { messages.push_back(text); });
    }
};

TEST_F(SettingHolderTest, ANonPositiveDisconnectSpeedBecomesOneEvenWhenUntouched) {
    settings().setInt(SettingsManager::DisconnectSpeed, 0);
    auto holder = makeHolder();
    holder.apply();
    EXPECT_EQ(settings().getInt(SettingsManager::DisconnectSpeed), 1);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SettingHolderTest, AChangedProxyIsAskedForItsRelayAndItsFailureReported) {
    auto holder = makeHolder();
    const auto closedPort = test::freeLoopbackPort();
    settings().setInt(SettingsManager::OutgoingConnections, 1);
    settings().setStr(SettingsManager::SocksServer, "127.0.0.1");
    settings().setInt(SettingsManager::SocksPort, std::stoi(closedPort));

    holder.apply();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].empty());

    messages.clear();
    auto unchanged = makeHolder();
    unchanged.apply();
    EXPECT_TRUE(messages.empty()) << "the proxy is asked only when its settings changed";
}

TEST(SettingHolderHubTest, HubsHearOfAnAnnouncedSettingAndOfNothingWhenNothingChanged) {
    test::HubEvents events;
    test::HubClientEnvironment environment;
    test::ScriptedAdcHub hub;
    hub.login();
    environment.connect(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
    ASSERT_TRUE(hub.waitForLine("BINF AAAB ID")) << "the login's own INF";

    SettingHolder holder(nullptr);
    SettingsManager::getInstance()->setStr(SettingsManager::Description, "new words");
    holder.apply();
    // Only the changed fields, among them the hub count that the finished login raised.
    EXPECT_EQ(hub.waitForLine("BINF").value_or("(none)"), "BINF AAAB DEnew\\swords HN1");

    SettingHolder(nullptr).apply();
    EXPECT_FALSE(hub.waitForLine("BINF", std::chrono::milliseconds(200)));
}

} // namespace
} // namespace vesk
