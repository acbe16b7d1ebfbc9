/*
 * Drives peer connections from both ends and checks the events they raise and the lines they
 * write. Some tests hand lines straight to a connection without a socket and compare the recorded
 * events at once. Others connect to a scripted peer on the loopback address, where events have to
 * be waited for. One recorder serves both ways, and the private chat tests add a hub with two
 * users so that messages can be tied to them.
 */
#include <torvane/AdcCommand.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

#include "support/EventNames.h"
#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedLinePeer.h"
#include "support/TempConfigDirectory.h"

#include <chrono>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Every event of a connection as one text each; a test waits for one from its own thread.
class ConnectionEvents : public UserConnectionListener {
public:
    void on(Connected, UserConnection*) noexcept override { record("connected"); }
    void on(Failed, UserConnection*, const std::string& error) noexcept override { record("failed:" + error); }
    void on(ProtocolError, UserConnection*, const std::string& error) noexcept override {
        record("protocolError:" + error);
    }
    void on(PeerLock, UserConnection*, const std::string& lock) noexcept override { record("lock:" + lock); }
    void on(Key, UserConnection*, const std::string& key) noexcept override { record("key:" + key); }
    void on(Direction, UserConnection*, const std::string& direction, const std::string& number) noexcept override {
        record("direction:" + direction + "/" + number);
    }
    void on(Get, UserConnection*, const std::string& file, int64_t start) noexcept override {
        record("get:" + file + "@" + std::to_string(start));
    }
    void on(Send, UserConnection*) noexcept override { record("send"); }
    void on(GetListLength, UserConnection*) noexcept override { record("getListLength"); }
    void on(MaxedOut, UserConnection*, const std::string& position) noexcept override {
        record("maxedOut:" + position);
    }
    void on(MyNick, UserConnection*, const std::string& nick) noexcept override { record("myNick:" + nick); }
    void on(Supports, UserConnection*, const std::vector<std::string>& names) noexcept override {
        std::string joined;
        for (const auto& name : names)
            joined += "[" + name + "]";
        record("supports:" + joined);
    }
    void on(FileNotAvailable, UserConnection*) noexcept override { record("fileNotAvailable"); }
    void on(ListLength, UserConnection*, const std::string& length) noexcept override {
        record("listLength:" + length);
    }
    // Sender, receiver and text go into one entry, as in other>me:hello, with :me added for a
    // third-person message, so a swapped direction shows up as a different text.
    void on(PrivateMessage, UserConnection*, const ChatMessagePtr& message) noexcept override {
        record("privateMessage:" + message->getFrom()->getIdentity().getNick() + ">" +
               message->getTo()->getIdentity().getNick() + ":" + message->getText() +
               (message->getThirdPerson() ? ":me" : ""));
    }
    // The parameters are recorded in their unescaped form, each in brackets: CSTA 140 Not\sthis
    // becomes adcSta:[140][Not this].
    void on(AdcSup, UserConnection*, const AdcCommand& command) noexcept override { record("adcSup", command); }
    void on(AdcInf, UserConnection*, const AdcCommand& command) noexcept override { record("adcInf", command); }
    void on(AdcGet, UserConnection*, const AdcCommand& command) noexcept override { record("adcGet", command); }
    void on(AdcSnd, UserConnection*, const AdcCommand& command) noexcept override { record("adcSnd", command); }
    void on(AdcSta, UserConnection*, const AdcCommand& command) noexcept override { record("adcSta", command); }
    void on(AdcRes, UserConnection*, const AdcCommand& command) noexcept override { record("adcRes", command); }
    void on(AdcGfi, UserConnection*, const AdcCommand& command) noexcept override { record("adcGfi", command); }
    void on(AdcMsg, UserConnection*, const AdcCommand& command) noexcept override { record("adcMsg", command); }
    void on(AdcPmi, UserConnection*, const AdcCommand& command) noexcept override { record("adcPmi", command); }

