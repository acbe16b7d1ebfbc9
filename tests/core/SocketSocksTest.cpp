/*
 * Tests the SOCKS5 side of Socket by putting a proxy on loopback and comparing the bytes that
 * cross the wire. Settings name the proxy; socksConnect then greets it, logs in if asked, and
 * requests a connection, while socksUpdated negotiates a UDP relay that later sendTo calls use.
 * Most tests play the proxy from a script of byte counts and answers, and the last two groups run
 * real proxy programs where installed. The relay is static state of Socket, so settings must be in
 * place before socksUpdated, and each test has to drop the relay when it ends.
 */
#include <torvane/ConnectivityManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/FullBacklogListener.h"
#include "support/LoopbackListener.h"
#include "support/PrivateHostNames.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedPeer.h"
#include "support/TempDirectory.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using test::ScriptedPeer;
using Steps = std::vector<ScriptedPeer::Step>;

// Takes ints so that values above 0x7f and computed port bytes can be listed. The result may
// contain zero bytes, which a string literal would end at.
std::string bytes(std::initializer_list<int> values) {
    std::string result;
    for (int value : values)
        result.push_back(static_cast<char>(value));
    return result;
}

// Answers of a proxy that lets every request through, naming 10.1.2.3:8080 as its bound address.
const std::string noAuthentication = bytes({5, 0});
// Version 5, success, a reserved zero, address type 1 for IPv4, four address bytes and the port
// with its high byte first: 0x1f * 256 + 0x90 = 8080. That makes 10 bytes.
const std::string granted = bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1f, 0x90});
// CONNECT for example.test:411 as a name, the way it goes out while the proxy resolves names.
const std::string connectExampleTest = bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({0x01, 0x9b});

class SocketSocksTest : public ::testing::Test {
protected:
    // As a member it outlives TearDown, which still needs the settings.
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;

    void TearDown() override {
        // The relay is shared by all sockets of the process. With the setting back at 0,
        // socksUpdated gives it up, so that the next test does not send its datagrams to a proxy
        // that is gone.
        settings().setInt(SettingsManager::OutgoingConnections, 0);
        Socket::socksUpdated();
    }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }

    // Both credentials are written on each call, so leaving them out clears those of an earlier
    // case. Name resolution and the use of the proxy for outgoing connections are left as they
    // are.
    static void useProxy(const std::string& port, const std::string& user = {}, const std::string& password = {}) {
        settings().setStr(SettingsManager::SocksServer, "127.0.0.1");
        settings().setInt(SettingsManager::SocksPort, std::stoi(port));
        settings().setStr(SettingsManager::SocksUser, user);
        settings().setStr(SettingsManager::SocksPassword, password);
    }

    // Gives the failure as text, so that tables can compare it. Success has a text of its own,
    // which one test below expects.
    static std::string failureOf(Socket& socket, const AddressInfo& address, const std::string& port) {
        try {
            socket.socksConnect(address, port, 5000);
        } catch (const SocketException& e) {
            return e.getError();
        }
        return "no failure";
    }
};

TEST_F(SocketSocksTest, ConnectSendsTheHostNameAndTakesTheBoundAddress) {
    // Each step is a number of bytes to read and the answer to give. Without credentials the
    // greeting is 3 bytes (5, 1, 0); the request is 5 + 12 + 2 = 19.
    ScriptedPeer proxy({{3, noAuthentication}, {connectExampleTest.size(), granted}}, true);
    useProxy(proxy.getPort());

    Socket socket;
    socket.socksConnect(AddressInfo("example.test", AddressInfo::HostName), "411", 5000);
    EXPECT_EQ(socket.getRemoteIp(), "10.1.2.3");
    test::sendAll(socket, "through");
    socket.disconnect();

    EXPECT_EQ(proxy.finish(), bytes({5, 1, 0}) + connectExampleTest + "through");
}

