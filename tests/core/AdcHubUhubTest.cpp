#include <torvane/AdcCommand.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"
#include "support/ScriptedAdcClient.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

using test::ScriptedAdcClient;
using test::UhubProcess;

// Our hub client and bare ADC clients on a real uhub, over ADC and over ADCS.
class AdcHubUhubTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!UhubProcess::available())
            GTEST_SKIP() << "uhub is not installed";
        SettingsManager::getInstance()->setStr(SettingsManager::Nick, "torvane");
        if (tls())
            CryptoManager::getInstance()->setupCertificates();
    }

    bool tls() const { return GetParam(); }

    void startHub(UhubProcess::Options options = {}) {
        options.tls = tls();
        hub.emplace(options);
    }

    // The hub's address, its certificate pinned over TLS.
    std::string url() const { return tls() ? hub->url() + "/?kp=" + hub->keyprint() : hub->url(); }

    std::shared_ptr<AdcHub> joinAndWait() {
        auto client = environment.connect(url(), events);
        EXPECT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL))) << hub->log();
        return client;
    }

    std::unique_ptr<ScriptedAdcClient> bareClient(const std::string& nick) {
        auto client = std::make_unique<ScriptedAdcClient>(hub->getPort(), tls());
        client->login(nick);
        EXPECT_TRUE(client->waitForScript()) << client->failure();
        return client;
    }

    static ClientManager& registry() { return *ClientManager::getInstance(); }

    test::HubEvents events;
    test::HubClientEnvironment environment;
    std::optional<UhubProcess> hub;
};

TEST_P(AdcHubUhubTest, JoinChatPrivateMessagesAndPartAreSeenOnBothSides) {
    startHub();
    auto client = joinAndWait();
    const std::string ownSid = client->getMyIdentity().getSIDString();

    auto bob = bareClient("bob");
    const std::string bobSid = bob->getSid();
    EXPECT_TRUE(events.waitFor(events.joins, "bob"));
    EXPECT_NE(bob->waitForLine("BINF " + ownSid + " ").value_or("").find(" NItorvane "), std::string::npos);

    std::string error;
    ASSERT_TRUE(client->sendMessageHooked(OutgoingChatMessage("hello bob", nullptr, {}, false), error)) << error;
    EXPECT_EQ(bob->waitForLine("BMSG ").value_or(""), "BMSG " + ownSid + " hello\\sbob");
    bob->send("BMSG " + bobSid + " hi\\storvane");
    EXPECT_TRUE(events.waitFor(events.chats, "hi torvane"));

    const auto bobOnline = client->findUser(AdcCommand::toSID(bobSid));
    ASSERT_TRUE(bobOnline);
    ASSERT_TRUE(registry().sendPrivateMessage(HintedUser(bobOnline->getUser(), client->getHubUrl()),
                                              OutgoingChatMessage("just you", nullptr, {}, false), error, false))
        << error;
    EXPECT_EQ(bob->waitForLine("DMSG ").value_or(""), "DMSG " + ownSid + " " + bobSid + " just\\syou PM" + ownSid);
    bob->send("DMSG " + bobSid + " " + ownSid + " psst PM" + bobSid);
    EXPECT_TRUE(events.waitFor(events.privateMessages, "bob: psst"));

    auto carol = bareClient("carol");
    bob->disconnect();
    EXPECT_TRUE(events.waitFor(events.parts, "bob"));
    registry().removeClient(client);
    EXPECT_TRUE(carol->waitForLine("IQUI " + ownSid));
}

TEST_P(AdcHubUhubTest, RegisteredNickLogsInWithThePasswordGiven) {
    UhubProcess::Options options;
    options.registeredUsers = {{"torvane", "s3cret"}};
    startHub(options);
    auto client = environment.connect(url(), events);
    ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked")) << hub->log();
    client->password("s3cret");
    EXPECT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL))) << hub->log();
    EXPECT_TRUE(client->getMyIdentity().isRegistered());
}

INSTANTIATE_TEST_SUITE_P(AdcAndAdcs, AdcHubUhubTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Adcs" : "Adc"; });

} // namespace
} // namespace vesk
