#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/ThrottleManager.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TestUserConnection.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace vesk