    // Hands over what was recorded and leaves the list empty; the table tests rely on that to keep
    // one case's events out of the next.
    std::vector<std::string> take() { return names.take(); }
    bool waitFor(const std::string& event) { return names.waitFor(event); }
    bool waitForPrefix(const std::string& prefix) { return names.waitForPrefix(prefix); }

private:
    void record(const std::string& name, const AdcCommand& command) {
        std::string params;
        for (const auto& param : command.getParameters())
            params += "[" + param + "]";
        record(name + ":" + params);
    }
    void record(const std::string& event) { names.add(event); }

    test::EventNames names;
};

class UserConnectionTest : public ::testing::Test {
protected:
    // Lines are fed as the socket would; the connection has no socket of its own here.
    std::vector<std::string> eventsOf(const std::vector<std::string>& lines, UserConnection& connection) {
        // Each line is handled within this call, on the test's thread, so the events are complete
        // when the loop ends and no waiting is needed.
        for (const auto& line : lines)
            connection.on(BufferedSocketListener::Line(), line);
        return events.take();
    }

    std::vector<std::string> eventsOf(const std::vector<std::string>& lines) {
        // A fresh connection for each call, because a first NMDC line changes how later lines on
        // the same connection are read.
        UserConnection connection(false);
        connection.addListener(&events);
        return eventsOf(lines, connection);
    }

    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, ConnectivityManager, TimerManager, ShareManager, FavoriteManager,
                          ClientManager>
        instances;
    ConnectionEvents events;
};

using Events = std::vector<std::string>;

// Error texts for a missing file are matched without regard to case and share one event, while
// other errors pass on their text. A lock ends at the first space, which leaves out the Pk part,
// and extra spaces between supported names give no empty names.
TEST_F(UserConnectionTest, NmdcLinesBecomeTheirEvents) {
    const struct {
        std::string line;
        Events expected;
    } cases[] = {
        {"$MyNick someone", {"myNick:someone"}},
        {"$MyNick", {}},
        {"$Direction Download 1234", {"direction:Download/1234"}},
        {"$Direction Download", {}},
        {"$Error File Not Available", {"fileNotAvailable"}},
        {"$Error file not AVAILABLE", {"fileNotAvailable"}},
        {"$Error the file no more exists here", {"fileNotAvailable"}},
        {"$Error Disk on fire", {"protocolError:Disk on fire"}},
        {"$GetListLen", {"getListLength"}},
        {"$Get dir\\file.txt$1", {"get:dir\\file.txt@0"}},
        {"$Get dir\\file.txt$0", {"get:dir\\file.txt@-1"}},
        {"$Get dir\\file.txt$-9223372036854775808", {"get:dir\\file.txt@-1"}},
        {"$Get dir\\file.txt$5001", {"get:dir\\file.txt@5000"}},
        {"$Get dir\\file.txt", {}},
        {"$Key abc", {"key:abc"}},
        {"$Key", {}},
        {"$Lock EXTENDEDPROTOCOLabc Pk=peer 1.0", {"lock:EXTENDEDPROTOCOLabc"}},
        {"$Lock first second", {"lock:first"}},
        {"$Lock whole", {"lock:whole"}},
        {"$Send", {"send"}},
        {"$MaxedOut", {"maxedOut:"}},
        {"$MaxedOut 3", {"maxedOut:3"}},
        {"$Supports  MiniSlots  XmlBZList ", {"supports:[MiniSlots][XmlBZList]"}},
        {"$Supports", {}},
        {"$Supports   ", {}},
        {"$ListLen 42", {"listLength:42"}},
        {"$ListLen", {}},
        {"$ADCGET file TTH/AAAA 0 100", {"adcGet:[file][TTH/AAAA][0][100]"}},
        {"$ADCSND file TTH/AAAA 0 100 ZL1", {"adcSnd:[file][TTH/AAAA][0][100][ZL1]"}},
        {"$Unknown thing", {"protocolError:Malformed data"}},
        {"$supports MiniSlots", {"protocolError:Malformed data"}},
    };
    // Offsets in $Get count from 1: $1 becomes 0 and $5001 becomes 5000. The lowest 64-bit value
    // has to come out as -1 like $0, since subtracting 1 from it would overflow. An unknown
    // command, such as $supports in lower case, is reported, but a known one that lacks its
    // argument raises no event.
    for (const auto& c : cases)
        EXPECT_EQ(eventsOf({c.line}), c.expected) << c.line;
}

