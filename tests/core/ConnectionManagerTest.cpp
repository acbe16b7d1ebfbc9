#include <torvane/AdcCommand.h>
#include <torvane/BufferedSocket.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/LogManager.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/PrivateChatManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/UserConnection.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include "support/DescriptorsUsedUp.h"
#include "support/EventNames.h"
#include "support/FullBacklogListener.h"
#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedLinePeer.h"
#include "support/SocketThreadsWait.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCertificates.h"
#include "support/TestTimerClock.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The items' events as "event:type:token" texts.
class ItemEvents : public ConnectionManagerListener {
public:
    void on(Added, const ConnectionQueueItem* item) noexcept override { record("added", item); }
    void on(Connected, const ConnectionQueueItem* item, UserConnection*) noexcept override {
        record("connected", item);
    }
    void on(Removed, const ConnectionQueueItem* item) noexcept override { record("removed", item); }
    void on(Failed, const ConnectionQueueItem* item, const std::string& reason) noexcept override {
        record("failed", item, ":" + reason);
    }

    bool waitFor(const std::string& event) { return names.waitFor(event); }
    bool waitForPrefix(const std::string& prefix) { return names.waitForPrefix(prefix); }
    size_t count(const std::string& prefix) const { return names.countPrefix(prefix); }
    // The token of the first event with the prefix.
    std::string tokenOf(const std::string& prefix) const { return names.afterPrefix(prefix); }
    void forget() { names.take(); }

private:
    void record(const std::string& name, const ConnectionQueueItem* item, const std::string& extra = {}) {
        names.add(name + ":" + std::to_string(item->getConnType()) + ":" + item->getToken() + extra);
    }

    test::EventNames names;
};

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogManager::getInstance()->addListener(&log);
        settings().setInt(SettingsManager::InPort, 0);
        settings().setInt(SettingsManager::TLSPort, 0);
        manager().addListener(&items);
        manager().listen();
        ASSERT_FALSE(manager().getPort().empty());
    }
    void TearDown() override {
        manager().removeListener(&items);
        manager().shutdown();
        LogManager::getInstance()->removeListener(&log);
    }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static ConnectionManager& manager() { return *ConnectionManager::getInstance(); }
    static std::string ownCid() { return ClientManager::getInstance()->getOwnCid().toBase32(); }
    static std::string cidOf(const OnlineUserPtr& user) { return user->getUser()->getCID().toBase32(); }

    // Queues a file of the user's: the queue then asks for a download connection to it.
    void queueFileFrom(const OnlineUserPtr& user) {
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        QueueManager::getInstance()->loadQueue(loader);
        BundleAddData data("Rel", Priority::DEFAULT, 0);
        BundleFileAddDataList files = {
            {"notes.txt", TTHValue(std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ")), 5000}};
        std::string error;
        ASSERT_TRUE(QueueManager::getInstance()->createDirectoryBundleHooked(
            {config.path() + "dl/", HintedUser(user->getUser(), hub.client()->getHubUrl()), nullptr}, data, files,
            error))
            << error;
    }

    // The peer announces MCN1 and, when asked, finishes its handshake as an upload connection.
    void announceMcn(test::ScriptedLinePeer& peer, bool handOver) {
        manager().addExpectedAdcConnection("mcn", cidOf(other), hub.client()->getHubUrl());
        peer.send("CSUP ADBASE ADTIGR ADMCN1").expectPrefix("CSUP ");
        if (handOver)
            peer.send("CINF ID" + cidOf(other) + " TOmcn").expectPrefix("CINF ID" + ownCid());
        ASSERT_TRUE(peer.waitForScript()) << peer.failure();
        if (handOver) {
            ASSERT_TRUE(items.waitFor("connected:1:mcn"));
        }
    }

    // Connections from 127.0.0.1 that close again without a word; each counts as an attempt.
    static void connectSilently(int count) {
        boost::asio::io_context io;
        const auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                             static_cast<uint16_t>(std::stoi(manager().getPort())));
        for (int i = 0; i < count; ++i) {
            boost::asio::ip::tcp::socket socket(io);
            socket.connect(endpoint);
        }
    }

    std::string ourAdcFeatures() const {
        std::string line = "CSUP";
        for (const auto& feature : manager().getAdcFeatures())
            line += " " + feature;
        return line;
    }

    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ConnectivityManager, ShareManager,
                          FavoriteManager, ClientManager, CryptoManager, ConnectionManager, QueueManager, DownloadManager,
                          UploadManager>
        instances;
    test::SocketThreadsWait socketThreads;
    test::LogRecorder log;
    ItemEvents items;
    test::HubUserFactory hub;
    OnlineUserPtr other = hub.join("other", {{"I4", "127.0.0.1"}});
};

TEST_F(ConnectionManagerTest, IncomingAdcConnectionAnnouncedByTheHubBecomesAnUpload) {
    manager().addExpectedAdcConnection("tok1", cidOf(other), hub.client()->getHubUrl());
    test::ScriptedLinePeer peer('\n', manager().getPort(), false);
    peer.send("CSUP ADBASE ADTIGR ADZLIG")
        .expect(ourAdcFeatures())
        .send("CINF ID" + cidOf(other) + " TOtok1")
        .expect("CINF ID" + ownCid());
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_TRUE(items.waitFor("connected:1:tok1"));
    EXPECT_TRUE(manager().tokens.hasToken("tok1", ConnectionQueueItem::CONNECTION_TYPE_UPLOAD));
    EXPECT_TRUE(manager().setConnectionBundle("tok1", "55"));
    EXPECT_FALSE(manager().setConnectionBundle("tok9", "55"));
    EXPECT_FALSE(manager().isMCNUser(other->getUser()));

    // A second upload connection of a peer without MCN1 is closed.
    manager().addExpectedAdcConnection("tok2", cidOf(other), hub.client()->getHubUrl());
    test::ScriptedLinePeer second('\n', manager().getPort(), false);
    second.send("CSUP ADBAS0").expectPrefix("CSUP ").send("CINF ID" + cidOf(other) + " TOtok2");
    EXPECT_TRUE(second.waitForScript()) << second.failure();
    EXPECT_TRUE(second.waitForDisconnects(1));

    // The first one's end takes its item and token away.
    peer.disconnect();
    EXPECT_TRUE(items.waitFor("removed:1:tok1"));
    // The event comes just before the token goes, on the connection's thread.
    EXPECT_TRUE(test::eventually(
        [] { return !manager().tokens.hasToken("tok1", ConnectionQueueItem::CONNECTION_TYPE_UPLOAD); }));
}

TEST_F(ConnectionManagerTest, AdcHandshakeErrorsAnswerWithTheirStatus) {
    const std::string hubUrl = hub.client()->getHubUrl();
    const std::string unknownCid = CID::generate().toBase32();
    manager().addExpectedAdcConnection("known", cidOf(other), hubUrl);
    manager().addExpectedAdcConnection("nouser", unknownCid, hubUrl);
    manager().addExpectedAdcConnection("pm", cidOf(other), hubUrl);
    const std::string sup = "CSUP ADBASE ADTIGR";
    const struct {
        std::vector<std::string> lines;
        std::string status;
    } cases[] = {
        {{"CSUP ADBASE"}, "CSTA 240 Invalid\\sSUP"},
        {{"CSUP ADTIGR ADBZIP"}, "CSTA 240 Invalid\\sSUP"},
        {{"CINF ID" + cidOf(other) + " TOknown"}, "CSTA 240 Expecting\\sINF"},
        {{sup, "CINF ID" + cidOf(other)}, "CSTA 200 TO\\smissing"},
        {{sup, "CINF ID" + cidOf(other) + " TOunknown"}, "CSTA 200 Connection\\snot\\sexpected"},
        // The token was handed to another user than the one who comes with it.
        {{sup, "CINF ID" + unknownCid + " TOknown"}, "CSTA 200 Connection\\snot\\sexpected"},
        {{sup, "CINF ID" + unknownCid + " TOnouser"}, "CSTA 200 User\\snot\\sfound"},
        {{sup, "CINF ID" + cidOf(other) + " TOpm PM1"}, "CSTA 200 Unencrypted\\sPM\\sconnections\\snot\\sallowed"},
    };
    for (const auto& c : cases) {
        test::ScriptedLinePeer peer('\n', manager().getPort(), false);
        for (const auto& line : c.lines) {
            peer.send(line);
            if (line == sup)
                peer.expectPrefix("CSUP ");
        }
        peer.expect(c.status);
        EXPECT_TRUE(peer.waitForScript()) << c.status << ": " << peer.failure();
        EXPECT_TRUE(peer.waitForDisconnects(1)) << c.status;
    }
}

TEST_F(ConnectionManagerTest, EncryptionRequiredRefusesPlainAdcConnectionsBothWays) {
    settings().setInt(SettingsManager::TLSMode, 2);
    manager().addExpectedAdcConnection("tok1", cidOf(other), hub.client()->getHubUrl());
    test::ScriptedLinePeer incoming('\n', manager().getPort(), false);
    incoming.send("CSUP ADBASE ADTIGR");
    EXPECT_TRUE(incoming.waitForDisconnects(1));
    EXPECT_TRUE(incoming.lines().empty());

    test::ScriptedLinePeer outgoing('\n');
    manager().adcConnect(*other, outgoing.getPort(), "out", false);
    EXPECT_TRUE(outgoing.waitForDisconnects(1));
    EXPECT_TRUE(outgoing.lines().empty());
}

TEST_F(ConnectionManagerTest, OutgoingAdcConnectionChecksThatThePeerIsTheUserAsked) {
    const struct {
        std::string id;
        std::string answer;
    } cases[] = {
        {cidOf(other), ""},
        {CID::generate().toBase32(), "CSTA 200 Connection\\snot\\sexpected"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string token = "out" + std::to_string(++round);
        test::ScriptedLinePeer peer('\n');
        peer.expect(ourAdcFeatures())
            .expect("CSTA 000  RF" + hub.client()->getHubUrl())
            .send("CSUP ADBASE ADTIGR")
            .expect("CINF ID" + ownCid() + " TO" + token)
            .send("CINF ID" + c.id);
        if (!c.answer.empty())
            peer.expect(c.answer);
        manager().adcConnect(*other, peer.getPort(), token, false);
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        if (c.answer.empty()) {
            EXPECT_TRUE(items.waitFor("connected:1:" + token));
        } else {
            EXPECT_TRUE(peer.waitForDisconnects(1));
        }
    }
}

// A hub user may ask for a connection with an empty token: the upload item made for it takes a
// token of its own, which the connection must carry too, or its end would leave the item behind
// and refuse every later upload connection of the user.
TEST_F(ConnectionManagerTest, UploadConnectionAskedForWithAnEmptyTokenTakesItsItemAwayWhenItEnds) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        test::ScriptedLinePeer peer('\n');
        peer.expect(ourAdcFeatures())
            .expectPrefix("CSTA 000")
            .send("CSUP ADBASE ADTIGR")
            .expectPrefix("CINF ID" + ownCid())
            .send("CINF ID" + cidOf(other));
        manager().adcConnect(*other, peer.getPort(), "", false);
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        ASSERT_TRUE(items.waitForPrefix("connected:1:"));
        const std::string token = items.tokenOf("connected:1:");
        EXPECT_FALSE(token.empty());

        peer.disconnect();
        EXPECT_TRUE(items.waitFor("removed:1:" + token));
        items.forget();
    }
}