// A hub that speaks first can have its opening line sent in the same segment as the proxy's reply.
TEST_F(SocketSocksTest, BytesAfterTheReplyStayForTheConnection) {
    const std::string hubGreeting = "$Lock EXTENDEDPROTOCOL Pk=hub|";
    // An IPv6 reply has 4 + 16 + 2 = 22 bytes, against 10 for IPv4. The client has to go by the
    // address type and take no more than that, or the start of the hub's line would be lost with
    // the reply.
    const std::string grantedIpv6 = bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90});
    for (const std::string& reply : {granted, grantedIpv6}) {
        ScriptedPeer proxy({{3, noAuthentication}, {connectExampleTest.size(), reply + hubGreeting}}, true);
        useProxy(proxy.getPort());

        Socket socket;
        socket.socksConnect(AddressInfo("example.test", AddressInfo::HostName), "411", 5000);
        EXPECT_EQ(test::receive(socket, hubGreeting.size()), hubGreeting) << reply.size();
        socket.disconnect();
        proxy.finish();
    }
}

TEST_F(SocketSocksTest, LoginFollowsTheGreetingWhenCredentialsAreSet) {
    // With credentials the greeting offers method 2, and the proxy picks it. The login then takes
    // 1 + 1 + 4 + 1 + 6 = 13 bytes: its own version 1, and user and secret, each behind a length
    // byte.
    ScriptedPeer proxy({{3, bytes({5, 2})}, {13, bytes({1, 0})}, {connectExampleTest.size(), granted}});
    useProxy(proxy.getPort(), "user", "secret");

    Socket socket;
    socket.socksConnect(AddressInfo("example.test", AddressInfo::HostName), "411", 5000);
    EXPECT_EQ(proxy.finish(), bytes({5, 1, 2}) + bytes({1, 4}) + "user" + bytes({6}) + "secret" + connectExampleTest);
}

TEST_F(SocketSocksTest, AddressesAreSentAsTheKindSelects) {
    struct Case {
        const char* name;
        AddressInfo address;
        bool proxyResolves;
        std::string request;
    };
    // The requests differ in length: 4 + 4 + 2 = 10 bytes for the binary address, 5 + 11 + 2 = 18
    // and 5 + 9 + 2 = 16 for the two names. The scripted peer therefore takes its count from the
    // case.
    const std::vector<Case> cases = {
        {"local resolution gives the address bytes", AddressInfo("127.0.0.1", AddressInfo::Ipv4), false,
         bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0x9b})},
        {"a dual address is named by its IPv6 text", AddressInfo("192.0.2.1", "2001:db8::1"), true,
         bytes({5, 1, 0, 3, 11}) + "2001:db8::1" + bytes({0x01, 0x9b})},
        {"a numeric IPv4 text as a name", AddressInfo("192.0.2.1", AddressInfo::Ipv4), true,
         bytes({5, 1, 0, 3, 9}) + "192.0.2.1" + bytes({0x01, 0x9b})},
    };
    for (const Case& c : cases) {
        ScriptedPeer proxy({{3, noAuthentication}, {c.request.size(), granted}});
        useProxy(proxy.getPort());
        // Set in each round, because the case before has left its own value.
        settings().setBool(SettingsManager::SocksResolve, c.proxyResolves);

        Socket socket;
        socket.socksConnect(c.address, "411", 5000);
        EXPECT_EQ(proxy.finish(), bytes({5, 1, 0}) + c.request) << c.name;
    }
}

