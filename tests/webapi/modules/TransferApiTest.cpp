/*
 * Runs the transfer routes, events, view and statistics of a web server against the real managers,
 * with an admin's WebSocket as the client. Records come about in two ways: queueDownload queues a
 * file, which leads to a connection item, while addItem makes an item and reports it to the record
 * manager directly. Tests then call the managers' listener methods by hand to move a record on and
 * read the resulting messages from the socket. The last test replaces these steps with a real
 * download between processes and is skipped where the needed programs are not installed.
 */
#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "api/Session.h"
#include "modules/TransferApi.h"

#include "support/AperiodicContent.h"
#include "support/Eventually.h"
#include "support/HubClientManagers.h"
#include "support/HubUserFactory.h"
#include "support/NcdcProcess.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"
#include "support/TestUserConnection.h"
#include "support/UhubProcess.h"

#include <torvane/BufferedSocket.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/MerkleTree.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/TransferInfoManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::ConnectionQueueItem;
using vesk::TransferInfoManager;
using vesk::TransferInfoPtr;
using webserver::test::ApiSocket;

namespace {

// Members of a whole transfer as the API sends it, id included. The view keeps the id outside an
// item's properties, so there the count is one lower, 15.
constexpr int ITEM_MEMBERS = 16;

// The transfer API of a web server over the real queue, connection, download and transfer-record
// managers; records come from the queue's own connection items or from items the test makes.
class TransferApiTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored first: writing to a socket whose other end has closed would otherwise end
    // the whole test process, while now the write just fails with an error.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "torvane");
        vesk::HashManager::getInstance()->startHashing(loader);
        vesk::QueueManager::getInstance()->loadQueue(loader);
        env.addUser("admin", "secret");
        // Opened last, when the managers are running; the optional lets the socket be made here
        // and closed in endSessions, ahead of the fixture's other members.
        admin.emplace(env.openSocket(env.login("admin", "secret")["auth_token"]));
    }

    void TearDown() override {
        endSessions();
        if (running) {
            // The download manager was handed this connection by plain pointer, so it is told of
            // the failure while the connection still exists.
            vesk::DownloadManager::getInstance()->on(vesk::UserConnectionListener::Failed(), running.get(), "closed");
        }
        // The record manager also gets plain pointers, so the removals are reported before the
        // items are freed. If a test has cleared madeItems, nothing is left to report.
        for (const auto& item : madeItems) {
            records().on(vesk::ConnectionManagerListener::Removed(), item.get());
        }
        vesk::ConnectionManager::getInstance()->shutdown();
        vesk::HashManager::getInstance()->shutdownHashing();
        // Hub and client connections close on their own threads.
        static_cast<void>(vesk::test::eventually([this] { return vesk::BufferedSocket::liveCount <= liveSocketsBefore; }));
    }

    // The sessions' modules listen to the record manager, so, as in the daemon, they go first.
    void endSessions() {
        admin.reset();
        EXPECT_TRUE(env.endAllSessions());
    }

    static TransferInfoManager& records() { return *TransferInfoManager::getInstance(); }
    vesk::HintedUser aliceOnHub() const { return vesk::HintedUser(alice->getUser(), hub.client()->getHubUrl()); }

    // A connection item made by the test, with its record.
    TransferInfoPtr addItem(ConnectionQueueItem::ConnectionType type, const std::string& token) {
        // madeItems owns the item and the record manager is only shown its address. Through the
        // unique_ptr that address stays the same when the vector grows, which later calls for the
        // same item rely on.
        madeItems.push_back(std::make_unique<ConnectionQueueItem>(aliceOnHub(), type, token));
        records().on(vesk::ConnectionManagerListener::Added(), madeItems.back().get());
        // The token is the link between item and record, so the items of one test need different
        // tokens.
        return records().findTransfer(token);
    }
    // Leads from a record back to its item by their common token. It may be called only for a
    // transfer from addItem whose item is still in madeItems; for a queued download the search
    // finds nothing, and there is no item to return.
    ConnectionQueueItem& item(const TransferInfoPtr& transfer) {
        const auto found = std::find_if(madeItems.begin(), madeItems.end(),
                                        [&](const auto& made) { return made->getToken() == transfer->getToken(); });
        return **found;
    }

    // A file queued from alice; the queue asks the connection manager for a connection, whose item
    // gets the record.
    TransferInfoPtr queueDownload(const std::string& name, int64_t size = 5000) {
        vesk::BundleAddData data(name, vesk::Priority::DEFAULT, 0);
        // Each call takes the next seed for the hash, so the files queued within one test are
        // different files to the queue.
        vesk::BundleFileAddDataList files = {{name + ".bin", vesk::test::makeTTH(nextSeed++), size}};
        std::string error;
        EXPECT_TRUE(vesk::QueueManager::getInstance()->createDirectoryBundleHooked(
            {config.path(), aliceOnHub(), nullptr}, data, files, error))
            << error;
        // The new record is recognised by its target: for the name Rel that is Rel/Rel.bin below
        // the config directory. Null means that queueing brought no record, so callers assert on
        // the result or use it at once.
        for (const auto& transfer : records().getTransfers()) {
            if (transfer->getFields().target == config.path() + name + "/" + name + ".bin")
                return transfer;
        }
        return nullptr;
    }

    static std::string path(const TransferInfoPtr& transfer, const std::string& rest = "") {
        // The rest brings its own slash: id 5 with "/force" gives transfers/5/force.
        return "transfers/" + std::to_string(transfer->getId()) + rest;
    }

    // The data of the first view update that the test accepts.
    std::optional<json> waitForView(const std::function<bool(const json& data)>& accepted) {
        // Updates that do not fit are passed over, so a test names the state it waits for instead
        // of counting messages. Reading the event name with a default lets answers, which have no
        // such member, pass through the same check. If nothing fits in time the result is empty.
        const auto event = admin->waitFor([&](const json& event) {
            return event.value("event", "") == "transfer_view_updated" && accepted(event["data"]);
        });
        return event ? std::optional<json>(event->at("data")) : std::nullopt;
    }

    void openView(const std::string& sortProperty) {
        // The range starts at 0 and holds 100 items, more than any test makes, so each transfer
        // falls inside it and its changes are sent.
        const auto settings = admin->request("POST", "transfers/transfer_view/settings",
                                             {{"sort_property", sortProperty},
                                              {"sort_ascending", true},
                                              {"range_start", 0},
                                              {"max_count", 100}});
        EXPECT_EQ(settings["code"], 204) << settings.dump();
    }

    void subscribe(const std::vector<std::string>& events) {
        for (const auto& event : events) {
            EXPECT_EQ(admin->request("POST", "transfers/listeners/" + event)["code"], 204) << event;
        }
    }

    // Members are built in this order and destroyed in reverse, so the web server outlives the
    // managers below it. That is why TearDown has to end the sessions itself rather than leave
    // them to the server's destructor.
    test::ApiTestEnvironment env;
    vesk::test::TempDirectory config;
    vesk::test::TestTimerClock clock;
    vesk::test::HubClientManagers managers;
    vesk::test::ScopedInstances<vesk::HashManager, vesk::DownloadManager, vesk::DirectoryListingManager,
                                TransferInfoManager>
        transfers;
    // Both functions are declared ahead of the loader because it is built from them.
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader{nullptr, progress, message};
    vesk::test::HubUserFactory hub;
    // Made through hub, so it has to stay below it.
    vesk::OnlineUserPtr alice = hub.join("alice");
    std::vector<std::unique_ptr<ConnectionQueueItem>> madeItems;
    uint8_t nextSeed = 1;
    // A download that the download manager runs on a socketless connection.
    std::unique_ptr<vesk::UserConnection> running;
    std::optional<ApiSocket> admin;
    // Read after the members above are built. TearDown waits until the count is back at this
    // level, so that connections opened by one test do not run on into the next.
    const int liveSocketsBefore = vesk::BufferedSocket::liveCount;
};