TEST_F(ConnectionManagerTest, APeerThatGaveNoAddressIsNotConnectedTo) {
    // A listener on our own loopback, where an empty address would lead.
    test::ScriptedLinePeer local('\n');
    const auto nowhere = hub.join("nowhere");
    manager().adcConnect(*nowhere, local.getPort(), "adc", false);
    manager().nmdcConnect("", local.getPort(), "me", "dchub://nmdc.example:411", "CP1252", false);
    EXPECT_FALSE(manager().setConnectionBundle("adc", "1"));
    EXPECT_FALSE(manager().setConnectionBundle("me", "1"));

    local.expect(ourAdcFeatures());
    manager().adcConnect(*other, local.getPort(), "reached", false);
    EXPECT_TRUE(local.waitForScript()) << local.failure();
    EXPECT_TRUE(manager().setConnectionBundle("reached", "1"));
}

// Our own chat request answered by a plain connection, and a transfer connection the peer names a
// chat: neither carries a chat in the clear.
TEST_F(ConnectionManagerTest, OutgoingChatConnectionOverAPlainSocketIsRefused) {
    other->getUser()->setFlag(User::TLS);
    const struct {
        std::string token;
        std::string peerFlags;
    } cases[] = {
        {manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM), ""},
        {"transfer", " PM1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        test::ScriptedLinePeer peer('\n');
        peer.expect(ourAdcFeatures())
            .expect("CSTA 000  RF" + hub.client()->getHubUrl())
            .send("CSUP ADBASE ADTIGR")
            .expectPrefix("CINF ID" + ownCid() + " TO" + c.token)
            .send("CINF ID" + cidOf(other) + c.peerFlags)
            .expect("CSTA 200 Unencrypted\\sPM\\sconnections\\snot\\sallowed");
        manager().adcConnect(*other, peer.getPort(), c.token, false);
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        EXPECT_TRUE(peer.waitForDisconnects(1));
    }
    EXPECT_EQ(items.count("connected:"), 0u);
}