TEST_F(SocketSocksTest, BadAnswersGiveTheirTexts) {
    struct Case {
        const char* name;
        bool credentials;
        Steps script;
        std::string expected;
    };
    const std::string failed = "The socks server failed establish a connection";
    const std::string unsupported = "Unsupported response received from the socks server";
    // The 19 in these scripts is the length of the request for example.test. The IPv6 reply cut
    // short has 10 bytes, enough for an IPv4 reply but not for the 22 its address type calls for.
    // A method of 0xff means that the proxy accepts none of those offered.
    const std::vector<Case> cases = {
        {"short greeting answer", false, {{3, bytes({5})}}, failed},
        {"login asked without credentials", false, {{3, bytes({5, 2})}}, "The socks server requires authentication"},
        {"no method accepted", false, {{3, bytes({5, 0xff})}}, "The socks server requires authentication"},
        {"login not offered", true, {{3, noAuthentication}},
         "The socks server doesn't support login / password authentication"},
        {"login refused", true, {{3, bytes({5, 2})}, {13, bytes({1, 1})}},
         "Socks server authentication failed (bad login / password?)"},
        {"request refused", false, {{3, noAuthentication}, {19, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}, failed},
        {"domain name in the reply", false,
         {{3, noAuthentication}, {19, bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80})}}, unsupported},
        {"wrong version", false, {{3, noAuthentication}, {19, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}, unsupported},
        {"reply cut short", false, {{3, noAuthentication}, {19, bytes({5, 0, 0, 1, 0})}}, unsupported},
        {"IPv6 reply cut short", false, {{3, noAuthentication}, {19, bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0})}},
         unsupported},
    };
    for (const Case& c : cases) {
        ScriptedPeer proxy(c.script);
        // Cases without credentials pass empty strings, which also removes those of the case
        // before.
        useProxy(proxy.getPort(), c.credentials ? "user" : "", c.credentials ? "secret" : "");
        Socket socket;
        EXPECT_EQ(failureOf(socket, AddressInfo("example.test", AddressInfo::HostName), "411"), c.expected) << c.name;
    }
}

TEST_F(SocketSocksTest, NamesTooLongForTheirLengthByteAreRefused) {
    {
        // A length of 256 does not fit into one byte; cut down to its low byte it would be sent as
        // 0.
        ScriptedPeer proxy({{3, bytes({5, 2})}});
        useProxy(proxy.getPort(), std::string(256, 'u'), "secret");
        Socket socket;
        EXPECT_EQ(failureOf(socket, AddressInfo("example.test", AddressInfo::HostName), "411"),
                  "The socks user name or password is longer than 255 bytes");
        // The peer is still waiting for bytes that will not come; closing the connection ends that
        // wait.
        socket.disconnect();
        EXPECT_EQ(proxy.finish(), "") << "nothing goes out before the check";
    }
    {
        // The host is checked after the greeting, so this script answers the greeting first. Its
        // second step waits for a single byte, so that a request sent in spite of the check would
        // show up in what the peer received.
        ScriptedPeer proxy({{3, noAuthentication}, {1, ""}});
        useProxy(proxy.getPort());
        Socket socket;
        EXPECT_EQ(failureOf(socket, AddressInfo(std::string(256, 'h'), AddressInfo::HostName), "411"),
                  "The host name is longer than 255 bytes");
        socket.disconnect();
        EXPECT_EQ(proxy.finish(), bytes({5, 1, 0}));
    }
}

// An empty name would go out as a name of length 0, or, resolved here, as this machine's loopback
// address, which the proxy takes for its own.
TEST_F(SocketSocksTest, AnEmptyHostIsRefusedWhetherTheProxyOrWeResolve) {
    // The text for an error code comes from the system, so the expected one is made the same way
    // instead of being spelled out.
    const std::string refused = SocketException(EADDRNOTAVAIL).getError();
    const std::vector<AddressInfo> addresses = {AddressInfo("", AddressInfo::HostName), AddressInfo("", AddressInfo::Ipv4),
                                                AddressInfo("", AddressInfo::Ipv6)};
    // Two ways to resolve and three address kinds give six combinations; the empty host must be
    // stopped in each, right after the greeting.
    for (bool proxyResolves : {true, false}) {
        for (const AddressInfo& address : addresses) {
            ScriptedPeer proxy({{3, noAuthentication}, {1, ""}});
            useProxy(proxy.getPort());
            settings().setBool(SettingsManager::SocksResolve, proxyResolves);
            Socket socket;
            EXPECT_EQ(failureOf(socket, address, "411"), refused) << proxyResolves << " " << address.type;
            socket.disconnect();
            EXPECT_EQ(proxy.finish(), bytes({5, 1, 0})) << proxyResolves << " " << address.type;
        }
    }
}

