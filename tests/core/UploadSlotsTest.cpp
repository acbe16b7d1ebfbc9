#include <torvane/ClientManager.h>
#include <torvane/LogManager.h>
#include <torvane/SearchResult.h>
#include <torvane/TimerManager.h>
#include <torvane/Upload.h>
#include <torvane/UploadManager.h>
#include <torvane/User.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/TestUserConnection.h"
#include "support/UploadTestEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using UC = UserConnection;

// Requests on connections without a socket: what the slot rules decide, seen in the connections'
// slot types, the queue and the counts. Every connection fails at the end, as a closed one does.
class UploadSlotsTest : public ::testing::Test {
protected:
    UploadSlotsTest() {
        env.settings().setBool(SettingsManager::ULAutoDetect, false);
        env.settings().setInt(SettingsManager::Slots, 2);
        env.settings().setInt(SettingsManager::SetMinislotSize, 0);
        env.shareFiles({{"big1.bin", 100000}, {"big2.bin", 100000}, {"info.nfo", 100000},
                        {"edge.bin", 65792}, {"over.bin", 65793}});
    }
    ~UploadSlotsTest() override {
        for (auto& connection : made)
            uploads().on(UserConnectionListener::Failed(), connection.get(), "closed");
    }

    static UploadManager& uploads() { return *UploadManager::getInstance(); }

    UC& connect(const OnlineUserPtr& user, Flags::MaskType flags = 0) {
        made.push_back(test::makeUserConnection(HintedUser(user->getUser(), env.hub.client()->getHubUrl()),
                                                "t" + std::to_string(made.size()), flags | UC::FLAG_UPLOAD));
        uploads().addConnection(made.back().get());
        return *made.back();
    }

    bool request(UC& connection, const std::string& file) {
        int64_t bytes = -1;
        const bool served = uploads().prepareUpload(connection, "file", file, 0, bytes, "", false, false);
        // A refused connection is closed: it would fail next.
        if (!served)
            uploads().on(UserConnectionListener::Failed(), &connection, "refused");
        return served;
    }

    bool requestFrom(UC& connection, const std::string& file, int64_t start) {
        int64_t bytes = -1;
        const bool served = uploads().prepareUpload(connection, "file", file, start, bytes, "", false, false);
        if (!served)
            fail(connection);
        return served;
    }

    void fail(UC& connection) { uploads().on(UserConnectionListener::Failed(), &connection, "closed"); }

    // Two users holding both standard slots.
    void fillStandardSlots() {
        ASSERT_TRUE(request(connect(first), "/Share/big1.bin"));
        ASSERT_TRUE(request(connect(second), "/Share/big2.bin"));
        ASSERT_EQ(uploads().getFreeSlots(), 0);
    }

    // Fills both standard slots, queues third and then fourth for one, and frees a slot for the next
    // second's offer to go to third. Returns fourth.
    OnlineUserPtr freeASlotWithThirdAndFourthWaiting() {
        fillStandardSlots();
        EXPECT_FALSE(request(connect(third), "/Share/big1.bin"));
        auto fourth = env.hub.join("fourth", {{"I4", "127.0.0.1"}});
        EXPECT_FALSE(request(connect(fourth), "/Share/big1.bin"));
        fail(*made[0]);
        uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
        return fourth;
    }

    void minuteTickAt(std::chrono::milliseconds passed) {
        env.clock.advance(passed);
        uploads().on(TimerManagerListener::Minute(), TimerManager::getTick());
    }

    test::UploadTestEnvironment env;
    test::LogRecorder& log = env.disk.log;
    std::vector<std::unique_ptr<UC>> made;
    OnlineUserPtr first = env.hub.join("first", {{"I4", "127.0.0.1"}});
    OnlineUserPtr second = env.hub.join("second", {{"I4", "127.0.0.1"}});
    OnlineUserPtr third = env.hub.join("third", {{"I4", "127.0.0.1"}});
};