TEST_F(ConnectionManagerTest, IncomingNmdcConnectionOfAnOnlineUserBecomesAnUpload) {
    const std::string hubUrl = "dchub://nmdc.example:411";
    const UserPtr user = ClientManager::getInstance()->getUser("peer", hubUrl);
    user->setFlag(User::ONLINE);
    manager().expectNmdcConnection("peer", "me", hubUrl);
    const std::string lock = "EXTENDEDPROTOCOLabcdefgh";
    test::ScriptedLinePeer peer('|', manager().getPort(), false);
    peer.send("$MyNick peer")
        .send("$Lock " + lock + " Pk=peer")
        .expect("$MyNick me")
        .expect("$Lock " + CryptoManager::getInstance()->getLockText() + " Pk=" +
                CryptoManager::getInstance()->getPkText())
        .expect("$Supports MiniSlots XmlBZList ADCGet TTHL TTHF ZLIG ")
        .expectPrefix("$Direction Upload ")
        .expect("$Key " + CryptoManager::lockToKey(lock))
        .send("$Supports ADCGet TTHF TORVANE")
        .send("$Direction Download 100")
        .send("$Key whatever");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_TRUE(items.waitForPrefix("connected:1:"));
    EXPECT_TRUE(user->isSet(User::SAME_CLIENT));
}

// An ADC user picks the tokens of its own connection requests: one spelt as an NMDC user's nick
// must neither take that user's place nor be taken by it.
TEST_F(ConnectionManagerTest, AdcTokenSpeltAsAnNmdcNickIsKeptApartFromThatNick) {
    const std::string hubUrl = "dchub://nmdc.example:411";
    const UserPtr user = ClientManager::getInstance()->getUser("peer", hubUrl);
    user->setFlag(User::ONLINE);
    manager().addExpectedAdcConnection("peer", cidOf(other), hub.client()->getHubUrl());
    manager().expectNmdcConnection("peer", "me", hubUrl);
    test::ScriptedLinePeer nmdc('|', manager().getPort(), false);
    nmdc.send("$MyNick peer").expect("$MyNick me");
    EXPECT_TRUE(nmdc.waitForScript()) << nmdc.failure();

    test::ScriptedLinePeer adc('\n', manager().getPort(), false);
    adc.send("CSUP ADBASE ADTIGR")
        .expectPrefix("CSUP ")
        .send("CINF ID" + cidOf(other) + " TOpeer")
        .expectPrefix("CINF ID" + ownCid());
    EXPECT_TRUE(adc.waitForScript()) << adc.failure();
    EXPECT_TRUE(items.waitFor("connected:1:peer"));
}

TEST_F(ConnectionManagerTest, NmdcNickNoHubAnnouncedIsClosed) {
    test::ScriptedLinePeer peer('|', manager().getPort(), false);
    peer.send("$MyNick stranger").send("$Lock EXTENDEDPROTOCOLabc Pk=x");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_TRUE(peer.waitForDisconnects(1));
    EXPECT_TRUE(peer.lines().empty());
}

TEST_F(ConnectionManagerTest, SixteenthConnectionFromOneAddressIn30SecondsIsAFlood) {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    const auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                         static_cast<uint16_t>(std::stoi(manager().getPort())));
    for (int i = 0; i < 17; ++i) {
        sockets.emplace_back(io);
        sockets.back().connect(endpoint);
    }
    // The refused ones are closed at once; the accepted ones wait for their handshake.
    for (int i : {15, 16}) {
        char byte;
        boost::system::error_code error;
        boost::asio::read(sockets[i], boost::asio::buffer(&byte, 1), error);
        EXPECT_EQ(error, boost::asio::error::eof) << i;
    }
    const std::string warning = "Incoming connection flood detected from 127.0.0.1";
    EXPECT_TRUE(log.waitForText(warning));
    const auto messages = log.received();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const LogMessagePtr& message) { return message->getText() == warning; }),
              1);
}

// A peer that says in its SUP that it speaks MCN1 and goes no further has proven nothing: its
// address keeps the plain flood limit. Once a connection of it is handed over, the MCN one holds.
TEST_F(ConnectionManagerTest, McnAnnouncedInAHandshakeThatGoesNoFurtherKeepsThePlainFloodLimit) {
    test::ScriptedLinePeer mcn('\n', manager().getPort(), false);
    ASSERT_NO_FATAL_FAILURE(announceMcn(mcn, false));
    connectSilently(14);
    test::ScriptedLinePeer sixteenth('\n', manager().getPort(), false);
    sixteenth.send("CSUP ADBASE ADTIGR");
    EXPECT_TRUE(sixteenth.waitForDisconnects(1));
    EXPECT_TRUE(sixteenth.lines().empty());
}

TEST_F(ConnectionManagerTest, HandedOverMcnConnectionRaisesItsAddressFloodLimit) {
    test::ScriptedLinePeer mcn('\n', manager().getPort(), false);
    ASSERT_NO_FATAL_FAILURE(announceMcn(mcn, true));
    connectSilently(14);
    test::ScriptedLinePeer sixteenth('\n', manager().getPort(), false);
    sixteenth.send("CSUP ADBASE ADTIGR").expectPrefix("CSUP ");
    EXPECT_TRUE(sixteenth.waitForScript()) << sixteenth.failure();
}

// The hubs allow a user more connection requests while it has a connection of several: one we
// opened to it counts only once its handshake is done, not on the word of its SUP.
TEST_F(ConnectionManagerTest, UserIsAnMcnUserOnlyOnceAConnectionOfItsIsHandedOver) {
    test::ScriptedLinePeer peer('\n');
    peer.expect(ourAdcFeatures())
        .expectPrefix("CSTA 000")
        .send("CSUP ADBASE ADTIGR ADMCN1")
        .expectPrefix("CINF ID" + ownCid() + " ");
    manager().adcConnect(*other, peer.getPort(), "mcn", false);
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_FALSE(manager().isMCNUser(other->getUser()));

    peer.send("CINF ID" + cidOf(other));
    ASSERT_TRUE(items.waitFor("connected:1:mcn"));
    EXPECT_TRUE(manager().isMCNUser(other->getUser()));
}

// The processor time of the whole process so far.
std::chrono::microseconds processorTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// A peer waiting in the listener's backlog while no descriptor is left stays readable: the
// listener must not try again and again meanwhile, and takes the peer once descriptors free up.
TEST_F(ConnectionManagerTest, ListenerWaitsWhileNoDescriptorIsLeft) {
    // The sanitizers need a descriptor to check a type they have not seen before: one connection
    // taken and put away before shows them the listener's road.
    const int sockets = BufferedSocket::liveCount;
    {
        test::ScriptedLinePeer earlier('\n', manager().getPort(), false);
        earlier.send("CSUP ADBASE ADTIGR").expectPrefix("CSUP ").disconnect();
        ASSERT_TRUE(earlier.waitForScript()) << earlier.failure();
    }
    ASSERT_TRUE(test::eventually([&] { return BufferedSocket::liveCount == sockets; }));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket waiting(io);
    waiting.open(boost::asio::ip::tcp::v4());
    {
        test::DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.active);
        waiting.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                       static_cast<uint16_t>(std::stoi(manager().getPort()))));
        const auto before = processorTime();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(processorTime() - before).count(), 200);
    }
    boost::asio::write(waiting, boost::asio::buffer(std::string("CSUP ADBASE ADTIGR\n")));
    ASSERT_TRUE(test::eventually([&] { return waiting.available() >= 4; }));
    std::string answer(4, '\0');
    boost::asio::read(waiting, boost::asio::buffer(answer));
    EXPECT_EQ(answer, "CSUP");
}