// A port from a hub or a peer that does not fit the two bytes of the request is refused, as it is
// on a direct connection, rather than sent as some other port.
TEST_F(SocketSocksTest, PortsThatDoNotFitTheRequestAreRefused) {
    // This is an error code of the resolver, the one getaddrinfo uses for an unusable service, and
    // not an errno value.
    const std::string refused = SocketException(EAI_SERVICE).getError();
    // Cut to two bytes, 70000 would go out as 4464, 65536 as 0 and -1 as 65535. The text 411x
    // would pass a parser that stops at the first character that is not a digit.
    for (const char* port : {"70000", "65536", "-1", "abc", "411x", ""}) {
        ScriptedPeer proxy({{3, noAuthentication}, {1, ""}});
        useProxy(proxy.getPort());
        Socket socket;
        EXPECT_EQ(failureOf(socket, AddressInfo("example.test", AddressInfo::HostName), port), refused) << port;
        socket.disconnect();
        EXPECT_EQ(proxy.finish(), bytes({5, 1, 0})) << port;
    }
}

TEST_F(SocketSocksTest, NoProxyConfiguredFails) {
    // No useProxy call comes before this, so there is no server to connect to, and the failure has
    // the general text.
    Socket socket;
    EXPECT_EQ(failureOf(socket, AddressInfo("example.test", AddressInfo::HostName), "411"),
              "The socks server failed establish a connection");
}

// An IPv4 proxy whose accept queue is full: a connection to it stays under way until the queue has
// been drained and the client has sent its connection request again (about a second later).
class QueueFullProxy {
public:
    // Empty when no full queue could be made.
    const std::string& getPort() const { return listener.getPort(); }

    // Drains the queue, then takes the next connection and answers its greeting and request with
    // the script's answers; everything it read.
    std::string serve(size_t greeting, const std::string& greetingAnswer, size_t request, const std::string& reply) {
        // The waiting connections must go first: they are not the client's, and the client gets no
        // place in the queue until they are gone.
        listener.drain();
        // Five seconds leave ample room for the client's repeated connection request.
        const int client = listener.acceptWithin(5000);
        if (client < 0)
            return {};
        // Limits each receive, so that a client that falls silent cannot hold up this thread and
        // the join that waits for it.
        const timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // The sends around the reads use MSG_NOSIGNAL: if the client has already gone, they fail
        // with an error where SIGPIPE would end the test program.
        std::string read = receiveExactly(client, greeting);
        ::send(client, greetingAnswer.data(), greetingAnswer.size(), MSG_NOSIGNAL);
        read += receiveExactly(client, request);
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
        return read;
    }

private:
    // MSG_WAITALL gathers the full count even when it arrives in pieces. A timeout or a closed
    // connection gives a shorter string, an error an empty one, and the comparison in the test
    // then fails.
    static std::string receiveExactly(int descriptor, size_t count) {
        std::string read(count, '\0');
        const ssize_t got = ::recv(descriptor, read.data(), count, MSG_WAITALL);
        read.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return read;
    }

    test::FullBacklogListener listener;
};