TEST_F(TransferApiTest, TheRoutesFindTransfersByTheirIds) {
    EXPECT_EQ(admin->request("GET", "transfers")["data"], json::array());

    const auto upload = addItem(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "up1");
    const auto download = queueDownload("Rel");
    ASSERT_TRUE(upload && download);
    const auto listed = admin->request("GET", "transfers")["data"];
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& transfer : listed) {
        EXPECT_EQ(transfer.size(), static_cast<size_t>(ITEM_MEMBERS)) << transfer.dump();
    }
    const auto shown = admin->request("GET", path(download));
    EXPECT_EQ(shown["code"], 200);
    EXPECT_EQ(shown["data"]["id"], download->getId());
    EXPECT_EQ(shown["data"]["name"], "Rel.bin");
    EXPECT_EQ(shown["data"]["download"], true);
    EXPECT_EQ(shown["data"]["queue_file_id"], download->getFields().queueItemId);
    EXPECT_EQ(shown["data"]["user"]["nicks"], "alice");

    // The ids are not chosen by the test, so it first makes sure that 17 is free; otherwise the
    // 404s below would prove nothing.
    ASSERT_FALSE(records().findTransfer(17u));
    for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "transfers/17"}, {"POST", "transfers/17/force"}, {"POST", "transfers/17/disconnect"}}) {
        const auto missing = admin->request(method, route);
        EXPECT_EQ(missing["code"], 404) << route;
        EXPECT_EQ(missing["error"]["message"], "Transfer 17 was not found") << route;
    }

    // Forcing an upload does nothing; a download's item is tried again at once.
    EXPECT_EQ(admin->request("POST", path(upload, "/force"))["code"], 204);
    // Both kinds of transfer answer 204, so only the status text tells whether the request did
    // something.
    EXPECT_EQ(upload->getFields().statusString, "Connecting...");
    EXPECT_EQ(admin->request("POST", path(download, "/force"))["code"], 204);
    EXPECT_EQ(download->getFields().statusString, "Connecting (forced)...");
    // No connection is open: nothing to close.
    EXPECT_EQ(admin->request("POST", path(download, "/disconnect"))["code"], 204);
}

