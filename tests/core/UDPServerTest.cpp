/*
 * Runs a UDP listener on the loopback address and checks what it routes, decrypts, drops and logs,
 * and how it re-opens after a failed read. A datagram goes from the fixture's sender socket to the
 * server, which queues it and hands the parsed command to RoutedCommands, where it becomes a line
 * of text to compare. Handling happens on another thread, so route() ends a batch with a marker
 * and waits for it, while other tests poll counters. ScriptedUdpSocket makes chosen reads and
 * binds fail, and a test clock replaces the waits between attempts. The settings must be in place
 * before a server starts, as that is when it binds.
 */
#include <torvane/Base32.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/DebugManager.h>
#include <torvane/LogManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UDPServer.h>

#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

// In their canonical form, as a CID writes itself.
const std::string knownCid = CID("KNOWNKNOWNKNOWNKNOWNKNOWNKNOWNKNOWNKNOW").toBase32();
// Not registered with the ClientManager by the fixture, so looking this CID up finds no user.
const std::string strangerCid = CID("STRANGERSTRANGERSTRANGERSTRANGERSTRANGE").toBase32();
// Ends the routing of a batch: once it has come through, everything sent before it has.
const std::string marker = "UUBN MARKER\n";

// What the listener routed, one line per command: the target, the user's CID ("-" for none),
// the parameters and the sender's address. onUBN can be held to stand for a slow handler.
class RoutedCommands : public UdpCommandTargets {
public:
    void onRES(const AdcCommand& c, const UserPtr& from, const std::string& ip) override { record("RES", c, from, ip); }
    void onPSR(const AdcCommand& c, const UserPtr& from, const std::string& ip) override { record("PSR", c, from, ip); }
    // The handler is given no address for this command, so a "-" stands in its place and the lines
    // keep one shape.
    void onPBD(const AdcCommand& c, const UserPtr& from) override { record("PBD", c, from, "-"); }
    void onUBD(const AdcCommand& c) override { record("UBD", c, nullptr, "-"); }
    // The marker is counted and returns before the wait, so it leaves no line behind and is not
    // itself held up.
    void onUBN(const AdcCommand& c) override {
        std::unique_lock<std::mutex> l(cs);
        if (c.getParam(0) == "MARKER") {
            ++markers;
            return;
        }
        // The line goes in before the wait: count() reaching 1 then tells a test that the handler
        // has been entered and is being held.
        lines.push_back("UBN " + c.getParam(0));
        // Waiting releases the mutex, so count(), taken() and hold() still work while the handler
        // is stuck. The predicate lets it through at once when nothing is held.
        holding.wait(l, [this] { return !holdUbn; });
    }
    void onSR(const std::string& text, const std::string& ip) override {
        std::lock_guard<std::mutex> l(cs);
        lines.push_back("SR " + text + " " + ip);
    }

    // Empties the list as it reads it, so the next batch is compared without leftovers from this
    // one.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> l(cs);
        return std::exchange(lines, {});
    }
    int markersSeen() {
        std::lock_guard<std::mutex> l(cs);
        return markers;
    }
    void hold(bool on) {
        {
            // The flag changes under the mutex that the waiting handler checks it with; otherwise
            // the change could slip in between its check and its sleep, and the wake-up be lost.
            std::lock_guard<std::mutex> l(cs);
            holdUbn = on;
        }
        holding.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> l(cs);
        return lines.size();
    }

private:
    // A command without a user gets "-" for the CID: "UUBD ID1\n" from onUBD becomes "UBD - ID1
    // -". The line is built before locking, as it touches nothing shared.
    void record(const std::string& target, const AdcCommand& c, const UserPtr& from, const std::string& ip) {
        std::string line = target + " " + (from ? from->getCID().toBase32() : std::string("-"));
        for (const auto& parameter : c.getParameters())
            line += " " + parameter;
        std::lock_guard<std::mutex> l(cs);
        lines.push_back(line + " " + ip);
    }

    std::mutex cs;
    std::condition_variable holding;
    std::vector<std::string> lines;
    int markers = 0;
    bool holdUbn = false;
};

