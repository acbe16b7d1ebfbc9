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
    void on(Failed, const ConnectionQueueItem*, const std::string& reason) noexcept override { names.add(reason); }
    test::EventNames names;
};

// A download attempt that the hub passed on but the peer never answered fails "Connection timeout"
// after 50 s on the timer's clock, and the item waits for its next attempt.
TEST(ConnectionAttemptTimeoutTest, AnUnansweredAttemptFailsAfterFiftySeconds) {
    test::HubEvents events;
    test::HubClientEnvironment env;
    SettingsManager::getInstance()->setStr(SettingsManager::Nick, "tester");
    // Passive: the attempt is a $RevConnectToMe, which the scripted hub swallows.
    SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);
    test::ScopedInstances<DownloadManager> transfers;
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    QueueManager::getInstance()->loadQueue(loader);
    FailedAttempts failures;
    ConnectionManager::getInstance()->addListener(&failures);

    test::ScriptedNmdcHub hub;
    test::ScriptedNmdcHub::Login login;
    login.nick = "tester";
    login.usersBefore = test::nmdcMyInfo("silent", "a user", "<++ V:0.868,M:P,H:1/0/0,S:3>") + "|";
    hub.login(login);
    const auto client = env.connect<NmdcHub>(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(events.waitFor(events.joins, "silent"));
    const auto peer = client->findUser(std::string("silent"));
    ASSERT_TRUE(peer);

    BundleAddData data("Rel", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"notes.txt", TTHValue(std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ")), 5000}};
    std::string error;
    ASSERT_TRUE(QueueManager::getInstance()->createDirectoryBundleHooked(
        {env.config.path() + "dl/", HintedUser(peer->getUser(), client->getHubUrl()), nullptr}, data, files, error))
        << error;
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
    ConnectionManager::getInstance()->removeListener(&failures);
}

} // namespace
} // namespace vesk
