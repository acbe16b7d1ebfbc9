#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/MerkleTree.h>
#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

#include "support/EventNames.h"
#include "support/Eventually.h"
#include "support/ScriptedLinePeer.h"
#include "support/UploadTestEnvironment.h"

#include <memory>
#include <string>

namespace vesk {
namespace {

// The download items the connection manager adds, fails and removes, as "added:<token>",
// "failed:<token>" and "removed:<token>", and the downloads the download manager completes, as
// "complete:<path>".
class TransferEvents : public ConnectionManagerListener, public DownloadManagerListener {
public:
    void on(ConnectionManagerListener::Added, const ConnectionQueueItem* item) noexcept override {
        addDownloadItem("added:", item);
    }
    void on(ConnectionManagerListener::Failed, const ConnectionQueueItem* item, const std::string&) noexcept override {
        addDownloadItem("failed:", item);
    }
    void on(ConnectionManagerListener::Removed, const ConnectionQueueItem* item) noexcept override {
        addDownloadItem("removed:", item);
    }
    void on(DownloadManagerListener::Complete, Download* download, bool) noexcept override {
        names.add("complete:" + download->getPath());
    }

    test::EventNames names;

private:
    void addDownloadItem(const std::string& event, const ConnectionQueueItem* item) {
        if (item->getConnType() == ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD)
            names.add(event + item->getToken());
    }
};

// Download connections of a real socket. One that finished its download and has nothing more to
// fetch is parked; queueing another file of its user revives it instead of asking for a new
// connection.
class DownloadIdleConnectionTest : public ::testing::Test {
protected:
    DownloadIdleConnectionTest() {
        queue().loadQueue(env.disk.startupLoader());
        ConnectionManager::getInstance()->addListener(&events);
        downloads().addListener(&events);
    }
    ~DownloadIdleConnectionTest() override {
        downloads().removeListener(&events);
        ConnectionManager::getInstance()->removeListener(&events);
    }

    static QueueManager& queue() { return *QueueManager::getInstance(); }
    static DownloadManager& downloads() { return *DownloadManager::getInstance(); }
    static std::string tthOf(const std::string& content) {
        TigerTree tree(TigerTree::BASE_BLOCK_SIZE);
        tree.update(content.data(), content.size());
        tree.finalize();
        return tree.getRoot().toBase32();
    }
    std::string target(const std::string& bundle) const { return env.disk.path("Downloads/" + bundle + "/f.bin"); }

    void queueFile(const std::string& bundle, const std::string& content) {
        BundleAddData data(bundle, Priority::DEFAULT, 0);
        BundleFileAddDataList files = {
            {"f.bin", TTHValue(tthOf(content)), static_cast<int64_t>(content.size()), Priority::DEFAULT}};
        std::string error;
        ASSERT_TRUE(queue().createDirectoryBundleHooked(
            {env.disk.path("Downloads/"), HintedUser(env.peer->getUser(), env.hub.client()->getHubUrl()), nullptr},
            data, files, error))
            << error;
    }

    // The request of the file's whole content, and its answer: the SND line and the data.
    static void serve(test::ScriptedLinePeer& peer, const std::string& content) {
        const std::string range = "TTH/" + tthOf(content) + " 0 " + std::to_string(content.size());
        peer.expect("CGET file " + range).send("CSND file " + range).sendRaw(content);
    }
    // A partial list of the peer's share, which goes through a small slot.
    void queuePartialList() {
        queue().addList({HintedUser(env.peer->getUser(), env.hub.client()->getHubUrl()), nullptr, "/Share/"},
                        QueueItem::FLAG_PARTIAL_LIST, nullptr);
    }
    // Plays the peer that answers the connection request we sent through the hub for the first
    // item; the features follow "ADBASE ADTIGR".
    std::unique_ptr<test::ScriptedLinePeer> answerConnectionRequest(const std::string& features = "") {
        const auto token = events.names.afterPrefix("added:");
        EXPECT_FALSE(token.empty());
        const auto cid = env.peer->getUser()->getCID().toBase32();
        env.connections().addExpectedAdcConnection(token, cid, env.hub.client()->getHubUrl());
        auto peer = std::make_unique<test::ScriptedLinePeer>('\n', env.connections().getPort(), false);
        peer->send("CSUP ADBASE ADTIGR" + features)
            .expectPrefix("CSUP ")
            .send("CINF ID" + cid + " TO" + token)
            .expectPrefix("CINF ");
        return peer;
    }
    bool parked() const { return downloads().checkIdle(env.peer->getUser(), false, true); }
    std::string downloaded(const std::string& bundle) const {
        const auto path = target(bundle);
        return File::getSize(path) < 0 ? std::string() : File(path, File::READ, 0).read();
    }