// A UDP socket whose reads and binds fail when the test says so.
class ScriptedUdpSocket : public Socket {
public:
    // Kept outside the socket because the factories make new sockets on the same script, so the
    // counts run on across re-opens. The fields are atomic since the test reads and sets them
    // while the listener runs. listens counts attempts, failed ones included; bound counts those
    // that succeeded.
    struct Script {
        std::atomic<bool> failNextRead{false};
        std::atomic<int> failingListens{0};
        std::atomic<int> listens{0};
        std::atomic<int> bound{0};
    };

    explicit ScriptedUdpSocket(Script& script) : Socket(Socket::UDP), script(script) {}

    int readFrom(void* buffer, size_t length, std::string& remoteAddress) override {
        // The exchange clears the flag as it reads it, so one setting fails one read. The throw
        // comes before the real read, so the datagram that woke the listener is not delivered
        // through this call.
        if (script.failNextRead.exchange(false))
            throw SocketException(ECONNREFUSED);
        return Socket::readFrom(buffer, length, remoteAddress);
    }
    std::string listen(const std::string& port) override {
        ++script.listens;
        if (script.failingListens > 0) {
            --script.failingListens;
            // Closes the socket before throwing, so a failed bind leaves nothing open behind it.
            disconnect();
            throw SocketException("Address is taken");
        }
        const std::string boundPort = Socket::listen(port);
        // Counted once the real bind has succeeded, which is before the server gets the port back.
        // A test that sees bound rise may therefore still have to wait for getPort().
        ++script.bound;
        return boundPort;
    }

private:
    Script& script;
};

class DebugLines : public DebugManagerListener {
public:
    // The two numbers go through std::to_string because a uint8_t would otherwise be taken as a
    // character.
    void on(DebugCommand, const std::string& text, uint8_t kind, uint8_t direction,
            const std::string& address) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        lines.push_back(std::to_string(kind) + " " + std::to_string(direction) + " " + address + " " + text);
    }
    // Gives a copy and keeps the lines, unlike RoutedCommands::taken().
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> l(cs);
        return lines;
    }

private:
    std::mutex cs;
    std::vector<std::string> lines;
};

// A UDP port of 127.0.0.1 that was free a moment ago, for a listener that must re-open on it.
std::string freeUdpPort() {
    // Port "0" lets the system choose. The probe closes when the function returns, which frees the
    // port for the test, and it binds the same address as the fixture's servers so that the answer
    // holds for them.
    Socket probe(Socket::UDP);
    probe.setV4Only(true);
    probe.setBindAddress4("127.0.0.1");
    return probe.listen("0");
}

class UDPServerTest : public ::testing::Test {
protected:
    UDPServerTest() {
        auto& settings = *SettingsManager::getInstance();
        settings.setStr(S::BindAddress, "127.0.0.1");
        settings.setStr(S::BindAddress6, "::1");
        // With port 0 the system picks one, so tests don't collide with each other or with a
        // running program; those that need a fixed port set it later.
        settings.setInt(S::UDPPort, 0);
        // Asking for the user creates it, which is what makes knownCid known to the commands that
        // look a sender up.
        ClientManager::getInstance()->getUser(CID(knownCid));
        LogManager::getInstance()->addListener(&log);
    }
    // The recorder is taken off while both it and the LogManager still exist; the members are
    // destroyed after this body.
    ~UDPServerTest() override { LogManager::getInstance()->removeListener(&log); }

    void send(const std::string& datagram, UDPServer& to) {
        // The port is asked for on each send, so datagrams follow the server when a re-open moves
        // it.
        sender.sendTo("127.0.0.1", to.getPort(), datagram.data(), datagram.size());
    }

    // Sends the datagrams and the marker, and gives what was routed once the marker has come.
    std::vector<std::string> route(const std::vector<std::string>& datagrams, UDPServer& to) {
        // The count is taken before anything is sent. Taken later, it could already include this
        // batch's marker, and the wait would then run out.
        const int before = routed.markersSeen();
        for (const auto& datagram : datagrams)
            send(datagram, to);
        send(marker, to);
        EXPECT_TRUE(test::eventually([&] { return routed.markersSeen() > before; }));
        // The marker comes last, so the lines are complete here, including any from datagrams sent
        // before this call.
        return routed.taken();
    }

    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const auto& message : log.received())
            texts.push_back(message->getText());
        return texts;
    }

    // Declared first and so destroyed last: the managers live entirely within the life of their
    // configuration directory.
    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, LogManager, ConnectivityManager, ClientManager, DebugManager, SearchManager>
        instances;
    test::LogRecorder log;
    RoutedCommands routed;
    Socket sender{Socket::UDP};
};