TEST_F(TransferApiTest, EveryRouteNeedsTheTransfersPermission) {
    // The viewer may see and edit the queue and download, which shows that none of these
    // permissions stands in for the transfers one.
    env.addUser("viewer", "secret", {"queue_view", "queue_edit", "download"});
    ApiSocket viewer(env.openSocket(env.login("viewer", "secret")["auth_token"]));
    // The routes name a transfer that exists, so a refusal cannot come from an unknown id.
    const auto download = queueDownload("Rel");
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "transfers"},
        {"GET", path(download)},
        {"POST", path(download, "/force")},
        {"POST", path(download, "/disconnect")},
        {"GET", "transfers/tranferred_bytes"},
        {"GET", "transfers/stats"},
        {"POST", "transfers/listeners/transfer_statistics"},
        {"DELETE", "transfers/listeners/transfer_added"},
        {"POST", "transfers/transfer_view/settings"},
        {"GET", "transfers/transfer_view/items/0/10"},
        {"DELETE", "transfers/transfer_view"},
    };
    for (const auto& [method, route] : routes) {
        SCOPED_TRACE(method + " " + route);
        // The same empty object goes to each route, even to the one for the view's settings, and a
        // subscription that was never made is deleted. The refusal has to come before the body or
        // the session's state is looked at.
        const auto refused = viewer.request(method, route, json::object());
        EXPECT_EQ(refused["code"], 403);
        EXPECT_EQ(refused["error"]["message"], "The permission transfers is required for accessing this method");
        // Without a login the answer is 401 and not 403, as there is no user whose permissions
        // could be checked. Over HTTP the message stands directly in the body, on the socket it
        // lies under "error".
        EXPECT_EQ(env.http(method, "/api/v1/" + route).status, 401);
        EXPECT_EQ(env.http(method, "/api/v1/" + route).body["message"], "Not authorized");
    }
    EXPECT_EQ(admin->request("GET", "transfers/stats")["code"], 200);
}

