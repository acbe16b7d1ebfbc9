#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/DownloadManager.h>
#include <torvane/NmdcHub.h>
#include <torvane/QueueManager.h>
#include <torvane/StartupLoader.h>

#include "support/EventNames.h"
#include "support/HubClientEnvironment.h"
#include "support/ScriptedNmdcHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;

class FailedAttempts : public ConnectionManagerListener {
public:
    void on(Added, const ConnectionQueueItem* item) noexcept override { tokens.add(item->getToken()); }
    void on(Failed, const ConnectionQueueItem*, const std::string& reason) noexcept override { names.add(reason); }
    test::EventNames names;
    test::EventNames tokens;
};

// A passive client with a file queued from a peer on a scripted NMDC hub that swallows the
// attempts' $RevConnectToMe, so the peer never connects.
class ConnectionAttemptTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsManager::getInstance()->setStr(SettingsManager::Nick, "tester");
        SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        QueueManager::getInstance()->loadQueue(loader);
        ConnectionManager::getInstance()->addListener(&failures);

        test::ScriptedNmdcHub::Login login;
        login.nick = "tester";
        login.usersBefore = test::nmdcMyInfo("silent", "a user", "<++ V:0.868,M:P,H:1/0/0,S:3>") + "|";
        hub.login(login);
        client = env.connect<NmdcHub>(hub.url(), events);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        ASSERT_TRUE(events.waitFor(events.joins, "silent"));
        const auto peer = client->findUser(std::string("silent"));
        ASSERT_TRUE(peer);

        BundleAddData data("Rel", Priority::DEFAULT, 0);
        BundleFileAddDataList files = {
            {"notes.txt", TTHValue(std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ")), 5000}};
        std::string error;
        ASSERT_TRUE(QueueManager::getInstance()->createDirectoryBundleHooked(
            {env.config.path() + "dl/", HintedUser(peer->getUser(), client->getHubUrl()), nullptr}, data, files, error))
            << error;
    }
    void TearDown() override { ConnectionManager::getInstance()->removeListener(&failures); }

    test::HubEvents events;
    test::HubClientEnvironment env;
    test::ScopedInstances<DownloadManager> transfers;
    FailedAttempts failures;
    test::ScriptedNmdcHub hub;
    std::shared_ptr<NmdcHub> client;
};

// A download attempt that the hub passed on but the peer never answered fails "Connection timeout"
// after 50 s on the timer's clock, and the item waits for its next attempt.
TEST_F(ConnectionAttemptTimeoutTest, AnUnansweredAttemptFailsAfterFiftySeconds) {
    env.passTime(1000ms);
    ASSERT_TRUE(hub.waitForLine("$RevConnectToMe tester silent")) << hub.failure();
    EXPECT_EQ(failures.names.countPrefix(""), 0u);

    env.passTime(49s);
    EXPECT_EQ(failures.names.countPrefix(""), 0u) << "still within 50 s";
    env.passTime(2s);
    EXPECT_EQ(failures.names.events(), std::vector<std::string>{"Connection timeout"});
    // The next attempt follows the back-off, a minute after the first.
    env.passTime(10s);
    EXPECT_TRUE(hub.waitForLine("$RevConnectToMe tester silent")) << "a second attempt";
}

// A forced retry of an item that failed for good times out like any other attempt, and the item
// then waits for the next forced retry again.
TEST_F(ConnectionAttemptTimeoutTest, AnUnansweredForcedRetryOfAFatalFailureTimesOutToo) {
    env.passTime(1000ms);
    ASSERT_TRUE(hub.waitForLine("$RevConnectToMe tester silent")) << hub.failure();
    const auto tokens = failures.tokens.events();
    ASSERT_EQ(1u, tokens.size());
    auto& manager = *ConnectionManager::getInstance();
    manager.failDownload(tokens.front(), "Refused", true);
    ASSERT_EQ(failures.names.events(), std::vector<std::string>{"Refused"});

    manager.force(tokens.front());
    env.passTime(1000ms);
    ASSERT_TRUE(hub.waitForLine("$RevConnectToMe tester silent")) << "the forced retry";
    env.passTime(51s);
    EXPECT_EQ(failures.names.events(), (std::vector<std::string>{"Refused", "Connection timeout"}));

    env.passTime(3min);
    EXPECT_FALSE(hub.waitForLine("$RevConnectToMe tester silent", 300ms))
        << "a fatal failure still waits for the next forced retry";
}

} // namespace
} // namespace vesk
