/*
 * Checks the records TransferInfoManager keeps for connections: which events create, change and
 * remove them, and what is announced. Apart from the queue test, the tests call the manager's
 * handlers directly with a ConnectionQueueItem or a test download, and the token both carry leads
 * to the same record. TransferEvents collects the announcements, so a test can compare their exact
 * order as well as the record's fields. A connection's Added event opens the life of a record and
 * its Removed event ends it; download events in between move it through its states.
 */
#include <torvane/ConnectionQueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/TransferInfoManager.h>
#include <torvane/User.h>
#include <torvane/Util.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Every announcement as "event token" or "updated token flags".
class TransferEvents : public TransferInfoManagerListener {
public:
    void on(Added, const TransferInfoPtr& info) noexcept override { record("added " + info->getToken()); }
    // The final bool is not recorded; the tests compare the token and the exact flags mask.
    void on(Updated, const TransferInfoPtr& info, int flags, bool) noexcept override {
        record("updated " + info->getToken() + " " + hex(flags));
    }
    void on(Removed, const TransferInfoPtr& info) noexcept override { record("removed " + info->getToken()); }
    void on(Failed, const TransferInfoPtr& info) noexcept override { record("failed " + info->getToken()); }
    void on(Starting, const TransferInfoPtr& info) noexcept override { record("starting " + info->getToken()); }
    void on(Completed, const TransferInfoPtr& info) noexcept override { record("completed " + info->getToken()); }
    // Stores the number of records instead of their tokens, since one tick covers a whole list.
    void on(Tick, const TransferInfoList& infos, int flags) noexcept override {
        record("tick " + std::to_string(infos.size()) + " " + hex(flags));
    }

    // Moving the vector out leaves the member empty, so the next call returns just the events that
    // follow. Tests also call it for that effect alone, to drop the events of their set-up.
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
    // The listener is removed while both sides still exist: events is declared after instances and
    // so is destroyed before the manager.
    void TearDown() override { manager().removeListener(&events); }

    static TransferInfoManager& manager() { return *TransferInfoManager::getInstance(); }
    HintedUser alice() const { return HintedUser(online->getUser(), hub.client()->getHubUrl()); }
    // The token is chosen by the test and is what it later passes to findTransfer to get at the
    // record.
    ConnectionQueueItem item(ConnectionQueueItem::ConnectionType type, const std::string& token) const {
        return ConnectionQueueItem(alice(), type, token);
    }

    test::QueueTestEnvironment env;
    test::ScopedInstances<TransferInfoManager> instances;
    TransferEvents events;
    test::HubUserFactory hub;
    // Has to stay below hub, as its initialiser calls hub.join() and members are set up in order
    // of declaration.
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
    // Just one announcement: target, size and queue item id are filled in without an update of
    // their own.
    EXPECT_EQ(events.take(), std::vector<std::string>{"added " + info->getToken()});
}

TEST_F(TransferInfoManagerTest, ItemEventsChangeTheirRecordAndPrivateChatsHaveNone) {
    const auto chat = item(ConnectionQueueItem::CONNECTION_TYPE_PM, "pm");
    manager().on(ConnectionManagerListener::Added(), &chat);
    EXPECT_FALSE(manager().findTransfer("pm"));

    auto upload = item(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "up");
    manager().on(ConnectionManagerListener::Added(), &upload);
    // The same pointer is read again after the later events, which shows that the manager changes
    // the record in place instead of replacing it.
    const auto info = manager().findTransfer("up");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isDownload());
    EXPECT_EQ(info->getFields().type, TransferInfo::TYPE_NONE);

    manager().on(ConnectionManagerListener::Forced(), &upload);
    EXPECT_EQ(info->getFields().statusString, "Connecting (forced)...");
    upload.setHubHint("adc://other.example:1511");
    manager().on(ConnectionManagerListener::UserUpdated(), &upload);
    EXPECT_EQ(info->getFields().user.hint, "adc://other.example:1511");
    // An ordinary update takes the forced text back.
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
    // A failure gives two announcements, the update with the new fields and then the failure
    // itself. The private chat and the repeated failure leave no trace in the list.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"added up", "updated up 0x11", "updated up 0x80",
                                                       "updated up 0x409F", "updated up 0x651", "failed up",
                                                       "removed up"}));
}

// A peer picks the tokens of the connections it opens: its chat may carry the token of its upload.
TEST_F(TransferInfoManagerTest, AChatSharingATransfersTokenLeavesItsRecordWhenItCloses) {
    const auto upload = item(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "shared");
    const auto chat = item(ConnectionQueueItem::CONNECTION_TYPE_PM, "shared");
    manager().on(ConnectionManagerListener::Added(), &upload);
    manager().on(ConnectionManagerListener::Added(), &chat);
    // A lookup by token alone would find the upload's record here and drop it; the item's type has
    // to count too.
    manager().on(ConnectionManagerListener::Removed(), &chat);
    EXPECT_TRUE(manager().findTransfer("shared"));
    EXPECT_EQ(events.take(), std::vector<std::string>{"added shared"});
}