    test::UploadTestEnvironment env;
    TransferEvents events;
};

TEST_F(DownloadIdleConnectionTest, AParkedConnectionIsRevivedForTheNextFileOfItsUser) {
    const std::string first(3000, 'a');
    const std::string second(5000, 'b');
    queueFile("First", first);
    const auto answered = answerConnectionRequest();
    auto& peer = *answered;
    serve(peer, first);
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();
    ASSERT_TRUE(events.names.waitFor("complete:" + target("First")));
    ASSERT_TRUE(test::eventually([this] { return parked(); })) << "a finished connection with nothing to do waits";

    queueFile("Second", second);
    serve(peer, second);
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();
    ASSERT_TRUE(events.names.waitFor("complete:" + target("Second")));
    EXPECT_EQ(events.names.countPrefix("added:"), 1u) << "no second connection was asked for";
    EXPECT_TRUE(test::eventually([&] { return downloaded("First") == first && downloaded("Second") == second; }));
    EXPECT_TRUE(test::eventually([this] { return parked(); }));
}

// A status that drops a parked connection takes it out of the idle ones before it goes away.
TEST_F(DownloadIdleConnectionTest, AParkedConnectionDroppedForThePeersStatusIsParkedNoMore) {
    const std::string content(3000, 'c');
    queueFile("Only", content);
    const auto answered = answerConnectionRequest();
    auto& peer = *answered;
    serve(peer, content);
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();
    ASSERT_TRUE(events.names.waitFor("complete:" + target("Only")));
    ASSERT_TRUE(test::eventually([this] { return parked(); }));

    peer.send("CSTA 161 Unknown\\suser");
    ASSERT_TRUE(peer.waitForDisconnects(1));
    EXPECT_TRUE(test::eventually([this] { return !parked(); }));
}

// A parked connection to a peer of parallel connections is not revived for a small-slot list; when
// it drops, its item stays for another attempt, as the queue still has work for the user.
TEST_F(DownloadIdleConnectionTest, AParkedConnectionDroppedWhileItsUserHasQueuedWorkKeepsItsItem) {
    const std::string content(3000, 'e');
    queueFile("Only", content);
    const auto token = events.names.afterPrefix("added:");
    const auto answered = answerConnectionRequest(" ADMCN1");
    auto& peer = *answered;
    serve(peer, content);
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();
    ASSERT_TRUE(events.names.waitFor("complete:" + target("Only")));
    ASSERT_TRUE(test::eventually([this] { return parked(); }));

    const auto items = events.names.countPrefix("added:");
    queuePartialList();
    ASSERT_EQ(events.names.countPrefix("added:"), items + 1) << "the list asks for a small-file connection";
    ASSERT_TRUE(parked());
    peer.disconnect();
    ASSERT_TRUE(peer.waitForDisconnects(1));
    ASSERT_TRUE(events.names.waitFor("failed:" + token));
    EXPECT_EQ(events.names.countPrefix("removed:" + token), 0u);
}

// The small-file connection to a peer of parallel connections drops before its list arrives: a
// parallel connection is asked for, for the user's other file.
TEST_F(DownloadIdleConnectionTest, ALostSmallFileConnectionToAnMcnPeerAsksForAParallelOne) {
    queuePartialList();
    queueFile("Big", std::string(3000, 'd'));
    ASSERT_EQ(events.names.countPrefix("added:"), 1u) << "the file waits for the small-file connection";
    const auto answered = answerConnectionRequest(" ADMCN1");
    auto& peer = *answered;
    peer.expectPrefix("CGET list ").disconnect();
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();
    ASSERT_TRUE(events.names.waitForPrefix("failed:"));
    EXPECT_TRUE(test::eventually([this] { return events.names.countPrefix("added:") == 2; }));
}

} // namespace
} // namespace vesk