TEST_F(UDPServerTest, RoutesEachCommandWhenItsConditionsHold) {
    UDPServer server(routed);
    server.startListening();
    ASSERT_FALSE(server.getPort().empty());
    // Turned off for the table, where a UPBD from a known user must be refused; it is switched on
    // after the loop to show the same datagram going through.
    SettingsManager::getInstance()->setBool(S::UsePartialSharing, false);

    struct Case {
        std::string datagram;
        std::vector<std::string> routed;
    };
    // An empty list means the datagram is dropped. RES needs a known user, while PSR passes a
    // stranger on with no user. A missing line break, a CID one character short or long, bytes
    // that are not UTF-8 and a bad escape all drop an ADC command. "$SR" goes through as plain
    // text without a line break. The literals are split after \x05 because the escape would
    // otherwise swallow the digits "10".
    const std::vector<Case> cases = {
        {"URES " + knownCid + " SI10 SL2 FN/a.txt\n", {"RES " + knownCid + " SI10 SL2 FN/a.txt 127.0.0.1"}},
        // The type letter is not looked at.
        {"CRES " + knownCid + " SI1\n", {"RES " + knownCid + " SI1 127.0.0.1"}},
        {"URES " + knownCid + " SI10 SL2", {}},
        {"URES " + knownCid.substr(1) + " SI10\n", {}},
        {"URES " + strangerCid + " SI10\n", {}},
        {"URES\n", {}},
        {"UPSR " + strangerCid + " TRX PC0\n", {"PSR - TRX PC0 127.0.0.1"}},
        {"UPSR " + knownCid + "\n", {"PSR " + knownCid + " 127.0.0.1"}},
        {"UPSR " + knownCid + "X\n", {}},
        {"UPBD " + knownCid + " THX\n", {}},
        {"UUBD IDbundle\n", {"UBD - IDbundle -"}},
        {"UUBD\n", {}},
        {"UUBN BU1\n", {"UBN BU1"}},
        {"UINF " + knownCid + " NIx\n", {}},
        {"URES " + knownCid + " FN\xff\xfe\n", {}},
        {"URES " + knownCid + " bad\\escape\n", {}},
        {"$SR nick a.txt\x05" "10 1/2\x05TTH:ABC (127.0.0.1:411)", {"SR $SR nick a.txt\x05" "10 1/2\x05TTH:ABC (127.0.0.1:411) 127.0.0.1"}},
        {"$Search 127.0.0.1:412 F?T?0?9?a", {}},
        {"$S", {}},
        {"\n", {}},
    };
    // One datagram per batch, so a stray line is blamed on the case that caused it.
    for (const auto& c : cases)
        EXPECT_EQ(route({c.datagram}, server), c.routed) << c.datagram;

    SettingsManager::getInstance()->setBool(S::UsePartialSharing, true);
    // PBD needs both the setting and a known user: the stranger's datagram below is still dropped.
    EXPECT_EQ(route({"UPBD " + knownCid + " THX\n"}, server), std::vector<std::string>{"PBD " + knownCid + " THX -"});
    EXPECT_EQ(route({"UPBD " + strangerCid + " THX\n"}, server), std::vector<std::string>{});
    server.stopListening();
}

TEST_F(UDPServerTest, CommandsComeInArrivalOrderAndTheTextReachesTheDebugListeners) {
    DebugLines debug;
    DebugManager::getInstance()->addListener(&debug);
    UDPServer server(routed);
    server.startListening();

    std::vector<std::string> datagrams, expected;
    for (int i = 0; i < 50; ++i) {
        datagrams.push_back("UUBD ID" + std::to_string(i) + "\n");
        expected.push_back("UBD - ID" + std::to_string(i) + " -");
    }
    EXPECT_EQ(route(datagrams, server), expected);
    const auto lines = debug.taken();
    // The 50 commands and the marker, which passes the debug listeners like any other datagram.
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines.front(), "2 0 127.0.0.1 UUBD ID0\n");
    // The listener is a local of this test, so it has to be taken off before it goes out of scope.
    DebugManager::getInstance()->removeListener(&debug);
    server.stopListening();
}