TEST_F(TransferApiTest, EventsCarryTheWholeTransferOrItsChangedPropertiesWithNameAndId) {
    subscribe({"transfer_added", "transfer_updated", "transfer_removed", "transfer_failed", "transfer_starting",
               "transfer_completed"});
    const auto download = addItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, "D1");
    const auto added = admin->waitForEvent("transfer_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["data"].size(), static_cast<size_t>(ITEM_MEMBERS));
    EXPECT_EQ((*added)["data"]["id"], download->getId());

    records().on(vesk::ConnectionManagerListener::Forced(), &item(download));
    const auto forced = admin->waitForEvent("transfer_updated");
    ASSERT_TRUE(forced);
    // Only the status changed, but name and id come with it. The name is empty because the item
    // has no file yet; it turns into f.bin once Requesting ties the record to a target.
    EXPECT_EQ((*forced)["data"], (json{{"id", download->getId()},
                                       {"name", ""},
                                       {"status", {{"id", "waiting"}, {"str", "Connecting (forced)..."}}}}));

    // The item is changed before the event is raised, because the manager takes the new address
    // from the item it is shown.
    item(download).setHubHint("adc://other.example:1511");
    records().on(vesk::ConnectionManagerListener::UserUpdated(), &item(download));
    const auto user = admin->waitForEvent("transfer_updated");
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)["data"]["user"]["hub_url"], "adc://other.example:1511");
    EXPECT_EQ((*user)["data"].size(), 3u) << "name, user and id";

    // The download carries the token of the item above, D1, so the manager finds the existing
    // record instead of knowing nothing of it.
    vesk::test::TestDownload transferring(aliceOnHub(), "D1", config.path() + "dl/f.bin");
    // The segment starts at 0 and is 10000 bytes long, which is the number the completed event
    // must report below.
    transferring->setSegment(vesk::Segment(0, 10000));
    records().on(vesk::DownloadManagerListener::Requesting(), transferring.get(), false);
    const auto starting = admin->waitForEvent("transfer_starting");
    ASSERT_TRUE(starting);
    EXPECT_EQ((*starting)["data"]["name"], "f.bin");
    EXPECT_EQ((*starting)["data"]["status"]["id"], "running");
    records().on(vesk::DownloadManagerListener::Complete(), transferring.get(), false);
    const auto completed = admin->waitForEvent("transfer_completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["data"]["bytes_transferred"], 10000.0);

    records().on(vesk::ConnectionManagerListener::Failed(), &item(download), "Connection timeout");
    const auto failed = admin->waitForEvent("transfer_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["data"]["status"], (json{{"id", "failed"}, {"str", "Connection timeout"}}));

    // Unsubscribed, nothing of it is sent; the rest still is.
    EXPECT_EQ(admin->request("DELETE", "transfers/listeners/transfer_updated")["code"], 204);
    // Drops what has arrived so far, earlier transfer_updated events among it, so that the final
    // loop sees only messages sent after the subscription ended.
    admin->takeEvents();
    records().on(vesk::ConnectionManagerListener::Forced(), &item(download));
    // Raised after Forced so that its event marks the end: once it is here, an update for Forced
    // would have been sent already. The item stays in madeItems, so TearDown reports its removal
    // once more.
    records().on(vesk::ConnectionManagerListener::Removed(), &item(download));
    const auto removed = admin->waitForEvent("transfer_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["data"]["id"], download->getId());
    for (const auto& event : admin->takeEvents()) {
        EXPECT_NE(event.value("event", ""), "transfer_updated") << event.dump();
    }
}

TEST_F(TransferApiTest, TheViewFollowsTheRecordsWithoutSubscriptions) {
    // Queued before the view is opened, so the view has to pick up a transfer that was there
    // already and send it whole.
    const auto first = queueDownload("Alpha");
    openView("name");
    const auto opened = waitForView([](const json& data) { return data.value("total_items", 0) == 1; });
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->at("items").size(), 1u) << opened->dump();
    const auto& properties = opened->at("items")[0].at("properties");
    EXPECT_EQ(properties.at("name"), "Alpha.bin");
    EXPECT_EQ(properties.size(), static_cast<size_t>(ITEM_MEMBERS - 1));

    const auto upload = addItem(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, "up1");
    ASSERT_TRUE(waitForView([](const json& data) { return data.value("total_items", 0) == 2; }));

    EXPECT_EQ(admin->request("POST", path(first, "/force"))["code"], 204);
    // An update may hold items without properties, or with just the changed ones, so each level is
    // tested or read with a default before the text is compared.
    const auto forced = waitForView([&](const json& data) {
        for (const auto& item : data.value("items", json::array())) {
            if (item["id"] == first->getId() && item.contains("properties") &&
                item["properties"].value("status", json::object()).value("str", "") == "Connecting (forced)...")
                return true;
        }
        return false;
    });
    EXPECT_TRUE(forced);

    records().on(vesk::ConnectionManagerListener::Removed(), &item(upload));
    // The upload's item is freed only after its removal was reported, and with the list empty
    // TearDown does not report it again. The queued download is the one item left in the view.
    madeItems.clear();
    EXPECT_TRUE(waitForView([](const json& data) { return data.value("total_items", 0) == 1; }));
}

TEST_F(TransferApiTest, StatisticsAreSentWholeThenOnlyWhatChangedAndNotWhenNothingDid) {
    subscribe({"transfer_statistics"});
    const auto first = admin->waitForEvent("transfer_statistics");
    ASSERT_TRUE(first);
    const std::vector<std::string> members = {"speed_down", "speed_up", "limit_down", "limit_up",
                                              "upload_bundles", "download_bundles", "uploads", "downloads",
                                              "queued_bytes", "session_downloaded", "session_uploaded"};
    EXPECT_EQ((*first)["data"].size(), members.size());
    for (const auto& member : members) {
        EXPECT_TRUE((*first)["data"].contains(member)) << member;
    }

    // The counter is raised by hand and no second tick is fired, so the speeds stay as they were
    // and the session total is the only member that differs.
    vesk::Socket::bytesReceived += 100;
    const auto second = admin->waitForEvent("transfer_statistics");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["data"], (json{{"session_downloaded", vesk::Socket::getTotalDown()}}));

    // A tick with nothing changed passes without an event: the next one holds only the next change.
    std::this_thread::sleep_for(std::chrono::milliseconds(TransferApi::STATISTICS_INTERVAL_MILLIS + 200));
    vesk::Socket::bytesSent += 100;
    const auto third = admin->waitForEvent("transfer_statistics");
    ASSERT_TRUE(third);
    // The pause was longer than one sending interval. Had an unchanged tick sent an event, that
    // event would be the one returned here and the comparison would fail.
    EXPECT_EQ((*third)["data"], (json{{"session_uploaded", vesk::Socket::getTotalUp()}}));
}