TEST_F(ConnectionManagerTest, IdleConnectionIsClosedAfterThreeMinutes) {
    test::ScriptedLinePeer peer('\n', manager().getPort(), false);
    peer.send("CSUP ADBASE ADTIGR").expectPrefix("CSUP ");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    const uint64_t now = TimerManager::getTick();
    manager().on(TimerManagerListener::Minute(), now + 179 * 1000);
    EXPECT_FALSE(peer.waitForDisconnects(1, 200ms));
    manager().on(TimerManagerListener::Minute(), now + 181 * 1000);
    EXPECT_TRUE(peer.waitForDisconnects(1));
}

// The idle check counts from a connection's creation: one still connecting has not been idle.
TEST_F(ConnectionManagerTest, ConnectionStillConnectingIsNotClosedAsIdle) {
    test::TestTimerClock clock;
    clock.advance(200s);
    test::FullBacklogListener peer;
    if (peer.getPort().empty())
        GTEST_SKIP() << "no listening queue could be filled here";
    const int sockets = BufferedSocket::liveCount;
    manager().adcConnect(*other, peer.getPort(), "pending", false);
    ASSERT_TRUE(manager().setConnectionBundle("pending", "1"));
    manager().on(TimerManagerListener::Minute(), TimerManager::getTick());
    // A connecting socket looks at its close request every quarter of a second.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(manager().setConnectionBundle("pending", "1"));

    // The connecting socket's thread reads this clock: it ends before the clock goes.
    manager().disconnect("pending");
    EXPECT_TRUE(test::eventually([&] { return BufferedSocket::liveCount == sockets; }));
}

TEST_F(ConnectionManagerTest, UserWithAPendingItemGetsNoSecondOne) {
    manager().getDownloadConnection(HintedUser(other->getUser(), hub.client()->getHubUrl()), false);
    manager().getDownloadConnection(HintedUser(other->getUser(), hub.client()->getHubUrl()), false);
    manager().getDownloadConnection(HintedUser(other->getUser(), hub.client()->getHubUrl()), true);
    EXPECT_EQ(items.count("added:0:"), 1u);
}

TEST_F(ConnectionManagerTest, ItemsWithNothingToDownloadOrOfflineUsersAreRemovedByTheAttemptPass) {
    const OnlineUserPtr leaving = hub.join("leaving");
    manager().getDownloadConnection(HintedUser(other->getUser(), hub.client()->getHubUrl()), false);
    manager().getDownloadConnection(HintedUser(leaving->getUser(), hub.client()->getHubUrl()), false);
    hub.part(leaving);
    // Without a limit a new item is tried at once, not only after the first minute.
    settings().setInt(SettingsManager::DownConnPerSec, 0);
    manager().on(TimerManagerListener::Second(), 1000);
    EXPECT_EQ(items.count("removed:0:"), 2u);
    EXPECT_EQ(manager().tokens.hasToken(items.tokenOf("added:0:"), 0), false);
}

TEST_F(ConnectionManagerTest, NewItemIsTriedAtOnceUnderALimit) {
    manager().getDownloadConnection(HintedUser(other->getUser(), hub.client()->getHubUrl()), false);
    settings().setInt(SettingsManager::DownConnPerSec, 2);
    manager().on(TimerManagerListener::Second(), 1000);
    // A new item is asked about at once; the queue has nothing for the user.
    EXPECT_EQ(items.count("removed:0:"), 1u);
}

// A failed attempt waits a minute per error so far before the next, on the timer's ticks.
TEST_F(ConnectionManagerTest, FailedAttemptsBackOffByAMinutePerError) {
    settings().setInt(SettingsManager::DownConnPerSec, 0);
    ASSERT_NO_FATAL_FAILURE(queueFileFrom(other));
    ASSERT_EQ(items.count("added:0:"), 1u);

    const uint64_t first = 1000;
    const std::vector<std::pair<uint64_t, size_t>> ticks = {
        {first, 1}, {first + 60000, 1}, {first + 60001, 2}, {first + 60001 + 120000, 2}, {first + 60002 + 120000, 3}};
    for (const auto& [tick, failures] : ticks) {
        SCOPED_TRACE(tick);
        manager().on(TimerManagerListener::Second(), tick);
        EXPECT_EQ(items.count("failed:0:"), failures);
    }
    EXPECT_EQ(items.count("removed:0:"), 0u) << "the item waits for its next attempt";
}

// An NMDC peer's connection tells nothing of other users: their download items keep their back-off.
TEST_F(ConnectionManagerTest, NmdcPeerConnectingLeavesTheBackOffOfOtherUsersItems) {
    settings().setInt(SettingsManager::DownConnPerSec, 0);
    ASSERT_NO_FATAL_FAILURE(queueFileFrom(other));
    const uint64_t second = 61001;
    manager().on(TimerManagerListener::Second(), 1000);
    manager().on(TimerManagerListener::Second(), second);
    ASSERT_EQ(items.count("failed:0:"), 2u);

    const std::string hubUrl = "dchub://nmdc.example:411";
    const UserPtr user = ClientManager::getInstance()->getUser("peer", hubUrl);
    user->setFlag(User::ONLINE);
    manager().expectNmdcConnection("peer", "me", hubUrl);
    test::ScriptedLinePeer peer('|', manager().getPort(), false);
    peer.send("$MyNick peer").expect("$MyNick me");
    ASSERT_TRUE(peer.waitForScript()) << peer.failure();

    // Two errors so far: two minutes from the last attempt.
    manager().on(TimerManagerListener::Second(), second + 60001);
    EXPECT_EQ(items.count("failed:0:"), 2u);
    manager().on(TimerManagerListener::Second(), second + 120001);
    EXPECT_EQ(items.count("failed:0:"), 3u);
}

// A second connection that comes with the token of a download already under way is refused; the
// download keeps its connection and its item is not failed for the stray one.
TEST_F(ConnectionManagerTest, AStrayConnectionWithTheTokenOfARunningDownloadLeavesItsItemAlone) {
    ASSERT_NO_FATAL_FAILURE(queueFileFrom(other));
    ASSERT_TRUE(items.waitForPrefix("added:0:"));
    const std::string token = items.tokenOf("added:0:");
    manager().addExpectedAdcConnection(token, cidOf(other), hub.client()->getHubUrl());
    test::ScriptedLinePeer first('\n', manager().getPort(), false);
    first.send("CSUP ADBASE ADTIGR")
        .expectPrefix("CSUP ")
        .send("CINF ID" + cidOf(other) + " TO" + token)
        .expectPrefix("CINF ID" + ownCid())
        .expectPrefix("CGET file TTH/");
    EXPECT_TRUE(first.waitForScript()) << first.failure();
    ASSERT_TRUE(items.waitFor("connected:0:" + token));

    test::ScriptedLinePeer stray('\n', manager().getPort(), false);
    stray.send("CSUP ADBASE ADTIGR")
        .expectPrefix("CSUP ")
        .send("CINF ID" + cidOf(other) + " TO" + token)
        .expect("CSTA 200 Connection\\snot\\sexpected");
    EXPECT_TRUE(stray.waitForScript()) << stray.failure();
    EXPECT_TRUE(stray.waitForDisconnects(1));
    EXPECT_EQ(items.count("failed:0:"), 0u);
    EXPECT_FALSE(first.waitForDisconnects(1, 200ms));
}