TEST_F(UploadSlotsTest, SlotTable) {
    fillStandardSlots();
    const struct {
        const char* name;
        Flags::MaskType flags;
        std::string file;
        uint8_t slot;
    } cases[] = {
        {"a large file without a free slot", 0, "/Share/big1.bin", NO_SLOT},
        {"65,792 bytes", 0, "/Share/edge.bin", SMALL_FILE_SLOT},
        {"65,793 bytes", 0, "/Share/over.bin", NO_SLOT},
        {"the file list with mini slots", UC::FLAG_SUPPORTS_MINISLOTS, "files.xml.bz2", EXTRA_SLOT},
        {"the file list without them", 0, "files.xml.bz2", NO_SLOT},
        {"a free-slot name with mini slots", UC::FLAG_SUPPORTS_MINISLOTS, "/Share/info.nfo", EXTRA_SLOT},
    };
    for (const auto& c : cases) {
        auto& connection = connect(third, c.flags);
        const bool served = request(connection, c.file);
        EXPECT_EQ(served, c.slot != NO_SLOT) << c.name;
        EXPECT_EQ(connection.getSlotType(), served ? c.slot : uint8_t(NO_SLOT)) << c.name;
    }
}

// A fast line's slot count does not fit in the 8 bits the hubs count in: it counts as the most
// they hold, not as the few or none that its low byte would give.
TEST_F(UploadSlotsTest, SlotCountsBeyondEightBitsCountAsTheMostTheyHold) {
    env.settings().setBool(SettingsManager::ULAutoDetect, true);
    for (const char* speed : {"6025", "10000"}) {
        env.settings().setStr(SettingsManager::UploadSpeed, speed);
        ASSERT_GT(uploads().getSlots(), 255) << speed;
        EXPECT_EQ(uploads().getFreeSlots(), 255) << speed;
        // What the own search results tell the searchers.
        const SearchResult own(SearchResult::TYPE_FILE, 10, "/Share/x.bin", TTHValue(), 0, DirectoryContentInfo());
        EXPECT_EQ(own.getTotalSlots(), 255) << speed;
        EXPECT_EQ(own.getFreeSlots(), 255) << speed;
    }
    env.settings().setStr(SettingsManager::UploadSpeed, "6025");
    auto& connection = connect(first);
    EXPECT_TRUE(request(connection, "/Share/big1.bin"));
    EXPECT_EQ(connection.getSlotType(), STANDARD_SLOT);
    EXPECT_EQ(uploads().getFreeSlots(), 254);
}

TEST_F(UploadSlotsTest, RefusedUserWaitsAtOnePositionPerFile) {
    fillStandardSlots();
    EXPECT_FALSE(request(connect(third), "/Share/big1.bin"));
    EXPECT_FALSE(request(connect(third), "/Share/big1.bin"));
    auto waiting = uploads().getWaitingUsers();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().user.user, third->getUser());
    EXPECT_EQ(waiting.front().files.size(), 1u);
    EXPECT_EQ(waiting.front().token, "t3");
    EXPECT_FALSE(request(connect(third), "/Share/big2.bin"));
    EXPECT_EQ(uploads().getWaitingUsers().front().files.size(), 2u);
    // The user leaves the queue when it goes offline.
    uploads().on(ClientManagerListener::UserDisconnected(), third->getUser(), true);
    EXPECT_TRUE(uploads().getWaitingUsers().empty());
}

