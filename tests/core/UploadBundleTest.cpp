#include <torvane/AdcCommand.h>
#include <torvane/ConnectionManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadBundle.h>
#include <torvane/UploadManager.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/TestUserConnection.h"
#include "support/UploadTestEnvironment.h"

#include <torvane/ConnectionQueueItem.h>
#include <torvane/MemoryStreams.h>
#include <torvane/Upload.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

// Announcements of downloaders (UBD, UBN) for connections to the connection manager's port.
class UploadBundleTest : public ::testing::Test {
protected:
    UploadBundleTest() { env.shareFiles({{"TV/Show.S01/e01.mkv", 4000}, {"b.iso", 3000}}); }

    // A command from its parameters, blank-separated.
    static AdcCommand command(int code, const std::string& params) {
        AdcCommand made(code, AdcCommand::TYPE_UDP);
        std::istringstream words(params);
        for (std::string word; words >> word;)
            made.addParam(word);
        return made;
    }
    static void ubd(const std::string& params) { UploadManager::getInstance()->onUBD(command(AdcCommand::CMD_UBD, params)); }
    static void ubn(const std::string& params) { UploadManager::getInstance()->onUBN(command(AdcCommand::CMD_UBN, params)); }
    static UploadBundlePtr bundle(const std::string& token) { return UploadManager::getInstance()->findBundle(token); }
    static bool registered(const std::string& token) { return ConnectionManager::getInstance()->tokens.hasToken(token, 0); }

    void secondTicks(int count) {
        for (int i = 0; i < count; ++i)
            env.uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
    }

    test::UploadTestEnvironment env;
};

TEST_F(UploadBundleTest, AnnouncedBundleTakesTheNextUploadOfItsConnectionAndItsLocalPath) {
    auto requester = env.connectAdc("tok1");
    ubd("BU77 AD1 TOtok1 SI10000 NAShow.S01 DL200");
    ASSERT_TRUE(bundle("77"));
    EXPECT_EQ(bundle("77")->getTarget(), "Show.S01");
    EXPECT_EQ(bundle("77")->getUploaded(), 200);
    // A second announcement of the token is ignored.
    ubd("BU77 AD1 TOtok1 SI5 NAother");
    EXPECT_EQ(bundle("77")->getSize(), 10000);

    requester->send("CGET file /Share/TV/Show.S01/e01.mkv 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/TV/Show.S01/e01.mkv 0 4000");
    EXPECT_EQ(requester->readBytes(4000)->size(), 4000u);
    EXPECT_EQ(bundle("77")->getTarget(), env.disk.path("Share/TV/Show.S01"));
    EXPECT_EQ(bundle("77")->getName(), env.disk.path("Share/TV/"));
}

TEST_F(UploadBundleTest, SingleFileBundleTargetIsTheFile) {
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/b.iso 0 1000");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/b.iso 0 1000");
    EXPECT_EQ(requester->readBytes(1000)->size(), 1000u);
    // The unfinished chunk is held for its continuation, so the bundle finds it.
    ubd("BU78 AD1 TOtok1 SI3000 NAb.iso");
    ASSERT_TRUE(bundle("78"));
    EXPECT_EQ(bundle("78")->getTarget(), env.disk.path("Share/b.iso"));
    ASSERT_EQ(bundle("78")->getUploads().size(), 1u);
    ubd("BU78 RM1 TOtok1");
    EXPECT_TRUE(bundle("78")->getUploads().empty());
}

TEST_F(UploadBundleTest, BundleForNoConnectionIsDroppedWithItsToken) {
    ubd("BU79 AD1 TOnobody SI1000 NAx");
    EXPECT_FALSE(bundle("79"));
    EXPECT_FALSE(registered("79"));
    // Nor do the incomplete forms register anything.
    for (const char* params : {"BU80 AD1 TOtok1 SI0 NAx", "BU80 AD1 SI10 NAx", "AD1 TOtok1 SI10 NAx", "BU80 AD1 TOtok1 SI10"})
        ubd(params);
    EXPECT_FALSE(registered("80"));
}