// A proxy host named with an IPv6 and an IPv4 address that listens on IPv4 only: the IPv6 attempt
// is refused at once, and the connection waits for the IPv4 one instead of failing.
TEST_F(SocketSocksTest, RefusedAttemptOfOneFamilyLeavesTheOtherToConnect) {
    // The order matters: host names are added only once IPv6 loopback is known to work. Both
    // addresses carry the same name, so resolving it gives the client two attempts.
    if (!test::ipv6LoopbackAvailable() || !test::addPrivateHostNames("::1 proxy.test\n127.0.0.1 proxy.test\n"))
        GTEST_SKIP() << "no IPv6 loopback or no mount namespace here";
    QueueFullProxy proxy;
    if (proxy.getPort().empty())
        GTEST_SKIP() << "no listening queue could be filled here";
    // useProxy would set the plain IPv4 address, which leaves a single attempt, so the name is set
    // here directly.
    settings().setStr(SettingsManager::SocksServer, "proxy.test");
    settings().setInt(SettingsManager::SocksPort, std::stoi(proxy.getPort()));

    std::string received;
    // socksConnect blocks until the proxy has answered, so the proxy has to run on a thread of its
    // own.
    std::thread server([&] {
        // The queue is drained only after the client's attempts have begun; a drain that comes
        // earlier merely lets the IPv4 attempt connect at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        received = proxy.serve(3, noAuthentication, connectExampleTest.size(), granted);
    });
    Socket socket;
    EXPECT_EQ(failureOf(socket, AddressInfo("example.test", AddressInfo::HostName), "411"), "no failure");
    // Taken before disconnect, while the connection it describes still exists.
    const std::string remoteIp = socket.getRemoteIp();
    socket.disconnect();
    // received is written by the thread, so it may be read only after this join.
    server.join();
    EXPECT_EQ(received, bytes({5, 1, 0}) + connectExampleTest);
    EXPECT_EQ(remoteIp, "10.1.2.3");
}

TEST_F(SocketSocksTest, UdpRelayCarriesDatagramsWithTheirDestination) {
    Socket relay(Socket::UDP);
    relay.setV4Only(true);
    relay.setBindAddress4("127.0.0.1");
    // Port 0 lets the system choose a free port, and listen returns the one chosen.
    const int relayPort = std::stoi(relay.listen("0"));
    // Command 3 asks for a UDP relay. The all-zero address and port say that the client does not
    // name where its datagrams will come from.
    const std::string associate = bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    // The reply names the test's own socket as the relay. The port is split into two bytes, high
    // one first: 40000, for example, is 0x9c and 0x40.
    ScriptedPeer proxy({{3, noAuthentication},
                        {associate.size(), bytes({5, 0, 0, 1, 127, 0, 0, 1, relayPort >> 8, relayPort & 0xff})}});
    useProxy(proxy.getPort());
    settings().setInt(SettingsManager::OutgoingConnections, 1);

    // This runs the whole negotiation before it returns, so the settings have to be complete and
    // the proxy listening by now.
    Socket::socksUpdated();
    EXPECT_TRUE(Socket::hasSocksUdpRelay());
    EXPECT_EQ(proxy.finish(), bytes({5, 1, 0}) + associate);

    Socket sender(Socket::UDP);
    // Each relayed datagram starts with two reserved bytes, a fragment number of 0 and the
    // destination, here as a name of 9 characters with port 0x0fa0 = 4000. With the two bytes of
    // data it has 5 + 9 + 2 + 2 = 18 bytes.
    const std::string expected = bytes({0, 0, 0, 3, 9}) + "192.0.2.7" + bytes({0x0f, 0xa0}) + "hi";
    // The result counts the header too: 18, not the 2 bytes the caller passed.
    EXPECT_EQ(sender.sendTo("192.0.2.7", "4000", "hi", 2), static_cast<int>(expected.size()));
    // An assertion, so that the read below is not reached, and cannot block, when no datagram has
    // come.
    ASSERT_TRUE(relay.wait(5000, true, false).first);
    char datagram[64];
    std::string from;
    const int length = relay.readFrom(datagram, sizeof(datagram), from);
    // A failed read gives a negative length, which as a size_t would be enormous; it is raised to
    // 0 and shows as an empty string.
    EXPECT_EQ(std::string(datagram, static_cast<size_t>(std::max(length, 0))), expected);
}