TEST_F(UserConnectionTest, NmdcGetNameIsReadInTheConnectionsEncoding) {
    UserConnection connection(false);
    connection.addListener(&events);
    // Set before the line is fed: the name arrives with the single CP1252 byte e9 and has to be
    // reported with the UTF-8 pair c3 a9.
    connection.setEncoding("CP1252");
    EXPECT_EQ(eventsOf({"$Get caf\xe9.txt$1"}, connection), Events{"get:caf\xc3\xa9.txt@0"});
}

// The first digit of a status is its severity and the other two are the code: 240 has severity 2
// and ends as an error, 140 has severity 1 and reaches the listeners. A lone 2 is passed on as it
// is. Bytes that are not UTF-8 are reported, unlike a line that merely fails to parse.
TEST_F(UserConnectionTest, AdcLinesBecomeTheirEvents) {
    const struct {
        std::string line;
        Events expected;
    } cases[] = {
        {"CSUP ADBASE ADTIGR", {"adcSup:[ADBASE][ADTIGR]"}},
        {"CINF IDABC TOtoken", {"adcInf:[IDABC][TOtoken]"}},
        {"CGET file TTH/AAAA 0 -1", {"adcGet:[file][TTH/AAAA][0][-1]"}},
        {"CSND tthl TTH/AAAA 0 24", {"adcSnd:[tthl][TTH/AAAA][0][24]"}},
        {"CGFI file TTH/AAAA", {"adcGfi:[file][TTH/AAAA]"}},
        {"CRES SI10 TOx", {"adcRes:[SI10][TOx]"}},
        {"CPMI SN1", {"adcPmi:[SN1]"}},
        // A fatal status is an error with its description; others go to the listeners as they are.
        {"CSTA 240 Going\\saway", {"protocolError:Going away"}},
        {"CSTA 140 Not\\sthis", {"adcSta:[140][Not this]"}},
        {"CSTA 2", {"adcSta:[2]"}},
        {"CCTM 1 2", {}},
        // Lines that do not parse are dropped without a word.
        {"C", {"protocolError:Malformed data"}},
        {"Cxx", {}},
        {"CSUP bad\\escape\\", {}},
        {"C\xff\xfeSUP", {"protocolError:UTF-8 validation failed for the received data"}},
        {"HSUP ADBASE", {"protocolError:Malformed data"}},
        {"", {"protocolError:Malformed data"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eventsOf({c.line}), c.expected) << c.line;
}

// An ADC line leaves FLAG_NMDC unset, and the first line starting with $ sets it. The very next
// plain CGET is then refused, while $ADCGET carries the same kind of command in NMDC form.
TEST_F(UserConnectionTest, FirstNmdcLineMakesLaterAdcLinesMalformed) {
    UserConnection connection(false);
    connection.addListener(&events);
    EXPECT_EQ(eventsOf({"CSUP ADBASE"}, connection), Events{"adcSup:[ADBASE]"});
    EXPECT_FALSE(connection.isSet(UserConnection::FLAG_NMDC));

    EXPECT_EQ(eventsOf({"$ADCGET list / 0 -1 RE1", "CGET file TTH/AAAA 0 1"}, connection),
              (Events{"adcGet:[list][/][0][-1][RE1]", "protocolError:Malformed data"}));
    EXPECT_TRUE(connection.isSet(UserConnection::FLAG_NMDC));
}

// The first measurement sets the size to the chunk itself, held between 65536 and 1048576: 10000
// gives 65536 and 5000000 gives 1048576. Later ones step from the current size by the time it
// would take: 1 second doubles it, 50 seconds add a leaf, 120 keep it, 200 take a leaf off and 500
// halve it. Shrinking stops at 65536, so 100000 less a leaf, which is 34464, becomes 65536.
TEST_F(UserConnectionTest, ChunkSizeFollowsTheMeasuredRate) {
    constexpr int64_t leaf = 65536;
    const struct {
        int64_t start;
        int64_t lastChunk;
        uint64_t milliseconds;
        int64_t expected;
    } cases[] = {
        {0, 10000, 500, 65536},
        {0, 5000000, 500, 1048576},
        {0, 200000, 500, 200000},
        {1048576, 1048576, 5, 2097152},
        // The times below are those the current size would take at the rate measured.
        {1048576, 1048576, 1000, 2097152},
        {1048576, 1048576, 50000, 1048576 + leaf},
        {1048576, 1048576, 120000, 1048576},
        {1048576, 1048576, 200000, 1048576 - leaf},
        {100000, 100000, 200000, 65536},
        {1048576, 1048576, 500000, 524288},
        {131073, 131073, 500000, 65536},
        {131074, 131074, 500000, 65537},
    };
    for (const auto& c : cases) {
        UserConnection connection(false);
        // An earlier update gives the connection its current size; with a start of 0 the case
        // itself is the first measurement.
        if (c.start > 0)
            connection.updateChunkSize(leaf, c.start, 1000);
        connection.updateChunkSize(leaf, c.lastChunk, c.milliseconds);
        // The minimum is applied when the size is read, so it is lowered here to keep it from
        // hiding the result.
        SettingsManager::getInstance()->setInt(SettingsManager::MinSegmentSize, 1);
        EXPECT_EQ(connection.getChunkSize(), c.expected) << c.start << " " << c.lastChunk << " " << c.milliseconds;
    }
}

// A peer on a fast link finishes every small file within a few milliseconds, one after another.
TEST_F(UserConnectionTest, ChunkSizeKeepsGrowingOverManyFastChunksWithoutOverflow) {
    UserConnection connection(false);
    SettingsManager::getInstance()->setInt(SettingsManager::MinSegmentSize, 1);
    int64_t previous = 0;
    // The size starts at 65536, 2 to the 16th, so 47 doublings would leave the range of a signed
    // 64-bit number, and 70 rounds go well past that. Equal sizes are accepted, because growth has
    // to stop somewhere.
    for (int chunk = 0; chunk < 70; ++chunk) {
        connection.updateChunkSize(65536, 1000, 1);
        ASSERT_GE(connection.getChunkSize(), previous) << chunk;
        previous = connection.getChunkSize();
    }
}

// The setting counts in KiB: 1024 gives 1048576 although the measurement left 65536. It is changed
// after the update and still takes effect.
TEST_F(UserConnectionTest, ChunkSizeIsNeverBelowTheMinimumSegment) {
    UserConnection connection(false);
    connection.updateChunkSize(65536, 10000, 100);
    SettingsManager::getInstance()->setInt(SettingsManager::MinSegmentSize, 1024);
    EXPECT_EQ(connection.getChunkSize(), 1048576);
}

// A connection to a scripted peer, made as the connection manager makes one.
class ConnectedUserConnectionTest : public UserConnectionTest {
protected:
    // The listener is added before connecting, or the connected event could be missed. The NMDC
    // flag is set first too, because the protocols end their lines differently, with | or a
    // newline, and the peer may send right away. The returned pointer is not the caller's to
    // delete.
    UserConnection* connectTo(test::ScriptedLinePeer& peer, bool nmdc) {
        auto* connection = new UserConnection(false);
        if (nmdc)
            connection->setFlag(UserConnection::FLAG_NMDC);
        connection->addListener(&events);
        connection->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), peer.getPort(), {},
                            BufferedSocket::NatNone, nullptr);
        EXPECT_TRUE(events.waitFor("connected"));
        return connection;
    }

    // The connection deletes itself once its socket has failed.
    void close(UserConnection* connection) {
        // The failure is waited for so that the connection is done with the recorder before the
        // fixture goes. The pointer must not be used after this.
        connection->disconnect();
        EXPECT_TRUE(events.waitFor("failed:Disconnected"));
    }
};