TEST_F(UDPServerTest, EncryptedResultsAreDecryptedWithTheKeyOfAnOutstandingSearch) {
    auto& searches = *SearchManager::getInstance();
    auto& settings = *SettingsManager::getInstance();
    settings.setBool(S::EnableSUDP, true);
    const std::string older = searches.createSearchKey();
    const std::string newest = searches.createSearchKey();
    // 26 Base32 characters carry 130 bits, enough for 16 bytes.
    ASSERT_EQ(newest.size(), 26u);
    ASSERT_NE(older, newest);

    UDPServer server(routed);
    server.startListening();
    uint8_t key[SearchManager::SUDP_KEY_SIZE];
    const std::string result = "URES " + knownCid + " SI7\n";
    // The older key goes first, to show that a newer search does not replace it. After the loop
    // key holds the newest one, which the checks below go on using.
    for (const auto& text : {older, newest}) {
        Base32::decode(text.c_str(), key, sizeof(key));
        EXPECT_EQ(route({SearchManager::encryptSUDP(key, result)}, server),
                  std::vector<std::string>{"RES " + knownCid + " SI7 127.0.0.1"});
    }

    // A 16-byte text makes a 48-byte datagram.
    const std::string shortest = "UUBD ID12345678\n";
    // One random block, the 16 bytes of text and a whole block of padding make 48: text that
    // already fills its block still gets padding.
    ASSERT_EQ(SearchManager::encryptSUDP(key, shortest).size(), 48u);
    EXPECT_EQ(route({SearchManager::encryptSUDP(key, shortest)}, server),
              std::vector<std::string>{"UBD - ID12345678 -"});

    // A key of no search of ours leaves the datagram as it came, which is no command.
    uint8_t stranger[SearchManager::SUDP_KEY_SIZE] = {7};
    EXPECT_EQ(route({SearchManager::encryptSUDP(stranger, result)}, server), std::vector<std::string>{});

    settings.setBool(S::EnableSUDP, false);
    // Switching the setting off also stops the use of keys handed out earlier: this key worked a
    // moment ago.
    EXPECT_EQ(route({SearchManager::encryptSUDP(key, result)}, server), std::vector<std::string>{});
    // An empty string instead of a key tells the caller that the search goes out without one.
    EXPECT_EQ(searches.createSearchKey(), "");
    server.stopListening();
}

TEST_F(UDPServerTest, DecryptionNeedsWholeBlocksAndAPaddingThatFits) {
    const uint8_t key[SearchManager::SUDP_KEY_SIZE] = {1, 2, 3};
    const uint8_t other[SearchManager::SUDP_KEY_SIZE] = {3, 2, 1};
    // "UUBN BU1\n" after a fixed first block, as the key encrypts it. With a random first block, as
    // sent, a wrong key ends in a padding that fits about once in 256 datagrams; this one's does not.
    const uint8_t data[] = {0x3b, 0x71, 0xf8, 0xb4, 0x09, 0xc6, 0x51, 0x6b,
                            0x17, 0x99, 0x3f, 0x54, 0xb6, 0x65, 0x86, 0x3e,
                            0xf7, 0x1c, 0x83, 0x45, 0x78, 0xc5, 0xb6, 0x5d,
                            0xf7, 0xc7, 0x65, 0x9f, 0x27, 0xa2, 0xe8, 0xcf};

    std::string plain = "untouched";
    EXPECT_FALSE(SearchManager::decryptSUDP(other, data, sizeof(data), plain));
    // A failed decryption leaves the caller's string as it was, so a caller can try the next key
    // without resetting it.
    EXPECT_EQ(plain, "untouched");
    // One block alone is refused, since the first block carries no text. The next call passes 24
    // bytes, which is not a whole number of 16-byte blocks.
    EXPECT_FALSE(SearchManager::decryptSUDP(key, data, 16, plain));
    EXPECT_FALSE(SearchManager::decryptSUDP(key, data, sizeof(data) - 8, plain));
    ASSERT_TRUE(SearchManager::decryptSUDP(key, data, sizeof(data), plain));
    EXPECT_EQ(plain, "UUBN BU1\n");

    // The plain text ends at its first zero byte.
    const std::string withZero = SearchManager::encryptSUDP(key, std::string("UUBN A\0tail", 11));
    ASSERT_TRUE(SearchManager::decryptSUDP(key, reinterpret_cast<const uint8_t*>(withZero.data()), withZero.size(), plain));
    EXPECT_EQ(plain, "UUBN A");
}