// Speeds of the last second tick: noise while nothing runs below 10 KiB/s, while a download runs
// below 1 KiB/s.
TEST_F(TransferApiTest, LowSpeedsReadAsZeroUnlessATransferRuns) {
    auto& downloads = *vesk::DownloadManager::getInstance();
    // Ticks are handed to the manager by hand, beginning ten seconds ahead of the timer's own.
    uint64_t tick = vesk::TimerManager::getTick() + 10000;
    // This first tick sets the point to measure from; without it the first speed would include
    // whatever the counters held before.
    downloads.on(vesk::TimerManagerListener::Second(), tick);
    // Adds bytes and moves the tick on by exactly one second, so the speed in bytes per second
    // equals the bytes added: 20000 received reads as 20000.
    const auto measure = [&](uint64_t received) {
        vesk::Socket::bytesReceived += received;
        tick += 1000;
        downloads.on(vesk::TimerManagerListener::Second(), tick);
        return admin->request("GET", "transfers/stats")["data"];
    };
    // With no download running the limit is 10240 bytes per second: 5000 and 1000 lie below it and
    // read as 0, while 20000 passes.
    EXPECT_EQ(measure(5000)["speed_down"], 0) << "no download runs";
    EXPECT_EQ(measure(20000)["speed_down"], 20000);
    EXPECT_EQ(measure(1000)["speed_down"], 0);

    queueDownload("Rel", 5000);
    // The connection belongs to alice, the source of the file just queued, so the download manager
    // has something to fetch when it is given the connection.
    running = vesk::test::makeUserConnection(aliceOnHub(), "run1",
                                             vesk::UserConnection::FLAG_SUPPORTS_ADCGET |
                                                 vesk::UserConnection::FLAG_SUPPORTS_TTHF |
                                                 vesk::UserConnection::FLAG_SUPPORTS_TTHL);
    downloads.addConnection(running.get());
    // Checked before measuring, since the lower limit holds only while a download really runs.
    ASSERT_EQ(downloads.getDownloadCount(), 1u);
    const auto busy = measure(5000);
    // The limit is now 1024: the same 5000 that read as 0 before is shown, while the 1000 below
    // still counts as noise.
    EXPECT_EQ(busy["speed_down"], 5000);
    EXPECT_EQ(busy["downloads"], 1);
    EXPECT_EQ(busy["queued_bytes"], 5000);
    EXPECT_EQ(measure(1000)["speed_down"], 0) << "always noise";
    vesk::Socket::bytesSent += 5000;
    // The two directions are judged apart. The running download does not lower the limit for
    // uploads, so 5000 sent stays below 10240 and reads as 0.
    EXPECT_EQ(measure(0)["speed_up"], 0) << "no upload runs";
}