TEST_F(ConnectedUserConnectionTest, NmdcLinesSentAsTheProtocolWritesThem) {
    test::ScriptedLinePeer peer('|');
    // The script is matched in order, so the calls below follow it line by line. A position of 0
    // is left out of $MaxedOut, and the nick goes out in CP1252: the UTF-8 pair c3 a9 becomes e9.
    peer.expect("$Supports MiniSlots XmlBZList ")
        .expect("$MaxedOut")
        .expect("$MaxedOut 3")
        .expect("$Error File Not Available")
        .expect("$MyNick caf\xe9")
        .expect("$Lock EXTENDEDPROTOCOLabc Pk=TORVANE");
    auto* connection = connectTo(peer, true);
    connection->setEncoding("CP1252");
    connection->supports({"MiniSlots", "XmlBZList"});
    connection->maxedOut(0);
    connection->maxedOut(3);
    connection->error(UserConnection::FILE_NOT_AVAILABLE, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
    connection->myNick("caf\xc3\xa9");
    connection->lock("EXTENDEDPROTOCOLabc", "TORVANE");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    close(connection);
}

TEST_F(ConnectedUserConnectionTest, AdcLinesSentAsTheProtocolWritesThem) {
    const std::string cid = ClientManager::getInstance()->getOwnCid().toBase32();
    test::ScriptedLinePeer peer('\n');
    // What an INF holds depends on the call and the state at that moment: the first carries the
    // token and PM1, the second, sent after the flag is removed, has neither but gives the count
    // as CO3. The queue position is added to the status as QP unless it is 0.
    peer.expect("CSUP ADBASE ADTIGR")
        .expect("CINF ID" + cid + " TOabc PM1")
        .expect("CINF ID" + cid + " CO3")
        .expect("CSTA 153 Slots\\sfull")
        .expect("CSTA 153 Slots\\sfull QP3")
        .expect("CSTA 151 File\\sNot\\sAvailable");
    auto* connection = connectTo(peer, false);
    connection->setToken("abc");
    connection->sup({"ADBASE", "ADTIGR"});
    connection->setFlag(UserConnection::FLAG_PM);
    connection->inf(true, 0);
    connection->unsetFlag(UserConnection::FLAG_PM);
    connection->inf(false, 3);
    connection->maxedOut(0);
    connection->maxedOut(3);
    connection->error(UserConnection::FILE_NOT_AVAILABLE, AdcCommand::ERROR_FILE_NOT_AVAILABLE);
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    close(connection);
}

TEST_F(ConnectedUserConnectionTest, NmdcPeerIsReadAtItsOwnSeparator) {
    test::ScriptedLinePeer peer('|');
    peer.send("$MyNick peer").send("$Lock abc Pk=x");
    auto* connection = connectTo(peer, true);
    // This is the second line's text, so it comes only if the stream was cut at | and not at a
    // newline.
    EXPECT_TRUE(events.waitFor("lock:abc"));
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    close(connection);
}

TEST_F(ConnectedUserConnectionTest, RemoteCloseFailsTheConnection) {
    test::ScriptedLinePeer peer('\n');
    peer.disconnect();
    connectTo(peer, false);
    // The text after the prefix is left open. There is no close here, because the connection
    // deletes itself on this failure.
    EXPECT_TRUE(events.waitForPrefix("failed:"));
}

// Private chat over a direct connection between two users of one hub.
class PrivateChatConnectionTest : public ConnectedUserConnectionTest {
protected:
    // The peer's script starts once the connection is set up and the first line has come.
    UserConnection* chatWith(test::ScriptedLinePeer& peer) {
        auto* connection = connectTo(peer, false);
        // The hub and the user tell whose messages these are. They are set after connecting, so
        // the peer must not send a chat line before this is done.
        connection->setHubUrl(hub.client()->getHubUrl());
        connection->setUser(other->getUser());
        return connection;
    }
    // A raw line that the peer's script waits for before it sends, so this goes after the user is
    // set.
    void start(UserConnection& connection) { connection.send("CPMI\n"); }

    test::HubUserFactory hub;
    OnlineUserPtr me = hub.joinSelf("me");
    OnlineUserPtr other = hub.join("other");
};

TEST_F(PrivateChatConnectionTest, ReceivedMessageComesFromThePeer) {
    test::ScriptedLinePeer peer('\n');
    peer.expect("CPMI").send("CMSG hello\\sthere ME1");
    auto* connection = chatWith(peer);
    start(*connection);
    // One CMSG raises two events: the message with its sender resolved and ME1 read as third
    // person, and the bare command.
    EXPECT_TRUE(events.waitFor("privateMessage:other>me:hello there:me"));
    EXPECT_TRUE(events.waitFor("adcMsg:[hello there][ME1]"));
    close(connection);
}

// Only lines of the plain protocol are checked for UTF-8 as they come; a peer can send its message
// in the tunnelled form as well.
TEST_F(PrivateChatConnectionTest, ReceivedMessageWithBytesThatAreNoUtf8ComesCleaned) {
    test::ScriptedLinePeer peer('\n');
    peer.expect("CPMI").send("CMSG plain").send("$ADCMSG bad\xff\xfe\\shttp://x.org/a");
    auto* connection = chatWith(peer);
    start(*connection);
    EXPECT_TRUE(events.waitFor("privateMessage:other>me:bad__ http://x.org/a"));
    close(connection);
}

TEST_F(PrivateChatConnectionTest, OwnMessageIsSentAndEchoedFromMe) {
    test::ScriptedLinePeer peer('\n');
    // The second line is the empty message. Had the chat command between the two gone out, it
    // would arrive in its place and break the script.
    peer.expect("CMSG hi").expect("CMSG ");
    auto* connection = chatWith(peer);
    std::string error;
    EXPECT_TRUE(connection->sendPrivateMessageHooked(OutgoingChatMessage("hi", nullptr, {}, false), error));
    EXPECT_TRUE(events.waitFor("privateMessage:me>other:hi"));
    // A chat command stays here; an empty text goes out.
    EXPECT_FALSE(connection->sendPrivateMessageHooked(OutgoingChatMessage("/me waves", nullptr, {}, false), error));
    EXPECT_TRUE(connection->sendPrivateMessageHooked(OutgoingChatMessage("", nullptr, {}, false), error));
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    // The chat command returned false without setting an error, so false alone does not mean there
    // is a text to show.
    EXPECT_EQ(error, "");
    close(connection);
}

TEST_F(PrivateChatConnectionTest, MessageRefusedByAHookIsNotSent) {
    struct Refusing {
        ActionHookResult<std::nullptr_t> refuse(const OutgoingChatMessage&, const HintedUser&, bool,
                                                const ActionHookDataGetter<std::nullptr_t>& getter) {
            return getter.makeRejection("nope", "Not to them");
        }
    } refusing;
    auto& hook = ClientManager::getInstance()->outgoingPrivateMessageHook;
    // The hook keeps a pointer to the local object, so the subscriber has to be removed before the
    // test returns. Its display name, not its id, is put in front of the rejection's text.
    hook.addSubscriber(ActionHookSubscriber("guard", "Guard", nullptr), &Refusing::refuse, &refusing);
    test::ScriptedLinePeer peer('\n');
    peer.expect("CMSG after");
    auto* connection = chatWith(peer);
    std::string error;
    EXPECT_FALSE(connection->sendPrivateMessageHooked(OutgoingChatMessage("secret", nullptr, {}, false), error));
    EXPECT_EQ(error, "Guard: Not to them");
    hook.removeSubscriber("guard");
    EXPECT_TRUE(connection->sendPrivateMessageHooked(OutgoingChatMessage("after", nullptr, {}, false), error));
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    close(connection);
}

TEST_F(PrivateChatConnectionTest, MessageFromAUserNotOnlineDropsTheConnection) {
    test::ScriptedLinePeer peer('\n');
    peer.expect("CPMI").send("CMSG hello");
    auto* connection = chatWith(peer);
    // The user leaves the hub before the peer is told to send, so the sender is no longer online
    // when the message comes.
    hub.part(other);
    start(*connection);
    // Waiting for the failure first makes sure the message has been dealt with before the events
    // are searched.
    EXPECT_TRUE(events.waitFor("failed:Disconnected"));
    for (const auto& event : events.take())
        EXPECT_NE(event.rfind("privateMessage:", 0), 0u) << event;
}

} // namespace
} // namespace vesk