TEST_F(UDPServerTest, AResultIsDecryptedWithItsOwnKeyThoughANewerKeysPaddingFitsIt) {
    auto& searches = *SearchManager::getInstance();
    SettingsManager::getInstance()->setBool(S::EnableSUDP, true);
    uint8_t older[SearchManager::SUDP_KEY_SIZE];
    uint8_t newest[SearchManager::SUDP_KEY_SIZE];
    Base32::decode(searches.createSearchKey().c_str(), older, sizeof(older));
    Base32::decode(searches.createSearchKey().c_str(), newest, sizeof(newest));

    // The random first block makes the newest key's padding fit about once in 256 datagrams, and
    // its text then end in a line break once in 256 more.
    const std::string result = "URES " + knownCid + " SI7\n";
    std::string datagram;
    std::string garbage;
    const auto endsALine = [](const std::string& text) { return !text.empty() && text.back() == '\n'; };
    // Both chances together are about 1 in 65,536, so two million attempts would give some 30 hits
    // on average and finding none is next to impossible. The loop ends with datagram still holding
    // the one that hit.
    for (int attempt = 0; attempt < 2000000 && !endsALine(garbage); ++attempt) {
        datagram = SearchManager::encryptSUDP(older, result);
        const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
        // A failed attempt clears the text, so what is left from an earlier datagram can't end the
        // loop for this one.
        if (!SearchManager::decryptSUDP(newest, data, datagram.size(), garbage))
            garbage.clear();
    }
    ASSERT_TRUE(endsALine(garbage)) << "no datagram the newer key turns into a line";

    std::string text;
    // Both keys now decrypt this datagram into something that ends in a line break, so neither
    // padding nor line ending can decide. Taking the first key that fits, newest first, would
    // return the garbage.
    ASSERT_TRUE(searches.decryptSUDP(text, datagram.size(), reinterpret_cast<const uint8_t*>(datagram.data())));
    EXPECT_EQ(text, result);
}

TEST_F(UDPServerTest, KeysExpireAFifteenMinutesAfterTheirSearch) {
    // The clock is set up before the TimerManager, and both before the SearchManager is made anew,
    // as each relies on the one before it.
    test::TestTimerClock clock;
    test::ScopedInstances<TimerManager> timer;
    // The manager listens to the timer that exists when it is made.
    SearchManager::newInstance();
    TimerManager::getInstance()->start();
    SettingsManager::getInstance()->setBool(S::EnableSUDP, true);
    const std::string text = SearchManager::getInstance()->createSearchKey();
    uint8_t key[SearchManager::SUDP_KEY_SIZE];
    Base32::decode(text.c_str(), key, sizeof(key));
    const std::string cipher = SearchManager::encryptSUDP(key, "UUBN BU1\n");
    const auto decrypts = [&] {
        std::string plain;
        return SearchManager::getInstance()->decryptSUDP(plain, cipher.size(),
                                                         reinterpret_cast<const uint8_t*>(cipher.data()));
    };

    ASSERT_TRUE(clock.waitUntilIdle());
    // Fifteen single minutes, each waited for, so the timer's listeners run at every step. The key
    // still works at exactly 15 minutes and is gone one minute later.
    for (int minute = 1; minute <= 15; ++minute)
        ASSERT_TRUE(clock.advanceAndWait(60s));
    EXPECT_TRUE(decrypts());
    ASSERT_TRUE(clock.advanceAndWait(60s));
    EXPECT_FALSE(decrypts());
    // The timer stops before the SearchManager that listens to it is deleted, so no tick can reach
    // a deleted object.
    TimerManager::getInstance()->shutdown();
    SearchManager::deleteInstance();
}

TEST_F(UDPServerTest, AnEmptyDatagramIsIgnoredWithoutReopening) {
    ScriptedUdpSocket::Script script;
    UDPServer server(routed, [&] { return std::make_unique<ScriptedUdpSocket>(script); });
    server.startListening();
    const std::string port = server.getPort();

    // The empty datagram routes nothing, and the command after it shows that the listener is still
    // reading.
    EXPECT_EQ(route({"", "UUBD ID1\n"}, server), std::vector<std::string>{"UBD - ID1 -"});
    // The one bind is that of startListening(); treating a read of zero bytes as a closed socket
    // would add another.
    EXPECT_EQ(script.listens, 1);
    EXPECT_EQ(server.getPort(), port);
    EXPECT_TRUE(logTexts().empty());
    server.stopListening();
}