TEST_F(SocketSocksTest, RelayNamedWithoutAnAddressIsReachedAtTheProxy) {
    Socket relay(Socket::UDP);
    relay.setV4Only(true);
    relay.setBindAddress4("127.0.0.1");
    const int relayPort = std::stoi(relay.listen("0"));
    // A dual-stack proxy whose relay socket listens on every address names "::".
    const std::string anyAddress =
        bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({relayPort >> 8, relayPort & 0xff});
    // The request is the 10-byte one for a relay. The answer is an IPv6 address of zeros although
    // the proxy was reached over IPv4, so the client has to put the proxy's own address in its
    // place.
    ScriptedPeer proxy({{3, noAuthentication}, {10, anyAddress}});
    useProxy(proxy.getPort());
    settings().setInt(SettingsManager::OutgoingConnections, 1);

    Socket::socksUpdated();
    proxy.finish();
    Socket sender(Socket::UDP);
    sender.sendTo("192.0.2.7", "4000", "hi", 2);
    // The arrival is the proof: had the client sent to the unspecified address as named, or not
    // used the relay, this IPv4 loopback socket would not be sure to get the datagram with its
    // header.
    ASSERT_TRUE(relay.wait(5000, true, false).first);
    char datagram[64];
    std::string from;
    const int length = relay.readFrom(datagram, sizeof(datagram), from);
    EXPECT_EQ(std::string(datagram, static_cast<size_t>(std::max(length, 0))),
              bytes({0, 0, 0, 3, 9}) + "192.0.2.7" + bytes({0x0f, 0xa0}) + "hi");
}

// Plays a proxy that grants the request of that size with the reply, on the listener's first
// connection, which it leaves open to the test.
std::thread grantOnce(test::LoopbackListener& listener, std::unique_ptr<Socket>& connection, size_t requestSize,
                      const std::string& reply) {
    // The listener and the connection belong to the caller and must outlive the thread. The size
    // and the reply are copied, because grantOnce returns while the thread is still running.
    return std::thread([&listener, &connection, requestSize, reply] {
        connection = listener.accept();
        // A failed accept leaves the pointer null, which the caller can check after joining.
        if (!connection)
            return;
        test::receive(*connection, 3);
        test::sendAll(*connection, noAuthentication);
        test::receive(*connection, requestSize);
        test::sendAll(*connection, reply);
    });
}

// A proxy ends a UDP association when the TCP connection it was asked on closes.
TEST_F(SocketSocksTest, RelayKeepsItsProxyConnectionOpenUntilItIsReplaced) {
    test::LoopbackListener listener;
    std::unique_ptr<Socket> connection;
    std::thread proxy = grantOnce(listener, connection, 10, granted);
    useProxy(listener.getPort());
    settings().setInt(SettingsManager::OutgoingConnections, 1);
    Socket::socksUpdated();
    // Joined before connection is looked at, since the thread assigns it.
    proxy.join();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(Socket::hasSocksUdpRelay());
    // A closed connection would count as readable as well, so nothing to read within 200 ms means
    // that it is still open.
    EXPECT_FALSE(connection->wait(200, true, false).first);

    settings().setInt(SettingsManager::OutgoingConnections, 0);
    Socket::socksUpdated();
    // Here the connection becomes readable because the client closed it; the read result of 0
    // below tells the end of the stream from data.
    ASSERT_TRUE(connection->wait(5000, true, false).first);
    char byte = 0;
    EXPECT_EQ(connection->read(&byte, 1), 0);
}