// The lifetime totals grow on the second tick, the socket counters at once: the start totals never
// read below zero.
TEST_F(TransferApiTest, TheTotalsBeforeStartAreClampedAtZero) {
    auto& settings = *vesk::SettingsManager::getInstance();
    // The session counters are raised while the lifetime totals are set to 0, so a plain
    // difference would be negative: 0 less at least 4000 received.
    vesk::Socket::bytesReceived += 4000;
    vesk::Socket::bytesSent += 3000;
    settings.setInt64(vesk::SettingsManager::TotalDownload, 0);
    settings.setInt64(vesk::SettingsManager::TotalUpload, 0);
    const auto fresh = admin->request("GET", "transfers/tranferred_bytes")["data"];
    EXPECT_EQ(fresh["session_downloaded"], vesk::Socket::getTotalDown());
    EXPECT_EQ(fresh["session_uploaded"], vesk::Socket::getTotalUp());
    EXPECT_EQ(fresh["start_total_downloaded"], 0);
    EXPECT_EQ(fresh["start_total_uploaded"], 0);

    // The total before start is the lifetime total less the session's, so session + 7000 must come
    // out as 7000 and session + 9 as 9.
    settings.setInt64(vesk::SettingsManager::TotalDownload, static_cast<int64_t>(vesk::Socket::getTotalDown()) + 7000);
    settings.setInt64(vesk::SettingsManager::TotalUpload, static_cast<int64_t>(vesk::Socket::getTotalUp()) + 9);
    const auto later = admin->request("GET", "transfers/tranferred_bytes")["data"];
    EXPECT_EQ(later["start_total_downloaded"], 7000);
    EXPECT_EQ(later["start_total_uploaded"], 9);
    // The type is part of the check: a clamped total is sent as an unsigned number.
    EXPECT_TRUE(later["start_total_downloaded"].is_number_unsigned());

    // A settings file may hold any number: one far below zero reads as nothing before start too.
    settings.setInt64(vesk::SettingsManager::TotalDownload, std::numeric_limits<int64_t>::min());
    // The lowest 64-bit value less a positive session total no longer fits the type, so this case
    // fails if the clamp is applied only after a plain subtraction.
    EXPECT_EQ(admin->request("GET", "transfers/tranferred_bytes")["data"]["start_total_downloaded"], 0);
}