TEST_F(UploadBundleTest, SpeedAndProgressReports) {
    auto requester = env.connectAdc("tok1");
    ubd("BU77 AD1 TOtok1 SI10000 NAShow.S01");
    const struct {
        std::string params;
        int64_t totalSpeed;
        int64_t uploaded;
    } cases[] = {
        {"BU77 DS1.50k", 1536, 0},
        {"BU77 DS2.00m", 2097152, 0},
        {"BU77 DS5k", 2097152, 0},
        {"BU77 DS0.0k", 2097152, 0},
        {"BU77 DS3.0x", 2097152, 0},
        {"BU77 PE45,60", 2097152, 4560},
        {"BU77 PE150", 2097152, 4560},
        {"BU77 PE12.5 DS100b", 100, 1250},
        // No byte count holds these: the speed is not taken.
        {"BU77 DS1e300k", 100, 1250},
        {"BU77 DSinfm", 100, 1250},
        {"BU77 DSnanb", 100, 1250},
    };
    for (const auto& c : cases) {
        ubn(c.params);
        EXPECT_EQ(bundle("77")->getTotalSpeed(), c.totalSpeed) << c.params;
        EXPECT_EQ(bundle("77")->getUploaded(), c.uploaded) << c.params;
    }

    // Single-user mode: a held count beyond the size is not taken, and UBN is ignored.
    ubd("BU77 UD1 SU1 DL20000");
    EXPECT_TRUE(bundle("77")->getSingleUser());
    EXPECT_EQ(bundle("77")->getUploaded(), 1250);
    EXPECT_EQ(bundle("77")->getTotalSpeed(), 0);
    ubn("BU77 DS1.50k PE90");
    EXPECT_EQ(bundle("77")->getTotalSpeed(), 0);
    EXPECT_EQ(bundle("77")->getUploaded(), 1250);
    ubd("BU77 UD1 MU1");
    EXPECT_FALSE(bundle("77")->getSingleUser());
    ubd("BU77 UD1 SI20000");
    EXPECT_EQ(bundle("77")->getSize(), 20000);
}

// Held counts at the ends of the range: an upload leaving the bundle adds its bytes only where
// they fit, without overflow.
TEST_F(UploadBundleTest, LeavingUploadAddsItsBytesOnlyWhereTheyFit) {
    const struct {
        std::string held;
        int64_t uploaded;
    } cases[] = {
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775000", 9223372036854775000},
        {"-9223372036854775808", -9223372036854775807 - 1 + 3000},
    };
    int token = 1;
    for (const auto& c : cases) {
        const std::string connection = "tok" + std::to_string(token);
        const std::string bundleToken = std::to_string(80 + token++);
        auto requester = env.connectAdc(connection);
        ubd("BU" + bundleToken + " AD1 SU1 TO" + connection + " SI9223372036854775807 NAb.iso DL" + c.held);
        requester->send("CGET file /Share/b.iso 0 -1");
        EXPECT_EQ(requester->readLine(), "CSND file /Share/b.iso 0 3000");
        EXPECT_EQ(requester->readBytes(3000)->size(), 3000u);
        ASSERT_TRUE(test::eventually([&] { return env.uploads().getUploadCount() == 0; }));
        ubd("BU" + bundleToken + " RM1 TO" + connection);
        ASSERT_TRUE(bundle(bundleToken));
        EXPECT_EQ(bundle(bundleToken)->getUploaded(), c.uploaded) << c.held;
    }
}

TEST_F(UploadBundleTest, PercentageOfTheLargestSizeStaysWithinIt) {
    auto requester = env.connectAdc("tok1");
    ubd("BU77 AD1 TOtok1 SI9223372036854775807 NAShow.S01");
    ubn("BU77 PE100");
    EXPECT_EQ(bundle("77")->getUploaded(), 9223372036854775807);
    ubn("BU77 PE0");
    EXPECT_EQ(bundle("77")->getUploaded(), 0);
}

// Holds the upload manager's lock in its first complete event, which the eleventh second of a
// held chunk fires with the lock held, until released; then runs the change under that lock.
class LockHolder : public UploadManagerListener {
public:
    explicit LockHolder(std::function<void()> changeUnderLock) : change(std::move(changeUnderLock)) {}

    void on(UploadManagerListener::Complete, const Upload*) noexcept override {
        if (held.exchange(true))
            return;
        locked.set_value();
        released.get_future().wait();
        change();
    }

    std::promise<void> locked;
    std::promise<void> released;

private:
    std::atomic<bool> held{false};
    std::function<void()> change;
};