TEST_F(SocketSocksTest, Ipv4RelayWithoutAnAddressIsNotLookedForAtTheProxysIpv6Address) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback here";
    Socket relay(Socket::UDP);
    relay.setV4Only(true);
    relay.setBindAddress4("127.0.0.1");
    const int relayPort = std::stoi(relay.listen("0"));
    // This listener is on IPv6, so the proxy is reached at ::1 while its relay is an IPv4 socket.
    test::LoopbackListener listener(true);
    std::unique_ptr<Socket> connection;
    // Asked over IPv6, the request names an IPv6 client address; the proxy's relay is IPv4.
    const std::string ipv4Relay = bytes({5, 0, 0, 1, 0, 0, 0, 0, relayPort >> 8, relayPort & 0xff});
    // With an IPv6 client address the request has 4 + 16 + 2 = 22 bytes, 12 more than over IPv4.
    std::thread proxy = grantOnce(listener, connection, 22, ipv4Relay);
    useProxy(listener.getPort());
    // Has to come after useProxy, which sets the server to 127.0.0.1.
    settings().setStr(SettingsManager::SocksServer, "::1");
    settings().setInt(SettingsManager::OutgoingConnections, 1);
    Socket::socksUpdated();
    proxy.join();

    // Taken as named: 0.0.0.0 is this machine, where the relay listens.
    Socket sender(Socket::UDP);
    sender.sendTo("192.0.2.7", "4000", "hi", 2);
    EXPECT_TRUE(relay.wait(5000, true, false).first);
}

TEST_F(SocketSocksTest, RelayWithoutPortLeavesDatagramsDirect) {
    // The reply is well formed and grants the request, but its last two bytes make the port 0, to
    // which no datagram can be sent.
    ScriptedPeer proxy({{3, noAuthentication}, {10, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0})}});
    useProxy(proxy.getPort());
    settings().setInt(SettingsManager::OutgoingConnections, 1);

    try {
        Socket::socksUpdated();
        // FAIL leaves the test at once; it throws no SocketException, so the handler below does
        // not take it for the expected failure.
        FAIL() << "a relay without a port must be refused";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(),
                  "Failed to initialize UDP connectivity for SOCKS5 (Unsupported response received from the socks "
                  "server). The configured SOCKS5 server may not support UDP connectivity. WARNING: UDP traffic "
                  "will be sent directly to other users without the proxy server.");
    }
    // The refused answer must not leave a half-made relay behind, or later datagrams would be sent
    // to port 0.
    EXPECT_FALSE(Socket::hasSocksUdpRelay());
}

// Against a real proxy from the system.
class MicrosocksTest : public SocketSocksTest {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests themselves need no check
    // for the program.
    void SetUp() override {
        if (!test::ChildProcess::available("microsocks"))
            GTEST_SKIP() << "microsocks is not installed";
    }

    // The arguments are taken by value because address and port are appended to them. The caller
    // holds on to the returned process for as long as it needs the proxy.
    std::unique_ptr<test::ChildProcess> startProxy(std::vector<std::string> arguments) {
        const std::string port = test::freeLoopbackPort();
        arguments.insert(arguments.end(), {"-i", "127.0.0.1", "-p", port});
        auto proxy = std::make_unique<test::ChildProcess>("microsocks", arguments);
        // Starting the process does not mean that it listens yet; a connection made too early
        // would be refused.
        EXPECT_TRUE(test::waitForLoopbackPort(port));
        proxyPort = port;
        return proxy;
    }

    std::string proxyPort;
};

TEST_F(MicrosocksTest, ConnectionThroughTheProxyCarriesBytes) {
    auto proxy = startProxy({});
    useProxy(proxyPort);
    test::LoopbackListener target;

    Socket socket;
    socket.socksConnect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), target.getPort(), 5000);
    // The proxy has connected to the target by the time socksConnect succeeds, so the connection
    // is already there to be accepted.
    auto peer = target.accept();
    ASSERT_TRUE(peer);
    test::sendAll(socket, "to the peer");
    // Both directions are tried in turn, with counts equal to the text lengths, 11 here and 4
    // below.
    EXPECT_EQ(test::receive(*peer, 11), "to the peer");
    test::sendAll(*peer, "back");
    EXPECT_EQ(test::receive(socket, 4), "back");
}