TEST_F(UDPServerTest, AFailedReadReopensAndAFailedReopenDisablesSearchUntilItWorksAgain) {
    test::TestTimerClock clock;
    ScriptedUdpSocket::Script script;
    // With a fixed port a re-open makes one bind attempt. With port 0 it tries the old port and
    // then any, which would change the counts below.
    SettingsManager::getInstance()->setInt(S::UDPPort, std::stoi(freeUdpPort()));
    UDPServer server(routed, [&] { return std::make_unique<ScriptedUdpSocket>(script); });
    server.startListening();

    // A read that fails once re-opens at once and without a word.
    script.failNextRead = true;
    // The datagram is there to wake the reader, whose read then fails; it is lost with the old
    // socket.
    send("UUBD LOST\n", server);
    ASSERT_TRUE(test::eventually([&] { return script.bound == 2; }));
    EXPECT_EQ(route({"UUBD ID1\n"}, server), std::vector<std::string>{"UBD - ID1 -"});
    EXPECT_TRUE(logTexts().empty());

    // Three failed re-opens in a row, a minute apart, say so once; the fourth attempt works.
    script.failingListens = 3;
    script.failNextRead = true;
    send("UUBD LOST\n", server);
    // The start, the quiet re-open and the first failed attempt make 3 binds.
    ASSERT_TRUE(test::eventually([&] { return script.listens == 3; }));
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(server.getPort(), "");
    for (int attempt = 4; attempt <= 5; ++attempt) {
        ASSERT_TRUE(clock.advanceAndWait(59s));
        // At 59 seconds nothing has been tried again; the 60th second brings the next attempt.
        // Binds 4 and 5 both fail, which uses up the three failures.
        EXPECT_EQ(script.listens, attempt - 1);
        clock.advance(1s);
        ASSERT_TRUE(test::eventually([&] { return script.listens == attempt; }));
        ASSERT_TRUE(clock.waitUntilIdle());
    }
    clock.advance(60s);
    // The sixth bind is the third to succeed, after the start and the first re-open.
    ASSERT_TRUE(test::eventually([&] { return script.bound == 3; }));
    ASSERT_TRUE(test::eventually([&] { return !server.getPort().empty(); }));

    const auto messages = log.received();
    // One error for the whole series and one notice when it ends. The earlier re-open logged
    // neither, as it worked at the first try.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->getText(), "Search disabled: Address is taken");
    EXPECT_EQ(messages[0]->getSeverity(), LogMessage::SEV_ERROR);
    EXPECT_EQ(messages[0]->getLabel(), "Connectivity");
    EXPECT_EQ(messages[1]->getText(), "Search enabled again");
    EXPECT_EQ(messages[1]->getSeverity(), LogMessage::SEV_INFO);
    EXPECT_EQ(messages[1]->getLabel(), "Connectivity");
    EXPECT_EQ(route({"UUBD ID2\n"}, server), std::vector<std::string>{"UBD - ID2 -"});
    server.stopListening();
}

TEST_F(UDPServerTest, AStopEndsTheWaitBetweenReopens) {
    test::TestTimerClock clock;
    ScriptedUdpSocket::Script script;
    UDPServer server(routed, [&] { return std::make_unique<ScriptedUdpSocket>(script); });
    server.startListening();
    // More failures than the test can use up, so the server stays in its wait until it is stopped.
    script.failingListens = 1000;
    script.failNextRead = true;
    send("UUBD LOST\n", server);
    // The first attempt tries the port it had, then any.
    ASSERT_TRUE(test::eventually([&] { return script.listens == 3; }));
    ASSERT_TRUE(clock.waitUntilIdle());

    // The clock stands still from here on, so the stop can return only by breaking the wait off,
    // not by letting it run out.
    server.stopListening();
    EXPECT_EQ(server.getPort(), "");
    EXPECT_EQ(script.listens, 3);
}