// A hub user may ask us to connect with any token. One that names another user's download (a token
// it could learn only where it leaked) gets no share of that download: neither its item, nor a
// failure of it, whether the peer speaks MCN1 or not and whether it tells its identity right.
TEST_F(ConnectionManagerTest, APeerNamingAnotherUsersDownloadTokenTakesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(queueFileFrom(other));
    ASSERT_TRUE(items.waitForPrefix("added:0:"));
    const std::string token = items.tokenOf("added:0:");
    const auto mallory = hub.join("mallory", {{"I4", "127.0.0.1"}});
    for (const std::string features : {"ADBASE ADTIGR ADMCN1", "ADBASE ADTIGR"}) {
        for (const auto& identity : {cidOf(mallory), cidOf(other)}) {
            SCOPED_TRACE(features + " as " + identity);
            test::ScriptedLinePeer peer('\n');
            peer.expectPrefix("CSUP ")
                .expectPrefix("CSTA 000")
                .send("CSUP " + features)
                .expectPrefix("CINF ID" + ownCid() + " ")
                .send("CINF ID" + identity);
            manager().adcConnect(*mallory, peer.getPort(), token, false);
            EXPECT_TRUE(peer.waitForScript()) << peer.failure();
            EXPECT_TRUE(peer.waitForDisconnects(1));
        }
    }
    EXPECT_EQ(items.count("connected:"), 0u);
    EXPECT_EQ(items.count("failed:0:"), 0u);
}

// A peer sends its data right behind its answer. When the answer is refused and the connection
// closed, those bytes are no commands of the peer's: the download is retried after its back-off.
TEST_F(ConnectionManagerTest, DataBehindARefusedAnswerDoesNotFailTheDownloadForGood) {
    settings().setInt(SettingsManager::DownConnPerSec, 0);
    ASSERT_NO_FATAL_FAILURE(queueFileFrom(other));
    ASSERT_TRUE(items.waitForPrefix("added:0:"));
    const std::string token = items.tokenOf("added:0:");
    manager().addExpectedAdcConnection(token, cidOf(other), hub.client()->getHubUrl());
    const int liveSockets = BufferedSocket::liveCount;
    test::ScriptedLinePeer peer('\n', manager().getPort(), false);
    peer.send("CSUP ADBASE ADTIGR")
        .expectPrefix("CSUP ")
        .send("CINF ID" + cidOf(other) + " TO" + token)
        .expectPrefix("CINF ID" + ownCid())
        .expectPrefix("CGET file TTH/")
        .reply([](const std::string& get) {
            // One byte short of the request, and the bytes with line ends among them.
            const std::string request = get.substr(std::string("CGET ").size());
            return "CSND " + request.substr(0, request.rfind(' ')) + " 4999\n" + std::string(100, 'x') + "\n" +
                   std::string(100, '\xff');
        }, "CGET file TTH/");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_TRUE(peer.waitForDisconnects(1));
    ASSERT_TRUE(items.waitForPrefix("failed:0:" + token));
    EXPECT_TRUE(test::eventually([&] { return BufferedSocket::liveCount <= liveSockets; }));
    const size_t failures = items.count("failed:0:");

    manager().on(TimerManagerListener::Second(), TimerManager::getTick() + 61 * 1000);
    EXPECT_EQ(items.count("failed:0:"), failures + 1) << "attempted again after " << items.tokenOf("failed:0:");
}

// The last bundle of a download connection is the download manager's, which takes the bundle out
// of the running ones by it when the connection ends: an upload bundle announcement of the peer
// that names the connection leaves it alone.
TEST_F(ConnectionManagerTest, AnUploadBundleAnnouncedForADownloadConnectionIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(queueFileFrom(other));
    ASSERT_TRUE(items.waitForPrefix("added:0:"));
    const std::string token = items.tokenOf("added:0:");
    manager().addExpectedAdcConnection(token, cidOf(other), hub.client()->getHubUrl());
    test::ScriptedLinePeer peer('\n', manager().getPort(), false);
    peer.send("CSUP ADBASE ADTIGR")
        .expectPrefix("CSUP ")
        .send("CINF ID" + cidOf(other) + " TO" + token)
        .expectPrefix("CINF ID" + ownCid())
        .expectPrefix("CGET file TTH/");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    ASSERT_TRUE(items.waitFor("connected:0:" + token));

    AdcCommand announcement(AdcCommand::CMD_UBD, AdcCommand::TYPE_UDP);
    for (const std::string& param : std::vector<std::string>{"BU4242", "AD1", "TO" + token, "SI5000", "NAnotes.txt"})
        announcement.addParam(param);
    UploadManager::getInstance()->onUBD(announcement);
    EXPECT_FALSE(UploadManager::getInstance()->findBundle("4242"));
    EXPECT_FALSE(manager().setConnectionBundle(token, "4243"));
}

// Each request of an upload connection gets an answer. A peer that keeps asking without reading
// them would have every answer wait in our memory: it is dropped once a megabyte waits.
TEST_F(ConnectionManagerTest, APeerThatLeavesOurAnswersUnreadIsDropped) {
    // The kernel then holds little of what waits.
    settings().setInt(SettingsManager::SocketOutBuffer, 4096);
    manager().addExpectedAdcConnection("tok1", cidOf(other), hub.client()->getHubUrl());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<uint16_t>(std::stoi(manager().getPort()))));
    boost::asio::write(socket, boost::asio::buffer("CSUP ADBASE ADTIGR\nCINF ID" + cidOf(other) + " TOtok1\n"));
    ASSERT_TRUE(items.waitFor("connected:1:tok1"));

    // Requests of a file not shared, each answered "File Not Available": 40 MB of answers at most.
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests += "CGET file TTH/LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ 0 -1\n";
    boost::system::error_code error;
    for (int i = 0; i < 1300 && !error && items.count("removed:1:") == 0; ++i)
        boost::asio::write(socket, boost::asio::buffer(requests), error);
    EXPECT_TRUE(items.waitFor("removed:1:tok1"));
}

// Peers from many addresses that open connections and never finish their handshakes: each holds a
// socket thread and its buffers while it waits, which the limit of one address does not bound.
class HandshakeLimitTest : public ConnectionManagerTest {
protected:
    static constexpr int perAddress = 14;

