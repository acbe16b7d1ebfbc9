#include <torvane/ConnectionQueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/TransferInfoManager.h>
#include <torvane/User.h>
#include <torvane/Util.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Every announcement as "event token" or "updated token flags".
class TransferEvents : public TransferInfoManagerListener {
public:
    void on(Added, const TransferInfoPtr& info) noexcept override { record("added " + info->getToken()); }
    void on(Updated, const TransferInfoPtr& info, int flags, bool) noexcept override {
        record("updated " + info->getToken() + " " + hex(flags));
    }
    void on(Removed, const TransferInfoPtr& info) noexcept override { record("removed " + info->getToken()); }
    void on(Failed, const TransferInfoPtr& info) noexcept override { record("failed " + info->getToken()); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(cs);
        return std::move(events);
    }

private:
    static std::string hex(int flags) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(flags));
        return text;
    }
    void record(const std::string& event) {
        std::lock_guard<std::mutex> l(cs);
        events.push_back(event);
    }

    std::mutex cs;
    std::vector<std::string> events;
};

class TransferInfoManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager().addListener(&events); }
    void TearDown() override { manager().removeListener(&events); }

    static TransferInfoManager& manager() { return *TransferInfoManager::getInstance(); }
    HintedUser alice() const { return HintedUser(online->getUser(), hub.client()->getHubUrl()); }
    ConnectionQueueItem item(ConnectionQueueItem::ConnectionType type, const std::string& token) const {
        return ConnectionQueueItem(alice(), type, token);
    }

    test::QueueTestEnvironment env;
    test::ScopedInstances<TransferInfoManager> instances;
    TransferEvents events;
    test::HubUserFactory hub;
    OnlineUserPtr online = hub.join("alice");
};

TEST_F(TransferInfoManagerTest, AQueuedDownloadShowsItsNextFileWhileConnecting) {
    std::string error;
    BundleAddData data("Rel", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 5000}};
    // The queue asks the connection manager for a connection, whose item gets the record.
    ASSERT_TRUE(env.queue().createDirectoryBundleHooked({env.config.path() + "dl/", alice(), nullptr}, data, files,
                                                        error))
        << error;
    const auto transfers = manager().getTransfers();
    ASSERT_EQ(transfers.size(), 1u);
    const auto& info = transfers.front();
    const auto fields = info->getFields();
    EXPECT_TRUE(info->isDownload());
    EXPECT_EQ(fields.statusString, "Connecting...");
    EXPECT_EQ(fields.type, 0);
    EXPECT_EQ(fields.target, env.config.path() + "dl/Rel/a.bin");
    EXPECT_EQ(fields.size, 5000);
    EXPECT_NE(fields.queueItemId, 0u);
    EXPECT_EQ(fields.state, TransferInfo::STATE_WAITING);
    EXPECT_EQ(manager().findTransfer(info->getId()), info);
    EXPECT_EQ(manager().findTransfer(info->getToken()), info);
    EXPECT_EQ(events.take(), std::vector<std::string>{"added " + info->getToken()});
}

TEST_F(TransferInfoManagerTest, ItemEventsChangeTheirRecordAndPrivateChatsHaveNone) {
    const auto chat = item(ConnectionQueueItem::CONNECTION_TYPE_PM, "pm");
    manager().on(ConnectionManagerListener::Added(), &chat);
    EXPECT_FALSE(manager().findTransfer("pm"));

    auto upload = item(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "up");
    manager().on(ConnectionManagerListener::Added(), &upload);
    const auto info = manager().findTransfer("up");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isDownload());
    EXPECT_EQ(info->getFields().type, TransferInfo::TYPE_NONE);

    manager().on(ConnectionManagerListener::Forced(), &upload);
    EXPECT_EQ(info->getFields().statusString, "Connecting (forced)...");
    upload.setHubHint("adc://other.example:1511");
    manager().on(ConnectionManagerListener::UserUpdated(), &upload);
    EXPECT_EQ(info->getFields().user.hint, "adc://other.example:1511");
    manager().on(ConnectionManagerListener::Updated(), &upload);
    EXPECT_EQ(info->getFields().statusString, "Connecting...");

    // A second failure in a row is not announced again.
    manager().on(ConnectionManagerListener::Failed(), &upload, "Connection timeout");
    manager().on(ConnectionManagerListener::Failed(), &upload, "Again");
    const auto fields = info->getFields();
    EXPECT_EQ(fields.statusString, "Connection timeout");
    EXPECT_EQ(fields.state, TransferInfo::STATE_FAILED);
    EXPECT_EQ(fields.speed, -1);
    EXPECT_EQ(fields.bytesTransferred, -1);

    manager().on(ConnectionManagerListener::Removed(), &upload);
    EXPECT_FALSE(manager().findTransfer("up"));
    EXPECT_EQ(events.take(), (std::vector<std::string>{"added up", "updated up 0x11", "updated up 0x80",
                                                       "updated up 0x409F", "updated up 0x651", "failed up",
                                                       "removed up"}));
}

TEST_F(TransferInfoManagerTest, AUserWithoutFullTthSupportFailsWithItsOwnText) {
    const auto download = item(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "down");
    manager().on(ConnectionManagerListener::Added(), &download);
    online->getUser()->setFlag(User::UNSUPPORTED_CLIENT);
    manager().on(ConnectionManagerListener::Failed(), &download, "Disconnected");
    EXPECT_EQ(manager().findTransfer("down")->getFields().statusString,
              "Remote client does not fully support TTH - cannot download");
}

TEST_F(TransferInfoManagerTest, AnIdIsDrawnAgainWhileAnotherRecordHoldsIt) {
    const auto first = item(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "first");
    const auto second = item(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "second");
    Util::seedRand(11);
    manager().on(ConnectionManagerListener::Added(), &first);
    Util::seedRand(11);
    manager().on(ConnectionManagerListener::Added(), &second);
    const auto firstInfo = manager().findTransfer("first");
    const auto secondInfo = manager().findTransfer("second");
    ASSERT_TRUE(firstInfo && secondInfo);
    EXPECT_NE(firstInfo->getId(), secondInfo->getId());
    EXPECT_EQ(manager().findTransfer(secondInfo->getId()), secondInfo);
}

} // namespace
} // namespace vesk