// The record of a starting upload reads the upload's bundle, which UBD commands from anyone change
// on other threads under the upload manager's lock; it does not wait for that lock, and sees the
// bundle from before or after the change, never a half-made one.
TEST_F(UploadBundleTest, AStartingUploadsRecordReadsItsBundleWhileAChangeIsUnderWay) {
    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/b.iso 0 1000");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/b.iso 0 1000");
    EXPECT_EQ(requester->readBytes(1000)->size(), 1000u);
    ASSERT_TRUE(test::eventually([&] { return env.uploads().getUploadCount() == 0; }));

    const HintedUser user(env.peer->getUser(), env.hub.client()->getHubUrl());
    const auto connection = test::makeUserConnection(user, "tok2");
    const ConnectionQueueItem item(user, ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "tok2");
    auto& records = *TransferInfoManager::getInstance();
    records.on(ConnectionManagerListener::Added(), &item);
    Upload upload(*connection, env.disk.path("Share/b.iso"), TTHValue(), std::make_unique<MemoryInputStream>("x"));
    const auto announced = std::make_shared<UploadBundle>("b.iso", "90", 3000, false, 0);
    LockHolder holder([&] { announced->addUpload(&upload); });
    env.uploads().addListener(&holder);

    std::thread ticks([&] { secondTicks(11); });
    holder.locked.get_future().wait();
    auto starting = std::async(std::launch::async,
                               [&] { records.on(UploadManagerListener::Starting(), &upload); });
    holder.released.set_value();
    ticks.join();
    starting.wait();
    env.uploads().removeListener(&holder);

    const auto seen = records.findTransfer("tok2")->getFields().bundle;
    EXPECT_TRUE(seen.empty() || seen == "90") << seen;
    records.on(UploadManagerListener::Starting(), &upload);
    EXPECT_EQ(records.findTransfer("tok2")->getFields().bundle, "90");
    records.on(ConnectionManagerListener::Removed(), &item);
}

// Holds the delivery of the first event of its kind, and with it the upload manager's listener
// list, until released.
template <typename Event>
class FirstEventGate : public UploadManagerListener {
public:
    void on(Event, const Upload*) noexcept override {
        if (held.exchange(true))
            return;
        entered.set_value();
        released.get_future().wait();
    }

    std::promise<void> entered;
    std::promise<void> released;

private:
    std::atomic<bool> held{false};
};

// The second tick announces the running uploads with the upload manager's lock held, so the
// starting event of an upload on another connection, delivered meanwhile, must not wait for that
// lock: the tick waits for the delivery to end.
TEST_F(UploadBundleTest, AnUploadStartingWhileTheSecondTickAnnouncesUploadsStopsNeither) {
    auto requester = env.connectAdc("tok1");
    // An idle bundle whose token the next tick frees under the lock, which shows that it holds it.
    ubd("BU77 AD1 TOtok1 SI10000 NAShow.S01");
    secondTicks(10);
    ASSERT_TRUE(registered("77"));

    const HintedUser user(env.peer->getUser(), env.hub.client()->getHubUrl());
    const auto running = test::makeUserConnection(user, "tok2", UserConnection::FLAG_UPLOAD);
    env.uploads().addConnection(running.get());
    int64_t bytes = -1;
    ASSERT_TRUE(env.uploads().prepareUpload(*running, "file", "/Share/b.iso", 0, bytes, "", false, false));
    env.uploads().on(UserConnectionListener::BytesSent(), running.get(), 100, 100);

    const auto starting =
        test::makeUserConnection(user, "tok3", UserConnection::FLAG_UPLOAD | UserConnection::FLAG_NMDC);
    const ConnectionQueueItem item(user, ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "tok3");
    auto* records = TransferInfoManager::getInstance();
    records->on(ConnectionManagerListener::Added(), &item);
    env.uploads().addConnection(starting.get());
    env.uploads().on(UserConnectionListener::Get(), starting.get(), "/Share/b.iso", 0);
    ASSERT_EQ(starting->getState(), UserConnection::STATE_SEND);

    // The gate goes before the records, so that it holds the delivery they take part in.
    FirstEventGate<UploadManagerListener::Starting> gate;
    env.uploads().removeListener(records);
    env.uploads().addListener(&gate);
    env.uploads().addListener(records);

    std::atomic<bool> started{false};
    std::atomic<bool> ticked{false};
    std::thread start([&] {
        env.uploads().on(UserConnectionListener::Send(), starting.get());
        started = true;
    });
    gate.entered.get_future().wait();
    std::thread tick([&] {
        secondTicks(1);
        ticked = true;
    });
    ASSERT_TRUE(test::eventually([&] { return !registered("77"); }));
    gate.released.set_value();
    if (!test::eventually([&] { return started && ticked; })) {
        // Each thread waits for the other for good: nothing can be cleaned up.
        ADD_FAILURE() << "the starting upload and the second tick wait for each other";
        std::abort();
    }
    start.join();
    tick.join();
    env.uploads().removeListener(&gate);

    EXPECT_EQ(records->findTransfer("tok3")->getFields().state, TransferInfo::STATE_RUNNING);
    records->on(ConnectionManagerListener::Removed(), &item);
    env.uploads().on(UserConnectionListener::Failed(), starting.get(), "closed");
    env.uploads().on(UserConnectionListener::Failed(), running.get(), "closed");
}