    // A connection of ours from the next loopback address whose count has room.
    boost::asio::ip::tcp::socket& connectFromNextAddress() {
        const int index = static_cast<int>(peers.size());
        const auto from = boost::asio::ip::make_address("127.0.1." + std::to_string(2 + index / perAddress));
        peers.emplace_back(io);
        auto& socket = peers.back();
        socket.open(boost::asio::ip::tcp::v4());
        socket.bind(boost::asio::ip::tcp::endpoint(from, 0));
        socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                      static_cast<uint16_t>(std::stoi(manager().getPort()))));
        return socket;
    }

    // As many silent connections as the manager lets wait in their handshakes at once.
    void fillHandshakes() {
        for (size_t i = 0; i < ConnectionManager::MAX_HANDSHAKES; ++i)
            connectFromNextAddress();
        ASSERT_TRUE(waitForSockets(static_cast<int>(ConnectionManager::MAX_HANDSHAKES)));
    }

    // Whether the manager comes to hold this many sockets more than before the test.
    bool waitForSockets(int count) const {
        return test::eventually([&] { return BufferedSocket::liveCount == socketsBefore + count; });
    }

    // Whether the manager answers the connection's SUP, or closes it unanswered.
    static bool answersHandshake(boost::asio::ip::tcp::socket& socket) {
        boost::asio::write(socket, boost::asio::buffer(std::string("CSUP ADBASE ADTIGR\n")));
        std::string answer(4, '\0');
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::buffer(answer), error);
        return !error && answer == "CSUP";
    }

    // Connections a hub asks for, to a peer that never speaks: each waits in its handshake.
    void askForConnections(size_t count) {
        for (size_t i = 0; i < count; ++i)
            manager().nmdcConnect("127.0.0.1", silentPort, "me", hub.client()->getHubUrl(), "utf-8", false);
    }

    const int socketsBefore = BufferedSocket::liveCount;
    boost::asio::io_context io;
    std::deque<boost::asio::ip::tcp::socket> peers;
    // Takes connections into its backlog and never reads them.
    boost::asio::ip::tcp::acceptor silent{
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    const std::string silentPort = std::to_string(silent.local_endpoint().port());
};

TEST_F(HandshakeLimitTest, ConnectionsPastTheLimitOfThoseInTheirHandshakesAreClosedUntilOneEnds) {
    ASSERT_NO_FATAL_FAILURE(fillHandshakes());
    EXPECT_FALSE(answersHandshake(connectFromNextAddress()));
    EXPECT_FALSE(answersHandshake(connectFromNextAddress()));
    const std::string warning = "Too many connections are in their handshakes; new ones are refused for now";
    EXPECT_TRUE(log.waitForText(warning));
    const auto messages = log.received();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const LogMessagePtr& message) { return message->getText() == warning; }),
              1);

    peers.front().close();
    ASSERT_TRUE(waitForSockets(static_cast<int>(ConnectionManager::MAX_HANDSHAKES) - 1));
    EXPECT_TRUE(answersHandshake(connectFromNextAddress()));
}

// A hub may ask for connections to any number of addresses: none is opened while those it asked
// for take the limit, and peers connecting to us are still answered.
TEST_F(HandshakeLimitTest, AHubRequestOpensNoConnectionWhileTheLimitIsTaken) {
    askForConnections(ConnectionManager::MAX_HANDSHAKES);
    ASSERT_TRUE(waitForSockets(static_cast<int>(ConnectionManager::MAX_HANDSHAKES)));
    manager().nmdcConnect("127.0.0.1", silentPort, "me", hub.client()->getHubUrl(), "utf-8", false);
    manager().adcConnect(*other, silentPort, "over", false);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(BufferedSocket::liveCount, socketsBefore + static_cast<int>(ConnectionManager::MAX_HANDSHAKES));

    EXPECT_TRUE(answersHandshake(connectFromNextAddress()));
}

// Peers that fill the limit with connections to us must not keep us from the connections the hubs
// ask for, our own downloads among them.
TEST_F(HandshakeLimitTest, IncomingConnectionsThatTakeTheLimitLeaveAHubRequestToStart) {
    ASSERT_NO_FATAL_FAILURE(fillHandshakes());
    manager().nmdcConnect("127.0.0.1", silentPort, "me", hub.client()->getHubUrl(), "utf-8", false);
    manager().adcConnect(*other, silentPort, "over", false);
    EXPECT_TRUE(waitForSockets(static_cast<int>(ConnectionManager::MAX_HANDSHAKES) + 2));
}

TEST_F(ConnectionManagerTest, FailingAnUnknownOrWaitingItemChangesNothing) {
    manager().getDownloadConnection(HintedUser(other->getUser(), hub.client()->getHubUrl()), false);
    const std::string token = items.tokenOf("added:0:");
    manager().failDownload("unknown", "gone", false);
    manager().failDownload(token, "gone", false);
    EXPECT_EQ(items.count("failed:"), 0u);
}

// TLS connections that we open to a peer of a known keyprint, and the chats over them.
class SecureConnectionTest : public ConnectionManagerTest {
protected:
    void SetUp() override {
        CryptoManager::getInstance()->setupCertificates();
        ASSERT_TRUE(CryptoManager::getInstance()->isTlsAvailable());
        ConnectionManagerTest::SetUp();
        pal->getUser()->setFlag(User::TLS);
    }

    bool chatHas(const PrivateChatPtr& chat, const std::string& text) const {
        for (const auto& message : chat->getCache().getMessages()) {
            if (message.chatMessage && message.chatMessage->getText() == text)
                return true;
        }
        return false;
    }

    test::ScopedInstances<PrivateChatManager, IgnoreManager> chats;
    OnlineUserPtr me = hub.joinSelf("me");
    test::TestCertificate certificate = test::makeTestCertificate(config.path(), "pal");
    OnlineUserPtr pal = hub.join("pal", {{"I4", "127.0.0.1"}, {"KP", certificate.keyprint()}});

    // A user whose hub announces the keyprint of a certificate other than the one it shows (pal's).
    OnlineUserPtr joinImpostor() {
        const auto announced = test::makeTestCertificate(config.path(), "other");
        return hub.join("mallory", {{"I4", "127.0.0.1"}, {"KP", announced.keyprint()}});
    }

    // The peer's side of a TLS handshake for the token, up to its identity as the user.
    void scriptHandshake(test::ScriptedLinePeer& peer, const std::string& features, const std::string& token,
                         const OnlineUserPtr& as) {
        peer.expectPrefix("CSUP ")
            .expectPrefix("CSTA 000")
            .send("CSUP " + features)
            .expectPrefix("CINF ID" + ownCid() + " TO" + token)
            .send("CINF ID" + cidOf(as));
    }

