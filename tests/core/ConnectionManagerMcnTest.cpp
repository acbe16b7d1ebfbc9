#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ThrottleManager.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TestUserConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

class ConnectionManagerMcnTest : public ::testing::Test {
protected:
    static ConnectionManager& manager() { return *ConnectionManager::getInstance(); }
    HintedUser alice() const { return HintedUser(online->getUser(), hub.client()->getHubUrl()); }

    test::QueueTestEnvironment env;
    // The connection limits read the throttle's figures.
    test::ScopedInstances<ThrottleManager> throttle;
    test::HubUserFactory hub;
    OnlineUserPtr online = hub.join("alice");
};

TEST_F(ConnectionManagerMcnTest, ARunningMcnConnectionAsksForOneMoreOnlyWhileNoneIsPending) {
    const auto first = test::makeUserConnection(alice(), "unknown", UserConnection::FLAG_MCN1);
    // Nothing queued for the user: no new connection.
    manager().addRunningMCN(first.get());
    EXPECT_TRUE(env.connectionRequests().empty());

    std::string error;
    BundleAddData data("Rel", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 5000000}};
    ASSERT_TRUE(env.queue().createDirectoryBundleHooked({env.config.path() + "dl/", alice(), nullptr}, data, files,
                                                        error))
        << error;
    ASSERT_EQ(env.connectionRequests().size(), 1u);

    manager().addRunningMCN(first.get());
    const auto requests = env.connectionRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The first item still waits for its connection, so the new one's start asks for nothing more.
    const auto second = test::makeUserConnection(alice(), requests[1].token, UserConnection::FLAG_MCN1);
    manager().addRunningMCN(second.get());
    EXPECT_EQ(env.connectionRequests().size(), 2u);
}

// Two parallel connections that start a download at once, with no item of the user waiting, ask for
// one more between them, as one connection alone would.
TEST_F(ConnectionManagerMcnTest, TwoConnectionsStartingAtOnceAskForOneMoreBetweenThem) {
    SettingsManager::getInstance()->setBool(SettingsManager::MCNAutoDetect, false);
    SettingsManager::getInstance()->setInt(SettingsManager::MaxMCNDownloads, 0);
    std::string error;
    BundleAddData data("Rel", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 5000000}};
    const auto added = env.queue().createDirectoryBundleHooked({env.config.path() + "dl/", alice(), nullptr}, data,
                                                               files, error);
    ASSERT_TRUE(added) << error;
    const auto bundle = added->bundleOutcome.bundle;

    std::vector<std::unique_ptr<UserConnection>> connections;
    size_t started = 0;
    // Every item asked for so far runs; with the bundle paused none asks for another.
    const auto runAllAsked = [&] {
        env.queue().setBundlePriority(bundle, Priority::PAUSED_FORCE, false, 0);
        const auto requests = env.connectionRequests();
        for (; started < requests.size(); ++started) {
            connections.push_back(
                test::makeUserConnection(alice(), requests[started].token, UserConnection::FLAG_MCN1));
            manager().addRunningMCN(connections.back().get());
        }
        env.queue().setBundlePriority(bundle, Priority::NORMAL, false, 0);
    };
    // The first item is no parallel one; the unknown connection asks for the first parallel one.
    const auto unknown = test::makeUserConnection(alice(), "unknown", UserConnection::FLAG_MCN1);
    manager().addRunningMCN(unknown.get());
    runAllAsked();
    ASSERT_TRUE(env.connectionRequests().size() >= 2u);
    manager().addRunningMCN(connections.back().get());
    runAllAsked();

    for (int round = 0; round < 8; ++round) {
        const auto before = env.connectionRequests().size();
        auto* first = connections[connections.size() - 1].get();
        auto* second = connections[connections.size() - 2].get();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> starts;
        for (auto* connection : {first, second})
            starts.emplace_back([&, connection] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                manager().addRunningMCN(connection);
            });
        while (ready.load() < 2)
            std::this_thread::yield();
        go = true;
        for (auto& start : starts)
            start.join();
        EXPECT_EQ(env.connectionRequests().size(), before + 1) << "round " << round;
        runAllAsked();
    }
}

} // namespace
} // namespace vesk