// A second tick while an upload's completion is being announced does not count that upload as
// still running: its progress would overwrite the finished record, which then shows a running
// upload until the connection's next request.
TEST_F(UploadBundleTest, ASecondTickWhileAnUploadCompletesLeavesItsRecordFinished) {
    // An idle bundle on another connection, whose token the next tick frees under the lock: it
    // shows that the tick has taken the lock while the completion is held.
    auto idle = env.connectAdc(env.hub.join("other", {{"I4", "127.0.0.1"}}), "tok2");
    ubd("BU77 AD1 TOtok2 SI10000 NAShow.S01");
    secondTicks(10);
    ASSERT_TRUE(registered("77"));

    const HintedUser user(env.peer->getUser(), env.hub.client()->getHubUrl());
    const ConnectionQueueItem item(user, ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "tok1");
    auto* records = TransferInfoManager::getInstance();
    records->on(ConnectionManagerListener::Added(), &item);
    FirstEventGate<UploadManagerListener::Complete> gate;
    env.uploads().removeListener(records);
    env.uploads().addListener(&gate);
    env.uploads().addListener(records);

    auto requester = env.connectAdc("tok1");
    requester->send("CGET file /Share/b.iso 0 -1");
    EXPECT_EQ(requester->readLine(), "CSND file /Share/b.iso 0 3000");
    EXPECT_EQ(requester->readBytes(3000)->size(), 3000u);
    gate.entered.get_future().wait();
    std::thread tick([&] { secondTicks(1); });
    const bool tickHeldTheLock = test::eventually([&] { return !registered("77"); });
    gate.released.set_value();
    tick.join();
    env.uploads().removeListener(&gate);
    ASSERT_TRUE(tickHeldTheLock);

    const auto fields = records->findTransfer("tok1")->getFields();
    EXPECT_EQ(fields.state, TransferInfo::STATE_FINISHED);
    EXPECT_EQ(fields.statusString, ResourceManager::getString(ResourceManager::UploadFinishedIdle));
    EXPECT_EQ(fields.bytesTransferred, 3000);
    EXPECT_EQ(fields.speed, 0);
    records->on(ConnectionManagerListener::Removed(), &item);
}

// An update announces the bundle as the command left it. UBD come from anyone, by UDP and through
// hubs, while requests attach uploads on their connections' threads: the listener's target must
// not be the bundle's own, which such a change replaces under it.
TEST_F(UploadBundleTest, AnUpdateAnnouncesTheTargetItLeftWhileAnUploadIsAttached) {
    struct Updates : UploadManagerListener {
        test::TransferRequester* requester = nullptr;
        std::vector<std::string> seen;
        void on(BundleUpdated, const std::string&, const std::string& target, int64_t size) noexcept override {
            requester->send("CGET file /Share/TV/Show.S01/e01.mkv 0 -1");
            EXPECT_TRUE(test::eventually([] { return UploadManager::getInstance()->getUploadCount() == 1; }));
            seen.push_back(target + " " + std::to_string(size));
        }
    } updates;
    auto requester = env.connectAdc("tok1");
    updates.requester = requester.get();
    ubd("BU77 AD1 TOtok1 SI10000 NAShow.S01");
    env.uploads().addListener(&updates);
    ubd("BU77 UD1 SI15000");
    env.uploads().removeListener(&updates);
    EXPECT_EQ(updates.seen, std::vector<std::string>{"Show.S01 15000"});
    EXPECT_EQ(requester->readLine(), "CSND file /Share/TV/Show.S01/e01.mkv 0 4000");
    EXPECT_EQ(bundle("77")->getTarget(), env.disk.path("Share/TV/Show.S01"));
}

// The downloader's finish names the bundle first, as its other forms do: "BU77 FI1".
TEST_F(UploadBundleTest, FinishAnnouncementIsHeardForItsBundle) {
    struct Finishes : UploadManagerListener {
        std::vector<std::string> heard;
        void on(BundleFinished, const std::string& token, const std::string& name) noexcept override {
            heard.push_back(token + " " + name);
        }
    } finishes;
    auto requester = env.connectAdc("tok1");
    ubd("BU77 AD1 TOtok1 SI10000 NAShow.S01/");
    env.uploads().addListener(&finishes);
    ubd("BU77 FI1");
    ubd("BU78 FI1");
    env.uploads().removeListener(&finishes);
    EXPECT_EQ(finishes.heard, std::vector<std::string>{"77 Show.S01"});
    // The bundle stays until it has been idle long enough.
    EXPECT_TRUE(bundle("77"));
}

TEST_F(UploadBundleTest, IdleBundleGoesInItsEleventhSecondAndFreesItsToken) {
    auto requester = env.connectAdc("tok1");
    ubd("BU77 AD1 TOtok1 SI10000 NAShow.S01");
    secondTicks(10);
    EXPECT_TRUE(bundle("77"));
    EXPECT_TRUE(registered("77"));
    secondTicks(1);
    EXPECT_FALSE(bundle("77"));
    EXPECT_TRUE(ConnectionManager::getInstance()->tokens.addToken("77", 0));
}

} // namespace
} // namespace vesk