TEST_F(MicrosocksTest, LoginIsCheckedByTheProxy) {
    auto proxy = startProxy({"-u", "user", "-P", "secret"});
    test::LoopbackListener target;
    const AddressInfo address("127.0.0.1", AddressInfo::Ipv4);

    useProxy(proxyPort, "user", "secret");
    Socket accepted;
    accepted.socksConnect(address, target.getPort(), 5000);
    // Shows that the login led to a real connection at the target, not just to a friendly answer
    // from the proxy.
    EXPECT_TRUE(target.accept());

    useProxy(proxyPort, "user", "wrong");
    Socket refused;
    EXPECT_EQ(failureOf(refused, address, target.getPort()),
              "Socks server authentication failed (bad login / password?)");

    // Called without credentials, this clears them. The client then offers no login at all, so it
    // is turned away at the greeting, a step earlier than with the wrong password.
    useProxy(proxyPort);
    Socket anonymous;
    EXPECT_EQ(failureOf(anonymous, address, target.getPort()), "The socks server requires authentication");
}

// A proxy that relays UDP as the standard has it: only while the connection the relay was granted
// on stays open.
class DanteTest : public SocketSocksTest {
protected:
    // Both conditions are tested before anything is started, the cheaper failure of a missing
    // program first.
    void SetUp() override {
        if (!test::ChildProcess::available("danted"))
            GTEST_SKIP() << "dante-server is not installed";
        // Its configuration below names root as the user it works as.
        if (geteuid() != 0)
            GTEST_SKIP() << "the proxy is started as root only";
    }

    std::unique_ptr<test::ChildProcess> startProxy() {
        // The port is chosen first because it becomes part of the configuration, which has to be
        // on disk before the process starts.
        proxyPort = test::freeLoopbackPort();
        directory.write("danted.conf", "logoutput: stderr\n"
                                       "internal: 127.0.0.1 port = " + proxyPort + "\n"
                                       "external: 127.0.0.1\n"
                                       "clientmethod: none\n"
                                       "socksmethod: none\n"
                                       "user.privileged: root\n"
                                       "user.unprivileged: nobody\n"
                                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                       "             command: connect udpassociate udpreply }\n");
        auto proxy = std::make_unique<test::ChildProcess>(
            "danted", std::vector<std::string>{"-f", directory.file("danted.conf")});
        EXPECT_TRUE(test::waitForLoopbackPort(proxyPort));
        return proxy;
    }

    // A member of the fixture, so the configuration file outlives the process, which the test body
    // holds in a local variable.
    test::TempDirectory directory;
    std::string proxyPort;
};

TEST_F(DanteTest, DatagramsReachTheirDestinationThroughTheRelay) {
    auto proxy = startProxy();
    useProxy(proxyPort);
    settings().setInt(SettingsManager::OutgoingConnections, 1);
    Socket::socksUpdated();
    // Stops the test if there is no relay: the datagram would then go straight to the destination
    // and arrive just the same, proving nothing about the proxy.
    ASSERT_TRUE(Socket::hasSocksUdpRelay());

    Socket destination(Socket::UDP);
    destination.setV4Only(true);
    destination.setBindAddress4("127.0.0.1");
    const std::string port = destination.listen("0");
    Socket sender(Socket::UDP);
    sender.sendTo("127.0.0.1", port, "search result", 13);
    ASSERT_TRUE(destination.wait(5000, true, false).first);
    char datagram[64];
    std::string from;
    const int length = destination.readFrom(datagram, sizeof(datagram), from);
    // The destination sees the bare 13 bytes. The proxy has removed the header that the scripted
    // relay tests above find in front of the data.
    EXPECT_EQ(std::string(datagram, static_cast<size_t>(std::max(length, 0))), "search result");
}

} // namespace
} // namespace vesk