// Hubs learn a system-chosen port at connect only: a re-open keeps it while it is free.
TEST_F(UDPServerTest, AReopenOnASystemChosenPortKeepsThePortHubsKnow) {
    ScriptedUdpSocket::Script script;
    UDPServer server(routed, [&] { return std::make_unique<ScriptedUdpSocket>(script); });
    server.startListening();
    const std::string port = server.getPort();

    script.failNextRead = true;
    send("UUBD LOST\n", server);
    ASSERT_TRUE(test::eventually([&] { return script.bound == 2; }));
    EXPECT_EQ(server.getPort(), port);
    EXPECT_EQ(route({"UUBD ID1\n"}, server), std::vector<std::string>{"UBD - ID1 -"});

    // When the old port cannot be had, any other one will do.
    script.failingListens = 1;
    script.failNextRead = true;
    send("UUBD LOST\n", server);
    ASSERT_TRUE(test::eventually([&] { return script.bound == 3; }));
    EXPECT_EQ(script.listens, 4);
    ASSERT_TRUE(test::eventually([&] { return !server.getPort().empty(); }));
    EXPECT_EQ(route({"UUBD ID2\n"}, server), std::vector<std::string>{"UBD - ID2 -"});
    EXPECT_TRUE(logTexts().empty());
    server.stopListening();
}

// The port hubs know stays the one to try first through a whole series of failed re-opens.
TEST_F(UDPServerTest, AReopenAfterFailedAttemptsStillTakesThePortHubsKnow) {
    test::TestTimerClock clock;
    ScriptedUdpSocket::Script script;
    UDPServer server(routed, [&] { return std::make_unique<ScriptedUdpSocket>(script); });
    server.startListening();
    const std::string port = server.getPort();

    // The first attempt fails on the old port and on any other.
    script.failingListens = 2;
    script.failNextRead = true;
    send("UUBD LOST\n", server);
    ASSERT_TRUE(test::eventually([&] { return script.listens == 3; }));
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(server.getPort(), "");

    clock.advance(60s);
    ASSERT_TRUE(test::eventually([&] { return script.bound == 2; }));
    EXPECT_EQ(script.listens, 4);
    ASSERT_TRUE(test::eventually([&] { return !server.getPort().empty(); }));
    // getPort() was empty during the wait, so the port to try first has to be remembered apart
    // from the one reported.
    EXPECT_EQ(server.getPort(), port);
    EXPECT_EQ(route({"UUBD ID1\n"}, server), std::vector<std::string>{"UBD - ID1 -"});
    server.stopListening();
}

TEST_F(UDPServerTest, ABindFailureGoesToTheCallerAndLeavesTheServerStopped) {
    ScriptedUdpSocket::Script script;
    script.failingListens = 1;
    UDPServer server(routed, [&] { return std::make_unique<ScriptedUdpSocket>(script); });
    EXPECT_THROW(server.startListening(), SocketException);
    EXPECT_EQ(server.getPort(), "");
    // Stopping after a failed start is allowed and leaves the server able to start again.
    server.stopListening();

    server.startListening();
    EXPECT_EQ(route({"UUBD ID1\n"}, server), std::vector<std::string>{"UBD - ID1 -"});
    // A second start rebinds on the current settings.
    server.startListening();
    // The failed start, the good one and the rebind: starting while already running binds anew
    // without a stop in between.
    EXPECT_EQ(script.listens, 3);
    EXPECT_EQ(route({"UUBD ID2\n"}, server), std::vector<std::string>{"UBD - ID2 -"});
    server.stopListening();
    EXPECT_EQ(server.getPort(), "");
}

TEST_F(UDPServerTest, APortAnotherListenerHoldsIsRefusedAndItsDatagramsStayWithThatListener) {
    UDPServer first(routed);
    first.startListening();
    // The first server has already bound, so the new setting concerns only the second one.
    SettingsManager::getInstance()->setInt(S::UDPPort, std::stoi(first.getPort()));

    // A second daemon on the same port would otherwise take every datagram sent to the first.
    RoutedCommands elsewhere;
    UDPServer second(elsewhere);
    EXPECT_THROW(second.startListening(), SocketException);
    EXPECT_EQ(second.getPort(), "");
    // Had the second bind gone through, this line could have ended up in elsewhere.
    EXPECT_EQ(route({"UUBD ID1\n"}, first), std::vector<std::string>{"UBD - ID1 -"});
    second.stopListening();
    first.stopListening();
}