TEST_F(TransferInfoManagerTest, AUserWithoutFullTthSupportFailsWithItsOwnText) {
    const auto download = item(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "down");
    manager().on(ConnectionManagerListener::Added(), &download);
    // Set after the record was made, so the flag is looked at when the failure arrives, and its
    // text replaces the given reason.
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
    // The same seed makes the generator repeat itself, so the second record first draws the id the
    // first one holds and has to draw again. Otherwise one id would stand for two records.
    Util::seedRand(11);
    manager().on(ConnectionManagerListener::Added(), &second);
    const auto firstInfo = manager().findTransfer("first");
    const auto secondInfo = manager().findTransfer("second");
    ASSERT_TRUE(firstInfo && secondInfo);
    EXPECT_NE(firstInfo->getId(), secondInfo->getId());
    EXPECT_EQ(manager().findTransfer(secondInfo->getId()), secondInfo);
}

// A download's life on its record: requested, started, progressing, finished, failed.
TEST_F(TransferInfoManagerTest, ADownloadMovesItsRecordThroughItsStatesWithTheirTexts) {
    test::TestTimerClock clock;
    const auto connectionItem = item(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "D1");
    manager().on(ConnectionManagerListener::Added(), &connectionItem);
    test::TestDownload download(alice(), "D1", env.config.path() + "dl/f.bin");
    download->setSegment(Segment(0, 10000));
    // Drops the added event, so the lists below begin with the request.
    events.take();
    const auto info = manager().findTransfer("D1");
    ASSERT_TRUE(info);

    manager().on(DownloadManagerListener::Requesting(), download.get(), false);
    EXPECT_EQ("Requesting", info->getFields().statusString);
    EXPECT_EQ(TransferInfo::STATE_RUNNING, info->getFields().state);
    EXPECT_EQ((std::vector<std::string>{"updated D1 0x7B5F", "starting D1"}), events.take());

    // Set before Starting is delivered, because that event brings the download's flags into the
    // record, here as C.
    download->setFlag(Download::FLAG_CHUNKED);
    manager().on(DownloadManagerListener::Starting(), download.get());
    EXPECT_EQ("Download starting...", info->getFields().statusString);
    EXPECT_EQ(std::set<std::string>{"C"}, info->getFields().flags);
    EXPECT_EQ((std::vector<std::string>{"updated D1 0x1018", "starting D1"}), events.take());

    // 2500 of 10000 bytes are 25.0%; the remaining 7500 at 500 a second take 15 seconds.
    test::setProgress(*download, clock, 2500, 500);
    manager().on(DownloadManagerListener::Tick(), std::vector<Download*>{download.get()});
    EXPECT_EQ("Running (25.0%)", info->getFields().statusString);
    EXPECT_EQ(15, info->getFields().timeLeft);
    // The record's own update comes before the tick for the whole list.
    EXPECT_EQ((std::vector<std::string>{"updated D1 0x650", "tick 1 0x650"}), events.take());

    manager().on(DownloadManagerListener::Complete(), download.get(), false);
    EXPECT_EQ("Download finished, idle...", info->getFields().statusString);
    // Progress stood at 2500, yet completion reports the full segment.
    EXPECT_EQ(10000, info->getFields().bytesTransferred);
    EXPECT_EQ(TransferInfo::STATE_FINISHED, info->getFields().state);
    EXPECT_EQ((std::vector<std::string>{"updated D1 0x751", "completed D1"}), events.take());

    // The flag adds the cause to the text, and the failure is accepted although the record is
    // already finished.
    download->setFlag(Download::FLAG_SLOW_USER);
    manager().on(DownloadManagerListener::Failed(), download.get(), "Connection closed");
    EXPECT_EQ("Connection closed: Slow user", info->getFields().statusString);
    EXPECT_EQ((std::vector<std::string>{"updated D1 0x651", "failed D1"}), events.take());
    manager().on(ConnectionManagerListener::Removed(), &connectionItem);
}