// A file a user waited for and now gets on a slot of its own leaves its waiting files, and the user
// leaves the queue with the last of them; its other files keep their place.
TEST_F(UploadSlotsTest, AWaitedFileServedOnAnExtraSlotLeavesTheQueue) {
    env.settings().setInt(SettingsManager::ExtraSlots, 1);
    fillStandardSlots();
    auto& holder = connect(first, UC::FLAG_SUPPORTS_MINISLOTS);
    ASSERT_TRUE(request(holder, "files.xml.bz2"));
    ASSERT_EQ(holder.getSlotType(), EXTRA_SLOT);
    EXPECT_FALSE(request(connect(third, UC::FLAG_SUPPORTS_MINISLOTS), "files.xml.bz2"));
    EXPECT_FALSE(request(connect(third, UC::FLAG_SUPPORTS_MINISLOTS), "/Share/big1.bin"));
    ASSERT_EQ(uploads().getWaitingUsers().front().files.size(), 2u);
    fail(holder);

    auto& lists = connect(third, UC::FLAG_SUPPORTS_MINISLOTS);
    ASSERT_TRUE(request(lists, "files.xml.bz2"));
    ASSERT_EQ(lists.getSlotType(), EXTRA_SLOT);
    auto waiting = uploads().getWaitingUsers();
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(waiting.front().files.size(), 1u);
    EXPECT_EQ((*waiting.front().files.begin())->file, env.disk.path("Share/big1.bin"));

    // The user who waited only for the list leaves with it.
    fail(lists);
    const auto fourth = env.hub.join("fourth", {{"I4", "127.0.0.1"}});
    auto& taken = connect(first, UC::FLAG_SUPPORTS_MINISLOTS);
    ASSERT_TRUE(request(taken, "files.xml.bz2"));
    EXPECT_FALSE(request(connect(fourth, UC::FLAG_SUPPORTS_MINISLOTS), "files.xml.bz2"));
    ASSERT_EQ(uploads().getWaitingUsers().size(), 2u);
    fail(taken);
    EXPECT_TRUE(request(connect(fourth, UC::FLAG_SUPPORTS_MINISLOTS), "files.xml.bz2"));
    waiting = uploads().getWaitingUsers();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().user.user, third->getUser());
}

TEST_F(UploadSlotsTest, StandardSlotIsKeptAcrossRequests) {
    auto& holder = connect(first);
    ASSERT_TRUE(request(holder, "/Share/big1.bin"));
    // Sent, as the socket would report it.
    uploads().on(UserConnectionListener::BytesSent(), &holder, 100000, 100000);
    uploads().on(UserConnectionListener::TransmitDone(), &holder);
    ASSERT_TRUE(request(connect(second), "/Share/big2.bin"));
    EXPECT_TRUE(request(holder, "/Share/big2.bin"));
    EXPECT_EQ(holder.getSlotType(), STANDARD_SLOT);
    EXPECT_EQ(uploads().getFreeSlots(), 0);
}

TEST_F(UploadSlotsTest, OperatorGetsAnExtraSlotForAFreeSlotNameWhenAllAreInUse) {
    env.settings().setInt(SettingsManager::ExtraSlots, 1);
    fillStandardSlots();
    ASSERT_TRUE(request(connect(third, UC::FLAG_SUPPORTS_MINISLOTS), "files.xml.bz2"));
    ASSERT_EQ(uploads().getFreeExtraSlots(), 0);
    EXPECT_FALSE(request(connect(third, UC::FLAG_SUPPORTS_MINISLOTS), "/Share/info.nfo"));
    auto& op = connect(third, UC::FLAG_SUPPORTS_MINISLOTS | UC::FLAG_OP);
    EXPECT_TRUE(request(op, "/Share/info.nfo"));
    EXPECT_EQ(op.getSlotType(), EXTRA_SLOT);
}