    // Opens a chat connection to the peer, which answers as pal, and tells whether it came up.
    bool connectChatAsPal(test::ScriptedLinePeer& peer, const std::string& token) {
        scriptHandshake(peer, "ADBASE ADTIGR ADCPMI", token, pal);
        manager().adcConnect(*pal, peer.getPort(), token, true);
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        return items.waitFor("connected:2:" + token);
    }

    // Connects to the impostor, which offers the features and shows the certificate (pal's unless
    // another is given), and expects the keyprint refusal and no connection.
    void expectKeyprintRefusal(const OnlineUserPtr& impostor, const std::string& features, const std::string& token,
                               const test::TestCertificate* shown = nullptr) {
        test::ScriptedLinePeer peer('\n', shown ? shown : &certificate);
        scriptHandshake(peer, features, token, impostor);
        peer.expect("CSTA 200 Keyprint\\svalidation\\sfailed");
        manager().adcConnect(*impostor, peer.getPort(), token, true);
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        EXPECT_TRUE(peer.waitForDisconnects(1));
        EXPECT_EQ(items.count("connected:"), 0u);
    }
};

TEST_F(SecureConnectionTest, ChatConnectionCarriesTheChatBothWaysUntilItCloses) {
    const std::string hubUrl = hub.client()->getHubUrl();
    const auto chat = PrivateChatManager::getInstance()->addChat(HintedUser(pal->getUser(), hubUrl), false).first;
    const auto token = manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM);
    test::ScriptedLinePeer peer('\n', &certificate);
    scriptHandshake(peer, "ADBASE ADTIGR ADCPMI", token, pal);
    peer.send("CMSG hello");
    manager().adcConnect(*pal, peer.getPort(), token, true);
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_TRUE(items.waitFor("connected:2:" + token));
    EXPECT_TRUE(test::eventually([&] { return chat->getCcpmState() == PrivateChat::CONNECTED; }));
    EXPECT_TRUE(test::eventually([&] { return chatHas(chat, "hello"); }));

    std::string error;
    EXPECT_TRUE(chat->sendMessageHooked(OutgoingChatMessage("hi", nullptr, {}, false), error)) << error;
    EXPECT_TRUE(peer.waitForLine("CMSG hi"));

    peer.disconnect();
    EXPECT_TRUE(items.waitFor("removed:2:" + token));
    EXPECT_TRUE(test::eventually([&] { return chat->getCcpmState() == PrivateChat::DISCONNECTED; }));
}

// A peer that repeats its identity once the chat has its connection, in either form of the line: the
// connection ends, and its item with it, so the chat lets go of it and a new connection may come.
TEST_F(SecureConnectionTest, ChatConnectionWhosePeerRepeatsItsIdentityEndsWithItsItem) {
    const std::string hubUrl = hub.client()->getHubUrl();
    const auto chat = PrivateChatManager::getInstance()->addChat(HintedUser(pal->getUser(), hubUrl), false).first;
    for (const std::string& repeated : {"CINF ID" + cidOf(pal), "$ADCINF ID" + cidOf(pal)}) {
        SCOPED_TRACE(repeated);
        const auto token = manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM);
        test::ScriptedLinePeer peer('\n', &certificate);
        ASSERT_TRUE(connectChatAsPal(peer, token));
        ASSERT_TRUE(test::eventually([&] { return chat->getCcpmState() == PrivateChat::CONNECTED; }));

        peer.send(repeated);
        EXPECT_TRUE(items.waitFor("removed:2:" + token));
        EXPECT_TRUE(peer.waitForDisconnects(1));
        EXPECT_TRUE(test::eventually([&] { return chat->getCcpmState() == PrivateChat::DISCONNECTED; }));
        std::string error;
        chat->sendMessageHooked(OutgoingChatMessage("still there?", nullptr, {}, false), error);
    }
}

// A silent chat connection is kept alive; one for a chat that never got past its handshake is idle
// like any other and closed, or a peer that takes the connection and says nothing would hold it for good.
TEST_F(SecureConnectionTest, SilentChatConnectionIsKeptAliveOnlyOnceHandedToTheChat) {
    const std::string hubUrl = hub.client()->getHubUrl();
    const auto chat = PrivateChatManager::getInstance()->addChat(HintedUser(pal->getUser(), hubUrl), false).first;
    const auto token = manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM);
    test::ScriptedLinePeer chatting('\n', &certificate);
    ASSERT_TRUE(connectChatAsPal(chatting, token));

    const auto stalledToken = manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM);
    test::ScriptedLinePeer stalled('\n', &certificate);
    stalled.expectPrefix("CSUP ").expectPrefix("CSTA 000");
    manager().adcConnect(*pal, stalled.getPort(), stalledToken, true);
    EXPECT_TRUE(stalled.waitForScript()) << stalled.failure();

    manager().on(TimerManagerListener::Minute(), TimerManager::getTick() + 181 * 1000);
    EXPECT_TRUE(chatting.waitForLine("CPMI "));
    EXPECT_TRUE(stalled.waitForDisconnects(1));
    EXPECT_FALSE(stalled.waitForLine("CPMI ", 0ms));
    EXPECT_FALSE(chatting.waitForDisconnects(1, 200ms));
}

// A chat closed gracefully waits until its output has gone out. When the peer has stopped reading,
// it never goes, and a keep-alive would only add to it: the idle check closes such a connection.
TEST_F(SecureConnectionTest, ChatConnectionClosingBehindOutputItsPeerLeavesUnreadIsClosedWhenIdle) {
    // The kernel then holds little of what waits.
    settings().setInt(SettingsManager::SocketOutBuffer, 4096);
    const std::string hubUrl = hub.client()->getHubUrl();
    const auto chat = PrivateChatManager::getInstance()->addChat(HintedUser(pal->getUser(), hubUrl), false).first;
    const auto token = manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM);
    test::ScriptedLinePeer peer('\n', &certificate);
    ASSERT_TRUE(connectChatAsPal(peer, token));
    ASSERT_TRUE(test::eventually([&] { return chat->getCcpmState() == PrivateChat::CONNECTED; }));

    peer.pauseReading();
    AdcCommand notice(AdcCommand::CMD_PMI, AdcCommand::TYPE_CLIENT);
    notice.addParam(std::string(64 * 1024, 'x'));
    for (int i = 0; i < 256; ++i)
        chat->getConnection()->send(notice);
    chat->closeCC(false, false);

    manager().on(TimerManagerListener::Minute(), TimerManager::getTick() + 181 * 1000);
    EXPECT_TRUE(items.waitFor("removed:2:" + token));
    EXPECT_TRUE(test::eventually([&] { return chat->getCcpmState() == PrivateChat::DISCONNECTED; }));
    peer.resumeReading();
}

TEST_F(SecureConnectionTest, PeerWhoseCertificateIsNotItsKeyprintIsRefused) {
    expectKeyprintRefusal(joinImpostor(), "ADBASE ADTIGR", "kp1");
}