// A failing connection fails its record before the download manager fails the download on it.
TEST_F(TransferInfoManagerTest, ADroppedDownloadShowsWhyAfterItsConnectionFailed) {
    // The cause may come from either place: flags go onto the download, overlapped into its
    // segment. The field shown is both the trace label and the expected text.
    struct Case {
        Flags::MaskType flags;
        bool overlapped;
        const char* shown;
    };
    // A slow-user flag or an overlapped segment adds its cause. With FLAG_OVERLAP set as well, the
    // overlapped segment adds nothing, and the last case has no cause to show.
    const Case cases[] = {
        {Download::FLAG_SLOW_USER, false, "Connection closed: Slow user"},
        {0, true, "Connection closed: Overlapped by faster user"},
        {Download::FLAG_OVERLAP, true, "Connection closed"},
        {0, false, "Connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto connectionItem = item(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "D1");
        manager().on(ConnectionManagerListener::Added(), &connectionItem);
        test::TestDownload download(alice(), "D1", env.config.path() + "dl/f.bin");
        download->setSegment(Segment(0, 10000, c.overlapped));
        if (c.flags != 0)
            download->setFlag(c.flags);
        manager().on(DownloadManagerListener::Requesting(), download.get(), false);
        events.take();

        // This fails the record with the bare text. The download's failure that follows carries
        // the same reason, so it may add the cause to the text but does not announce a second
        // failure.
        manager().on(ConnectionManagerListener::Failed(), &connectionItem, "Connection closed");
        manager().on(DownloadManagerListener::Failed(), download.get(), "Connection closed");
        const auto info = manager().findTransfer("D1");
        ASSERT_TRUE(info);
        EXPECT_EQ(c.shown, info->getFields().statusString);
        std::vector<std::string> expected{"updated D1 0x651", "failed D1"};
        // The extra update appears just when the text changes; in the two plain cases the second
        // failure is silent.
        if (std::string(c.shown) != "Connection closed")
            expected.push_back("updated D1 0x10");
        EXPECT_EQ(expected, events.take());

        // A record failed for another reason keeps showing that one.
        manager().on(DownloadManagerListener::Failed(), download.get(), "Read error");
        EXPECT_EQ(c.shown, info->getFields().statusString);
        // The next case uses token D1 again, so this record and its events have to go first.
        manager().on(ConnectionManagerListener::Removed(), &connectionItem);
        events.take();
    }
}

// Forcing retries only an item without a connection; one with a connection keeps showing what it does.
TEST_F(TransferInfoManagerTest, ForcingAConnectedDownloadLeavesItsRecordAsItWas) {
    test::TestTimerClock clock;
    auto connectionItem = item(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "D1");
    manager().on(ConnectionManagerListener::Added(), &connectionItem);
    test::TestDownload download(alice(), "D1", env.config.path() + "dl/f.bin");
    download->setSegment(Segment(0, 10000));
    const auto info = manager().findTransfer("D1");
    ASSERT_TRUE(info);
    // From here on the item has a connection, which is the condition for ignoring a forced retry.
    connectionItem.setState(ConnectionQueueItem::STATE_ACTIVE);
    manager().on(DownloadManagerListener::Requesting(), download.get(), false);
    events.take();

    for (const auto state : {ConnectionQueueItem::STATE_ACTIVE, ConnectionQueueItem::STATE_RUNNING}) {
        connectionItem.setState(state);
        manager().on(ConnectionManagerListener::Forced(), &connectionItem);
        EXPECT_EQ(TransferInfo::STATE_RUNNING, info->getFields().state) << state;
        EXPECT_EQ("Requesting", info->getFields().statusString) << state;
        // Not even an update is announced, so listeners see nothing of the attempt.
        EXPECT_TRUE(events.take().empty()) << state;
    }

    // Same item, same record: back in the waiting state, forcing takes effect and moves the record
    // from running to waiting.
    connectionItem.setState(ConnectionQueueItem::STATE_WAITING);
    manager().on(ConnectionManagerListener::Forced(), &connectionItem);
    EXPECT_EQ(TransferInfo::STATE_WAITING, info->getFields().state);
    EXPECT_EQ("Connecting (forced)...", info->getFields().statusString);
    manager().on(ConnectionManagerListener::Removed(), &connectionItem);
}

// The running text comes from a language file: its placeholder is filled, never used as printf's format.
TEST_F(TransferInfoManagerTest, TranslatedRunningTextsShowThePercentage) {
    test::TestTimerClock clock;
    const auto connectionItem = item(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "D1");
    manager().on(ConnectionManagerListener::Added(), &connectionItem);
    test::TestDownload download(alice(), "D1", env.config.path() + "dl/f.bin");
    download->setSegment(Segment(0, 10000));
    const auto info = manager().findTransfer("D1");
    ASSERT_TRUE(info);
    manager().on(DownloadManagerListener::Requesting(), download.get(), false);
    manager().on(DownloadManagerListener::Starting(), download.get());
    // One progress value serves both translations: 2500 of 10000 bytes, which reaches the text as
    // 25.
    test::setProgress(*download, clock, 2500, 500);

    // The texts are shared by the whole process. This copy puts the original back at the end, so
    // that later tests see it.
    const auto english = ResourceManager::texts[ResourceManager::RunningPct];
    // In the first text %s becomes 25, and as the translation has no percent sign of its own, none
    // is shown. In the second, %1% becomes 25 and the remaining %% gives one percent sign. The
    // escape \xA4 ends before the u, which is no hex digit.
    for (const auto& [translation, shown] : std::vector<std::pair<std::string, std::string>>{
             {"L\xC3\xA4uft (%s)", "L\xC3\xA4uft (25)"}, {"Running (%1%%%)", "Running (25%)"}}) {
        ResourceManager::texts[ResourceManager::RunningPct] = translation;
        manager().on(DownloadManagerListener::Tick(), std::vector<Download*>{download.get()});
        EXPECT_EQ(shown, info->getFields().statusString) << translation;
    }
    ResourceManager::texts[ResourceManager::RunningPct] = english;
}

} // namespace
} // namespace vesk