// A chunk of a file we are still downloading is served from its temporary file; with the standard
// slots full it takes a partial slot, up to ExtraPartialSlots, and a range we do not have is refused.
TEST_F(UploadSlotsTest, APartlyDownloadedFileIsServedOnThePartialSlot) {
    env.settings().setInt(SettingsManager::ExtraPartialSlots, 1);
    const TTHValue tth(std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"));
    const std::string temp = env.queuePartlyDownloaded(tth, 4 * 1024 * 1024, 1024 * 1024);
    ASSERT_FALSE(temp.empty());

    fillStandardSlots();
    const auto requestChunk = [&](UC& connection, int64_t start) {
        int64_t bytes = 1000;
        const bool served = uploads().prepareUpload(connection, "file", "TTH/" + tth.toBase32(), start, bytes, "",
                                                    false, false);
        if (!served)
            fail(connection);
        return served;
    };
    auto& partial = connect(third);
    ASSERT_TRUE(requestChunk(partial, 1000));
    EXPECT_EQ(partial.getSlotType(), PARTIAL_SLOT);
    ASSERT_NE(partial.getTransfer(), nullptr);
    EXPECT_EQ(partial.getTransfer()->getPath(), temp);

    const auto fourth = env.hub.join("fourth", {{"I4", "127.0.0.1"}});
    EXPECT_FALSE(requestChunk(connect(fourth), 1000)) << "the one partial slot is taken";
    fail(partial);
    auto& next = connect(fourth);
    EXPECT_FALSE(requestChunk(next, 2 * 1024 * 1024)) << "a range not downloaded yet";
    auto& again = connect(fourth);
    EXPECT_TRUE(requestChunk(again, 0));
    EXPECT_EQ(again.getSlotType(), PARTIAL_SLOT);
}

// MCN1 users count one standard slot each however many connections they hold; a further
// connection of a user already uploading needs room beyond the other users' connections, and its
// refusal gives no queue place.
TEST_F(UploadSlotsTest, McnUsersHoldOneSlotEachAndFurtherConnectionsNeedRoom) {
    env.settings().setBool(SettingsManager::MCNAutoDetect, false);
    env.settings().setInt(SettingsManager::MaxMCNUploads, 2);
    auto& firstOne = connect(first, UC::FLAG_MCN1);
    ASSERT_TRUE(request(firstOne, "/Share/big1.bin"));
    EXPECT_EQ(firstOne.getSlotType(), MCN_SLOT);
    auto& secondOne = connect(second, UC::FLAG_MCN1);
    ASSERT_TRUE(request(secondOne, "/Share/big2.bin"));
    EXPECT_EQ(uploads().getFreeSlots(), 0);
    EXPECT_FALSE(request(connect(first, UC::FLAG_MCN1), "/Share/big2.bin"));
    EXPECT_TRUE(uploads().getWaitingUsers().empty());

    // The second user's one connection ends, and its slot comes back once.
    fail(secondOne);
    fail(secondOne);
    EXPECT_EQ(uploads().getFreeSlots(), 1);
    auto& firstTwo = connect(first, UC::FLAG_MCN1);
    EXPECT_TRUE(request(firstTwo, "/Share/big2.bin"));
    EXPECT_EQ(firstTwo.getSlotType(), MCN_SLOT);
    EXPECT_EQ(uploads().getFreeSlots(), 1) << "still one user";
    EXPECT_FALSE(request(connect(first, UC::FLAG_MCN1), "/Share/big1.bin")) << "MaxMCNUploads reached";
    auto& thirdOne = connect(third, UC::FLAG_MCN1);
    EXPECT_TRUE(request(thirdOne, "/Share/big1.bin"));
    EXPECT_EQ(uploads().getFreeSlots(), 0);
}

TEST_F(UploadSlotsTest, CountersNeitherWrapNorGoBelowZero) {
    fillStandardSlots();
    // More extra slots than 8 bits count, all given to operators.
    std::vector<UC*> operators;
    for (int i = 0; i < 256; ++i) {
        operators.push_back(&connect(third, UC::FLAG_SUPPORTS_MINISLOTS | UC::FLAG_OP));
        ASSERT_TRUE(request(*operators.back(), "files.xml.bz2"));
    }
    EXPECT_EQ(uploads().getFreeExtraSlots(), 0);
    for (auto* connection : operators) {
        fail(*connection);
        // A second failure gives nothing back again.
        fail(*connection);
    }
    EXPECT_EQ(uploads().getFreeExtraSlots(), 3);
    EXPECT_EQ(uploads().getFreeSlots(), 0);
}

TEST_F(UploadSlotsTest, FreedSlotGoesToTheNotifiedUserUntilTheNotificationLapses) {
    fillStandardSlots();
    EXPECT_FALSE(request(connect(third), "/Share/big1.bin"));
    fail(*made[0]);
    ASSERT_EQ(uploads().getFreeSlots(), 1);

    uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
    EXPECT_TRUE(uploads().isNotifiedUser(third->getUser()));
    EXPECT_TRUE(uploads().getWaitingUsers().empty());
    // Someone else gets no standard slot while the notification is pending.
    const auto fourth = env.hub.join("fourth", {{"I4", "127.0.0.1"}});
    EXPECT_FALSE(request(connect(fourth), "/Share/big2.bin"));

    minuteTickAt(60s);
    EXPECT_TRUE(uploads().isNotifiedUser(third->getUser()));
    minuteTickAt(31s);
    EXPECT_FALSE(uploads().isNotifiedUser(third->getUser()));
    // The fourth user was queued meanwhile and is first in line; once it has gone, the next one in
    // line is told at the next second.
    EXPECT_FALSE(request(connect(first), "/Share/big2.bin"));
    uploads().on(ClientManagerListener::UserDisconnected(), fourth->getUser(), true);
    uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
    EXPECT_TRUE(uploads().isNotifiedUser(first->getUser()));
    EXPECT_TRUE(request(connect(first), "/Share/big2.bin"));
}

// A user told of a freed slot who leaves every hub cannot take it: the slot goes to the next one in
// line at the next second, not after the notification lapses.
TEST_F(UploadSlotsTest, ANotifiedUserWhoGoesOfflineLeavesTheSlotToTheNextInLine) {
    const auto fourth = freeASlotWithThirdAndFourthWaiting();
    ASSERT_TRUE(uploads().isNotifiedUser(third->getUser()));

    env.hub.part(third);
    EXPECT_FALSE(uploads().isNotifiedUser(third->getUser()));
    uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
    EXPECT_TRUE(uploads().isNotifiedUser(fourth->getUser()));
    auto& called = connect(fourth);
    EXPECT_TRUE(request(called, "/Share/big1.bin"));
    EXPECT_EQ(called.getSlotType(), STANDARD_SLOT);
}

TEST_F(UploadSlotsTest, NotifiedUserGetsTheSlot) {
    fillStandardSlots();
    EXPECT_FALSE(request(connect(third), "/Share/big1.bin"));
    fail(*made[0]);
    uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
    auto& called = connect(third);
    EXPECT_TRUE(request(called, "/Share/big1.bin"));
    EXPECT_EQ(called.getSlotType(), STANDARD_SLOT);
    EXPECT_FALSE(uploads().isNotifiedUser(third->getUser()));
}

// A called-back user whose client asks for something small first (a small file, a list, a tree)
// gets it on its own slot and still finds the freed slot kept for it, ahead of those who wait.
TEST_F(UploadSlotsTest, NotifiedUserKeepsTheSlotThroughSmallRequestsFirst) {
    const auto fourth = freeASlotWithThirdAndFourthWaiting();
    ASSERT_TRUE(uploads().isNotifiedUser(third->getUser()));

    auto& called = connect(third);
    // Sent whole, as the socket would report it.
    const auto sent = [&called] {
        const auto size = static_cast<const Upload*>(called.getTransfer())->getSegment().getSize();
        uploads().on(UserConnectionListener::BytesSent(), &called, static_cast<size_t>(size), static_cast<size_t>(size));
        uploads().on(UserConnectionListener::TransmitDone(), &called);
    };
    int64_t bytes = -1;
    ASSERT_TRUE(uploads().prepareUpload(called, "list", "/Share/", 0, bytes, "", false, false));
    EXPECT_EQ(called.getSlotType(), SMALL_FILE_SLOT);
    sent();
    ASSERT_TRUE(request(called, "/Share/edge.bin"));
    sent();
    EXPECT_TRUE(uploads().isNotifiedUser(third->getUser()));
    uploads().on(TimerManagerListener::Second(), TimerManager::getTick());
    EXPECT_FALSE(uploads().isNotifiedUser(fourth->getUser()));

    EXPECT_TRUE(request(called, "/Share/big1.bin"));
    EXPECT_EQ(called.getSlotType(), STANDARD_SLOT);
    EXPECT_FALSE(uploads().isNotifiedUser(third->getUser()));
    ASSERT_EQ(uploads().getWaitingUsers().size(), 1u);
    EXPECT_EQ(uploads().getWaitingUsers().front().user.user, fourth->getUser());
}

TEST_F(UploadSlotsTest, GrantedSlotLastsUntilTheFirstMinuteTickAfterItsEnd) {
    fillStandardSlots();
    uploads().grantSlot(HintedUser(third->getUser(), env.hub.client()->getHubUrl()), 600);
    EXPECT_TRUE(uploads().hasGrantedSlot(third->getUser()));
    EXPECT_TRUE(request(connect(third), "/Share/big1.bin"));
    minuteTickAt(600s);
    EXPECT_TRUE(uploads().hasGrantedSlot(third->getUser()));
    minuteTickAt(1s);
    EXPECT_FALSE(uploads().hasGrantedSlot(third->getUser()));
    EXPECT_FALSE(request(connect(third), "/Share/big2.bin"));
}

TEST_F(UploadSlotsTest, UploadsOfAUserWhoLeftAreKickedAtTheSecondMinuteTick) {
    env.settings().setBool(SettingsManager::AutoKick, true);
    ASSERT_TRUE(request(connect(first), "/Share/big1.bin"));
    env.hub.part(first);
    minuteTickAt(60s);
    EXPECT_TRUE(log.lines("Transfers").empty());
    minuteTickAt(60s);
    EXPECT_EQ(log.lines("Transfers"), std::vector<std::string>{"Transfers 2 Disconnected user leaving the hub:  first"});
}

TEST_F(UploadSlotsTest, CompressionStartedDuringTheMinuteTickKeepsBothFlags) {
    env.settings().setBool(SettingsManager::AutoKick, true);
    auto& connection = connect(first);
    ASSERT_TRUE(request(connection, "/Share/big1.bin"));
    env.hub.part(first);
    auto* upload = static_cast<Upload*>(connection.getTransfer());
    std::atomic<bool> ticking{false};
    std::thread tick([&] {
        ticking = true;
        minuteTickAt(60s);
    });
    while (!ticking)
        std::this_thread::yield();
    // The socket thread's "ZL1" at the tick's moment.
    upload->setFiltered();
    tick.join();
    EXPECT_TRUE(upload->isSet(Upload::FLAG_ZUPLOAD));
    EXPECT_TRUE(upload->isSet(Upload::FLAG_PENDING_KICK));
}

TEST_F(UploadSlotsTest, FavouritesAreNotKickedWithAutoKickNoFavs) {
    env.settings().setBool(SettingsManager::AutoKick, true);
    env.settings().setBool(SettingsManager::AutoKickNoFavs, true);
    ASSERT_TRUE(request(connect(first), "/Share/big1.bin"));
    first->getUser()->setFlag(User::FAVORITE);
    env.hub.part(first);
    for (int i = 0; i < 3; ++i)
        minuteTickAt(60s);
    EXPECT_TRUE(log.lines("Transfers").empty());
}

TEST_F(UploadSlotsTest, FreeSlotNamesMatchWhileTheMatcherIsReplaced) {
    env.settings().setInt(SettingsManager::ExtraSlots, 1000);
    fillStandardSlots();
    std::atomic<bool> reading{true};
    std::atomic<int> replaced{0};
    std::thread replacer([&] {
        for (int i = 0; reading; ++i) {
            env.settings().setStr(SettingsManager::FreeSlotsExtensions, i % 2 ? "*.nfo" : "*.sfv|*.nfo|*.txt");
            uploads().setFreeSlotMatcher();
            ++replaced;
        }
    });
    // Each side runs while the other does.
    while (replaced == 0)
        std::this_thread::yield();
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(request(connect(third, UC::FLAG_SUPPORTS_MINISLOTS), "/Share/info.nfo")) << i;
    const int during = replaced;
    while (replaced < during + 2)
        std::this_thread::yield();
    reading = false;
    replacer.join();
}

TEST_F(UploadSlotsTest, AbortingAnUploadThatStaysTimesOut) {
    ASSERT_TRUE(request(connect(first), "/Share/big1.bin"));
    const std::string path = env.disk.path("Share/big1.bin");
    const auto started = std::chrono::steady_clock::now();
    // A connection without a socket cannot be closed, so its upload stays.
    uploads().abortUpload(path, true);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
    EXPECT_TRUE(log.waitForText("Aborting an upload " + path + " timed out"));
    // Without uploads of the path it returns at once.
    uploads().abortUpload(env.disk.path("Share/big2.bin"), true);
}

// Callers read the waiting files they were handed while a refused request moves one's start in
// place; ThreadSanitizer shows a race between the two.
TEST_F(UploadSlotsTest, AWaitingFileTakesTheStartOfItsLatestRequestInPlace) {
    fillStandardSlots();
    EXPECT_FALSE(requestFrom(connect(third), "/Share/big1.bin", 1000));
    const auto waiting = uploads().getWaitingUsers();
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(waiting.front().files.size(), 1u);
    const auto item = *waiting.front().files.begin();
    EXPECT_EQ(static_cast<int64_t>(item->position), 1000);

    auto& again = connect(third);
    std::thread requester([&] { EXPECT_FALSE(requestFrom(again, "/Share/big1.bin", 5000)); });
    EXPECT_TRUE(test::eventually([&] { return static_cast<int64_t>(item->position) == 5000; }));
    requester.join();
    EXPECT_EQ(uploads().getWaitingUsers().front().files.size(), 1u);
}

// A shared file that has become a pipe is refused after the request's slot was chosen, and the
// refusal is logged before the slot goes back: holding that log message holds the request there,
// its upload not registered.
class HeldFailure : public LogManagerListener {
public:
    explicit HeldFailure(std::string path) : path(std::move(path)) {
        std::filesystem::remove(this->path);
        created = ::mkfifo(this->path.c_str(), 0600) == 0;
        LogManager::getInstance()->addListener(this);
    }
    ~HeldFailure() override {
        release();
        if (thread.joinable())
            thread.join();
        LogManager::getInstance()->removeListener(this);
    }
    HeldFailure(const HeldFailure&) = delete;
    HeldFailure& operator=(const HeldFailure&) = delete;

    bool isCreated() const { return created; }
    // Runs the request on a thread of its own.
    void start(std::function<bool()> action) {
        thread = std::thread([this, action = std::move(action)] { served = action(); });
    }
    // The request's thread is held in the log message of its refusal.
    bool isHeld() {
        std::unique_lock<std::mutex> l(cs);
        return changed.wait_for(l, std::chrono::seconds(10), [this] { return entered; });
    }
    // Lets the request go on; its answer.
    bool finish() {
        release();
        thread.join();
        return served;
    }

    void on(Message, const LogMessagePtr& message) noexcept override {
        if (message->getText().find(path) == std::string::npos)
            return;
        std::unique_lock<std::mutex> l(cs);
        entered = true;
        changed.notify_all();
        // Bounded: a log message of the test's own thread would wait behind this delivery.
        changed.wait_for(l, std::chrono::seconds(10), [this] { return released; });
    }

private:
    void release() {
        std::lock_guard<std::mutex> l(cs);
        released = true;
        changed.notify_all();
    }

    std::string path;
    bool created = false;
    std::thread thread;
    std::mutex cs;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool served = false;
};

TEST_F(UploadSlotsTest, TheLastStandardSlotGoesToOneOfTwoRequestsAtOnce) {
    ASSERT_TRUE(request(connect(first), "/Share/big1.bin"));
    ASSERT_EQ(uploads().getFreeSlots(), 1);
    HeldFailure held(env.disk.path("Share/big2.bin"));
    ASSERT_TRUE(held.isCreated());
    auto& waiting = connect(second);
    held.start([&] {
        int64_t bytes = -1;
        return uploads().prepareUpload(waiting, "file", "/Share/big2.bin", 0, bytes, "", false, false);
    });
    ASSERT_TRUE(held.isHeld());

    EXPECT_FALSE(request(connect(third), "/Share/big1.bin")) << "the slot is the held request's";
    // The held request fails, and its slot comes back.
    EXPECT_FALSE(held.finish());
    EXPECT_EQ(waiting.getSlotType(), NO_SLOT);
    EXPECT_EQ(uploads().getFreeSlots(), 1);
}

TEST_F(UploadSlotsTest, NoMoreThanNineSmallFileSlotsGoOutToRequestsAtOnce) {
    fillStandardSlots();
    const auto requestList = [&](UC& connection) {
        int64_t bytes = -1;
        const bool served = uploads().prepareUpload(connection, "list", "/", 0, bytes, "", false, false);
        if (!served)
            fail(connection);
        return served;
    };
    for (int i = 0; i < 8; ++i) {
        auto& holder = connect(third);
        ASSERT_TRUE(requestList(holder)) << i;
        ASSERT_EQ(holder.getSlotType(), SMALL_FILE_SLOT);
    }
    HeldFailure held(env.disk.path("Share/edge.bin"));
    ASSERT_TRUE(held.isCreated());
    auto& ninth = connect(third);
    held.start([&] {
        int64_t bytes = -1;
        return uploads().prepareUpload(ninth, "file", "/Share/edge.bin", 0, bytes, "", false, false);
    });
    ASSERT_TRUE(held.isHeld());

    EXPECT_FALSE(requestList(connect(third))) << "a tenth goes through the standard rules";
    EXPECT_FALSE(held.finish());
    EXPECT_EQ(ninth.getSlotType(), NO_SLOT);
    EXPECT_TRUE(requestList(connect(third))) << "the ninth slot came back";
}

// A connection counts its own small-file slot among those in use: with all nine out, it must
// still get its next small file on the slot it holds, not be refused and closed.
TEST_F(UploadSlotsTest, AConnectionHoldingASmallFileSlotKeepsItWhenAllNineAreInUse) {
    fillStandardSlots();
    std::vector<UC*> holders;
    for (int i = 0; i < 9; ++i) {
        auto& holder = connect(third);
        ASSERT_TRUE(request(holder, "/Share/edge.bin")) << i;
        ASSERT_EQ(holder.getSlotType(), SMALL_FILE_SLOT);
        holders.push_back(&holder);
    }
    auto& holder = *holders.front();
    uploads().on(UserConnectionListener::BytesSent(), &holder, 65792, 65792);
    uploads().on(UserConnectionListener::TransmitDone(), &holder);

    EXPECT_TRUE(request(holder, "/Share/edge.bin"));
    EXPECT_EQ(holder.getSlotType(), SMALL_FILE_SLOT);
    EXPECT_TRUE(uploads().getWaitingUsers().empty());
    EXPECT_FALSE(request(connect(third), "/Share/edge.bin")) << "still no tenth";
}

// A request held after its slot was chosen has given up the extra slot its connection held, and
// another connection takes that slot meanwhile: the failed request may not take it back as well.
TEST_F(UploadSlotsTest, AFailedRequestTakesBackOnlyASlotThatIsStillFree) {
    env.settings().setInt(SettingsManager::ExtraSlots, 1);
    fillStandardSlots();
    auto& holder = connect(third, UC::FLAG_SUPPORTS_MINISLOTS);
    ASSERT_TRUE(request(holder, "/Share/info.nfo"));
    ASSERT_EQ(holder.getSlotType(), EXTRA_SLOT);
    ASSERT_EQ(uploads().getFreeExtraSlots(), 0);

    HeldFailure held(env.disk.path("Share/edge.bin"));
    ASSERT_TRUE(held.isCreated());
    held.start([&] {
        int64_t bytes = -1;
        return uploads().prepareUpload(holder, "file", "/Share/edge.bin", 0, bytes, "", false, false);
    });
    ASSERT_TRUE(held.isHeld());
    auto& other = connect(third, UC::FLAG_SUPPORTS_MINISLOTS);
    EXPECT_TRUE(request(other, "/Share/info.nfo"));
    EXPECT_EQ(other.getSlotType(), EXTRA_SLOT);
    EXPECT_FALSE(held.finish());
    EXPECT_NE(holder.getSlotType(), EXTRA_SLOT) << "one extra slot, held by two connections";

    fail(other);
    EXPECT_EQ(uploads().getFreeExtraSlots(), 1);
    EXPECT_TRUE(request(connect(third, UC::FLAG_SUPPORTS_MINISLOTS), "/Share/info.nfo"));
}

} // namespace
} // namespace vesk