// The peer of an ADC connection we opened answers in the NMDC form, whose handshake checks neither
// its CID nor its keyprint: it gets no connection.
TEST_F(SecureConnectionTest, PeerWeOpenedAnAdcConnectionToCannotAnswerInTheNmdcForm) {
    const auto impostor = joinImpostor();
    test::ScriptedLinePeer peer('\n', &certificate);
    peer.expectPrefix("CSUP ")
        .expectPrefix("CSTA 000")
        .sendRaw("$MyNick mallory|$Lock EXTENDEDPROTOCOLabc Pk=x|$Supports ADCGet TTHF |$Direction Download 1|"
                 "$Key abc|");
    manager().adcConnect(*impostor, peer.getPort(), "nmdc-form", true);
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    EXPECT_TRUE(peer.waitForDisconnects(1));
    EXPECT_EQ(items.count("connected:"), 0u);
}

TEST_F(SecureConnectionTest, ChatChannelToAPeerWhoseCertificateIsNotItsKeyprintNeverConnects) {
    const auto mallory = joinImpostor();
    mallory->getUser()->setFlag(User::TLS);
    const auto chat = PrivateChatManager::getInstance()
                          ->addChat(HintedUser(mallory->getUser(), hub.client()->getHubUrl()), false)
                          .first;
    expectKeyprintRefusal(mallory, "ADBASE ADTIGR ADCPMI",
                          manager().tokens.createToken(ConnectionQueueItem::CONNECTION_TYPE_PM));
    EXPECT_NE(chat->getCcpmState(), PrivateChat::CONNECTED);
    EXPECT_EQ(chat->getCcpmEncryption().first, "");
}

// A peer that connects to our TLS port must show the certificate of the keyprint its hub
// announced; its own certificate is let through.
TEST_F(SecureConnectionTest, IncomingPeerWhoseCertificateIsNotItsKeyprintIsRefused) {
    const auto impostor = test::makeTestCertificate(config.path(), "impostor");
    const std::vector<std::pair<const test::TestCertificate*, bool>> cases = {{&impostor, false}, {&certificate, true}};
    int token = 0;
    for (const auto& [shown, accepted] : cases) {
        SCOPED_TRACE(accepted ? "its own certificate" : "another certificate");
        const std::string tokenText = "in" + std::to_string(++token);
        manager().addExpectedAdcConnection(tokenText, cidOf(pal), hub.client()->getHubUrl());
        test::ScriptedLinePeer peer('\n', manager().getSecurePort(), true, shown);
        peer.send("CSUP ADBASE ADTIGR").expectPrefix("CSUP ").send("CINF ID" + cidOf(pal) + " TO" + tokenText);
        if (accepted)
            peer.expectPrefix("CINF ID" + ownCid());
        else
            peer.skipTo("CSTA 200 Keyprint\\svalidation\\sfailed");
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        if (accepted) {
            EXPECT_TRUE(items.waitFor("connected:1:" + tokenText));
        } else {
            EXPECT_TRUE(peer.waitForDisconnects(1));
            EXPECT_EQ(items.count("connected:1:" + tokenText), 0u);
        }
    }
}

// Peers whose certificates our trusted store vouches for: one listed in the trusted directory, and
// one that an authority listed there signed. The store tells nothing of whose certificate it is.
class TrustedPeerConnectionTest : public SecureConnectionTest {
protected:
    // Whether the connection attached to an item was marked as trusted, by the item's token.
    class TrustedConnections : public ConnectionManagerListener {
    public:
        void on(Connected, const ConnectionQueueItem* item, UserConnection* connection) noexcept override {
            std::lock_guard<std::mutex> l(lock);
            trusted[item->getToken()] = connection->isSet(UserConnection::FLAG_TRUSTED);
        }
        bool isTrusted(const std::string& token) {
            std::lock_guard<std::mutex> l(lock);
            return trusted[token];
        }

    private:
        std::mutex lock;
        std::map<std::string, bool> trusted;
    };

    // Ahead of the item events, so that the flag is recorded once the item reports its connection.
    void SetUp() override {
        manager().addListener(&trustedConnections);
        SecureConnectionTest::SetUp();
    }
    void TearDown() override {
        manager().removeListener(&trustedConnections);
        SecureConnectionTest::TearDown();
    }

    std::string trustedDirectory() {
        config.write("Certificates/.keep", "");
        return config.file("Certificates/");
    }
    static test::TestCertificateOptions named(const std::string& commonName, bool isAuthority = false) {
        test::TestCertificateOptions options;
        options.commonName = commonName;
        options.isCertificateAuthority = isAuthority;
        return options;
    }
    test::TestCertificateOptions signedBy(const test::TestCertificate& issuer) {
        test::TestCertificateOptions options;
        options.issuer = &issuer;
        options.serial = 2;
        return options;
    }

    // Written before the fixture's set-up loads the trusted directory.
    test::TestCertificate listed = test::makeTestCertificate(trustedDirectory(), "listed", named("listed"));
    test::TestCertificate authority = test::makeTestCertificate(trustedDirectory(), "authority", named("authority", true));
    test::TestCertificate vouched = test::makeTestCertificate(config.path(), "vouched", signedBy(authority));
    TrustedConnections trustedConnections;
};

TEST_F(TrustedPeerConnectionTest, TrustedCertificateOfAnotherKeyprintIsRefused) {
    const std::vector<std::pair<std::string, const test::TestCertificate*>> cases = {{"listed", &listed},
                                                                                     {"vouched", &vouched}};
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name);
        // The hub announced pal's keyprint for the user; the peer shows a certificate the store trusts.
        const auto impostor = hub.join("as-" + name, {{"I4", "127.0.0.1"}, {"KP", certificate.keyprint()}});
        expectKeyprintRefusal(impostor, "ADBASE ADTIGR", "tr-" + name, shown);
    }
}

TEST_F(TrustedPeerConnectionTest, TrustedCertificateOfItsOwnKeyprintIsAcceptedAsTrusted) {
    const std::vector<std::pair<std::string, const test::TestCertificate*>> cases = {{"listed", &listed},
                                                                                     {"vouched", &vouched}};
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name);
        const auto user = hub.join(name, {{"I4", "127.0.0.1"}, {"KP", shown->keyprint()}});
        const std::string token = "own-" + name;
        test::ScriptedLinePeer peer('\n', shown);
        scriptHandshake(peer, "ADBASE ADTIGR", token, user);
        manager().adcConnect(*user, peer.getPort(), token, true);
        EXPECT_TRUE(peer.waitForScript()) << peer.failure();
        ASSERT_TRUE(items.waitFor("connected:1:" + token));
        EXPECT_TRUE(trustedConnections.isTrusted(token));
    }
}

TEST(ConnectionTokensTest, TokensDoNotFollowTheSharedGenerator) {
    ConnectionTokens tokens;
    Util::seedRand(7);
    const std::string first = tokens.createToken(0);
    tokens.removeToken(first);
    Util::seedRand(7);
    EXPECT_NE(tokens.createToken(0), first);
}

} // namespace
} // namespace vesk