// A real download from ncdc through uhub while the view is open and every event subscribed: the
// records change on the connection and timer threads while the web server reads them.
TEST_F(TransferApiTest, ADownloadFromNcdcIsFollowedByTheViewTheEventsAndTheStatistics) {
    if (!vesk::test::NcdcProcess::available() || !vesk::test::UhubProcess::available())
        GTEST_SKIP() << "ncdc, tmux or uhub is not installed";
    auto& settings = *vesk::SettingsManager::getInstance();
    // The ports have to be set before listen() opens them.
    settings.setInt(vesk::SettingsManager::InPort, 0);
    settings.setInt(vesk::SettingsManager::TLSPort, 0);
    vesk::ConnectionManager::getInstance()->listen();
    vesk::test::UhubProcess uhub;
    const auto client = vesk::ClientManager::getInstance()->createClient(uhub.url());
    client->connect();
    // The hub login has to be complete before the peer can be looked up on this client further
    // down.
    ASSERT_TRUE(vesk::test::eventually([&] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }))
        << uhub.log();

    vesk::test::NcdcProcess ncdc;
    vesk::test::TempDirectory files;
    // 308223 bytes: 300 whole blocks of 1024 and a last one that is a byte short, so the hash tree
    // ends in a partial block.
    const auto content = vesk::test::aperiodicContent(300 * 1024 + 1023);
    files.write("shared/payload.bin", content);
    // The queue asks for the file by this root and the peer offers it under the hash of its own
    // copy, so both have to come from the same bytes. The tree must be finalized before its root
    // is read.
    vesk::TigerTree tree(vesk::TigerTree::BASE_BLOCK_SIZE);
    tree.update(content.data(), content.size());
    tree.finalize();
    ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared"));
    ncdc.command("/open testhub " + uhub.url());
    vesk::OnlineUserPtr peer;
    // The lambda stores what it finds, so peer is set as soon as the wait succeeds.
    ASSERT_TRUE(vesk::test::eventually([&] { return (peer = client->findUser(std::string("ncdcpeer"))) != nullptr; }))
        << ncdc.screen();

    // Events and view are set up before the file is queued; otherwise the transfer could be added
    // before anyone listens.
    subscribe({"transfer_added", "transfer_updated", "transfer_starting", "transfer_completed",
               "transfer_statistics"});
    openView("status");
    vesk::BundleAddData data("Payload", vesk::Priority::DEFAULT, 0);
    vesk::BundleFileAddDataList queued = {{"payload.bin", tree.getRoot(), static_cast<int64_t>(content.size())}};
    std::string error;
    ASSERT_TRUE(vesk::QueueManager::getInstance()->createDirectoryBundleHooked(
        {config.path(), vesk::HintedUser(peer->getUser(), client->getHubUrl()), nullptr}, data, queued, error))
        << error;
    const std::string target = config.path() + "Payload/payload.bin";
    // The connection manager makes its attempts on the second tick; a peer answers in real time.
    for (int second = 0; second < 120 && !vesk::Util::fileExists(target); ++second) {
        // Each round is one second on the test clock and a quarter of a second in real time, so
        // 120 rounds give up after about 30 real seconds. The clock moves before the tick is
        // fired, so that the listeners are handed the new time.
        clock.advance(std::chrono::milliseconds(1000));
        vesk::TimerManager::getInstance()->fire(vesk::TimerManagerListener::Second(), vesk::TimerManager::getTick());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(vesk::Util::fileExists(target)) << ncdc.log();
    EXPECT_TRUE(vesk::File(target, vesk::File::READ, 0).read() == content);

    const auto completed = admin->waitFor([](const json& event) {
        return event.value("event", "") == "transfer_completed" && event["data"]["name"] == "payload.bin";
    });
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["data"]["bytes_transferred"], static_cast<double>(content.size()));
    EXPECT_EQ((*completed)["data"]["user"]["nicks"], "ncdcpeer");
    EXPECT_EQ((*completed)["data"]["ip"]["ip"], "127.0.0.1");
    // The counter covers all that the process received through its sockets, hub and protocol
    // traffic included, so it is at least the file's size and not equal to it.
    const auto statistics = admin->waitFor([&](const json& event) {
        return event.value("event", "") == "transfer_statistics" &&
               event["data"].value("session_downloaded", uint64_t(0)) >= content.size();
    });
    EXPECT_TRUE(statistics);

    std::set<std::string> seen;
    bool shownInView = false;
    // Takes up the messages that the two waits above passed over, which is where the added,
    // starting and updated events are found.
    for (const auto& event : admin->takeEvents()) {
        const auto name = event.value("event", "");
        seen.insert(name);
        if (name == "transfer_updated") {
            EXPECT_TRUE(event["data"].contains("name") && event["data"].contains("id")) << event.dump();
        }
        if (name == "transfer_view_updated") {
            for (const auto& item : event["data"].value("items", json::array())) {
                // One update that shows the file is enough: the flag keeps a hit even if later
                // updates leave out the name or the item.
                shownInView |= item.contains("properties") && item["properties"].value("name", "") == "payload.bin";
            }
        }
    }
    EXPECT_TRUE(seen.count("transfer_added") && seen.count("transfer_starting") && seen.count("transfer_updated"));
    EXPECT_TRUE(shownInView);

    // The client is given back to its manager here, so that its connection can close before
    // TearDown waits for the number of live sockets to fall.
    vesk::ClientManager::getInstance()->removeClient(client);
}

} // namespace