TEST_F(UDPServerTest, DatagramsBeyondTheQueueBoundAreDroppedAndCounted) {
    UDPServer server(routed);
    server.startListening();
    routed.hold(true);
    send("UUBN SLOW\n", server);
    // Once the handler has this datagram it is out of the queue, so the count below starts from 0
    // and the whole bound is free to fill.
    ASSERT_TRUE(test::eventually([&] { return routed.count() == 1; }));

    // Sent in batches the socket buffer holds, each read before the next goes.
    size_t sent = 0;
    while (sent < UDPServer::MAX_QUEUED_PACKETS) {
        for (int i = 0; i < 50 && sent < UDPServer::MAX_QUEUED_PACKETS; ++i, ++sent)
            send("UUBD ID" + std::to_string(sent) + "\n", server);
        // The exact count shows that none of the batch was lost on the way; a datagram missing
        // from the socket buffer would make the later totals wrong.
        ASSERT_TRUE(test::eventually([&] { return server.getQueuedPackets() == sent; })) << sent;
    }
    for (int i = 0; i < 5; ++i)
        send("UUBD OVER\n", server);
    ASSERT_TRUE(test::eventually([&] { return server.getDroppedPackets() == 5; }));
    EXPECT_EQ(server.getQueuedPackets(), UDPServer::MAX_QUEUED_PACKETS);

    routed.hold(false);
    // The marker in route() needs room, so the queue is emptied first; sent to a full queue it
    // would be dropped and the wait would fail.
    ASSERT_TRUE(test::eventually([&] { return server.getQueuedPackets() == 0; }));
    const auto lines = route({}, server);
    // The held "SLOW" line and the queued ones. None of the five "OVER" datagrams is among them,
    // and the last number is one below the bound because they start at 0.
    ASSERT_EQ(lines.size(), UDPServer::MAX_QUEUED_PACKETS + 1);
    EXPECT_EQ(lines.back(), "UBD - ID" + std::to_string(UDPServer::MAX_QUEUED_PACKETS - 1) + " -");
    server.stopListening();
}

// The daemon stops the port before its shut-down deletes the managers that the handlers use; a
// datagram still waiting then used to be handled after the stop, against what was gone.
TEST_F(UDPServerTest, AStopReturnsOnceTheDatagramsAlreadyQueuedAreHandled) {
    UDPServer server(routed);
    server.startListening();
    routed.hold(true);
    send("UUBN SLOW\n", server);
    ASSERT_TRUE(test::eventually([&] { return routed.count() == 1; }));
    // Waits in the queue behind the held handler, as the datagram that the stop has to see
    // handled.
    send(marker, server);
    ASSERT_TRUE(test::eventually([&] { return server.getQueuedPackets() == 1; }));

    std::atomic<bool> stopped{false};
    // The stop runs on its own thread because it blocks until the handler is let go, which this
    // thread does.
    std::thread stopper([&] {
        server.stopListening();
        stopped = true;
    });
    // An empty port shows that the stop has begun and new datagrams are refused, while the queue
    // is still being worked off. It is an EXPECT because leaving the test here would destroy a
    // thread that has not been joined, which ends the program.
    EXPECT_TRUE(test::eventually([&] { return server.getPort().empty(); }));
    // Read before the handler is released; afterwards a stop that had waited correctly would look
    // the same as one that had not.
    const bool stoppedWhileHeld = stopped;
    routed.hold(false);
    stopper.join();
    EXPECT_FALSE(stoppedWhileHeld);
    EXPECT_EQ(routed.markersSeen(), 1);
    EXPECT_EQ(server.getQueuedPackets(), 0u);
}

TEST_F(UDPServerTest, TheSearchManagerRunsTheListenerOnTheConfiguredPort) {
    auto& searches = *SearchManager::getInstance();
    EXPECT_EQ(searches.getPort(), "");
    // Disconnecting before the first listen() is allowed and does nothing to prevent the one
    // below.
    searches.disconnect();

    const std::string port = freeUdpPort();
    SettingsManager::getInstance()->setInt(S::UDPPort, std::stoi(port));

    searches.listen();
    EXPECT_EQ(searches.getPort(), port);
    // Calling it again while listening keeps the configured port instead of failing on its own
    // earlier bind.
    searches.listen();
    EXPECT_EQ(searches.getPort(), port);
    searches.disconnect();
    EXPECT_EQ(searches.getPort(), "");
}

} // namespace
} // namespace vesk
