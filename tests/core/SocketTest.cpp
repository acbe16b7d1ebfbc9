/*
 * Drives Socket over real TCP and UDP descriptors, mostly on the loopback, and checks what a
 * caller can observe: addresses, byte counts, error codes and which IP families are open. TCP
 * tests usually start a LoopbackListener, connect to its port and accept the peer. Connecting is
 * non-blocking, so a test must keep waiting on the client, and a refusal comes out of that wait as
 * an exception. Two tests move into a private network before they open any socket, and tests that
 * need IPv6 or such a network skip themselves where it is absent.
 */
#include <torvane/ConnectivityManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>

#include <gtest/gtest.h>

#include "support/LoopbackListener.h"
#include "support/PrivateNetwork.h"
#include "support/ScopedInstances.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::LoopbackListener;

class SocketTest : public ::testing::Test {
protected:
    // Lives exactly as long as one test, since gtest builds a new fixture object for each TEST_F.
    // Sockets declared in a test body are destroyed before it.
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;

    // Repeats the non-blocking wait until an attempt completes; false after a few seconds.
    static bool connectWithin(Socket& socket) {
        // False means only that time ran out. A refused attempt leaves this loop as a
        // SocketException, which the refusal test relies on.
        for (int i = 0; i < 100; ++i) {
            if (socket.waitForConnect(100))
                return true;
        }
        return false;
    }

    // The caller owns the socket. The empty last argument to connect means that no local port is
    // chosen.
    static std::unique_ptr<Socket> connectTo(const AddressInfo& address, const std::string& port) {
        auto socket = std::make_unique<Socket>();
        socket->connect(address, port, "");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. After a failure the caller still gets a socket, but an
        // unconnected one.
        EXPECT_TRUE(connectWithin(*socket));
        return socket;
    }
};

TEST(SocketAddressTest, ASpellingOfANumericAddressBecomesItsOneForm) {
    // An IPv4-mapped IPv6 address shrinks to its dotted form, so one peer does not appear under
    // two spellings. Text that is no numeric address, the empty text included, must come back
    // unchanged.
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"0:0::1", "::1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"hub.example.org", "hub.example.org"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Socket::canonicalAddress(c.text), c.canonical) << c.text;
}

TEST_F(SocketTest, ConnectedPairCarriesBytesBothWaysAndCountsThem) {
    LoopbackListener server;
    auto client = connectTo(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort());
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    EXPECT_EQ(peer->getRemoteIp(), "127.0.0.1");
    EXPECT_EQ(client->getRemoteIp(), "127.0.0.1");
    EXPECT_EQ(client->getLocalIp(), "127.0.0.1");
    // An accepted TCP connection shares the listener's port, so the peer's local port is the one
    // the client dialled.
    EXPECT_EQ(std::to_string(peer->getLocalPort()), server.getPort());

    // The counters belong to the class, not to one socket, so only differences mean anything. Both
    // ends live in this process: "hello" and "back" add 5 + 4 = 9 to the sent and to the received
    // total.
    const uint64_t sentBefore = Socket::bytesSent;
    const uint64_t receivedBefore = Socket::bytesReceived;
    test::sendAll(*client, "hello");
    EXPECT_EQ(test::receive(*peer, 5), "hello");
    test::sendAll(*peer, "back");
    EXPECT_EQ(test::receive(*client, 4), "back");
    EXPECT_GE(Socket::bytesSent - sentBefore, 9u);
    EXPECT_GE(Socket::bytesReceived - receivedBefore, 9u);

    char byte;
    EXPECT_EQ(client->read(&byte, 1), -1) << "nothing pending: would block";
    peer->disconnect();
    EXPECT_EQ(test::receiveUntilClosed(*client), "");
    // Once the peer has closed, read gives 0 instead of -1. That is how a caller tells the end of
    // the stream from data that has not come yet.
    EXPECT_EQ(client->read(&byte, 1), 0);
}

TEST_F(SocketTest, HostNameConnectsThroughTheResolver) {
    LoopbackListener server;
    auto client = connectTo(AddressInfo("localhost", AddressInfo::HostName), server.getPort());
    EXPECT_TRUE(server.accept());
}

TEST_F(SocketTest, ListenBindsBothFamiliesOnOnePort) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback";

    LoopbackListener server(true);
    EXPECT_TRUE(server.getSocket().hasV6Descriptor());
    auto overIpv6 = connectTo(AddressInfo("::1", AddressInfo::Ipv6), server.getPort());
    auto peer6 = server.accept();
    ASSERT_TRUE(peer6);
    EXPECT_EQ(peer6->getRemoteIp(), "::1");
    EXPECT_TRUE(peer6->hasV6Descriptor());

    auto overIpv4 = connectTo(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort());
    auto peer4 = server.accept();
    ASSERT_TRUE(peer4);
    EXPECT_EQ(peer4->getRemoteIp(), "127.0.0.1");
}

// Ports the system hands out, held on IPv4 only as another program would hold them.
std::deque<SocketHandle> holdIpv4Ports(size_t count) {
    // A deque builds each handle in place and does not move the earlier ones as it grows. The
    // ports stay taken only while these descriptors are open, so the caller must keep the result.
    std::deque<SocketHandle> held;
    for (size_t i = 0; i < count; ++i) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Running out of descriptors ends the loop early with a shorter result, so the caller has
        // to check the size.
        if (descriptor < 0)
            break;
        held.emplace_back(descriptor);
        // Zero-filling leaves the port at 0, which asks the system to pick a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            break;
    }
    return held;
}

// Holding a few thousand of the system's ports on IPv4 makes a port picked for IPv6 one that IPv4
// cannot take in about a third of the listens: a listen that kept IPv6 alone would show in a few.
TEST_F(SocketTest, ASystemChosenPortIsHeldByBothFamilies) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback";
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // Leaves about 300 descriptors for the listeners and the rest of the process. A limit of 4096
    // gives 3796, and a very large one is cut to 5000 below. The test against 1300 keeps the
    // subtraction from wrapping and the result from falling under the 1000 asserted below.
    const size_t spare = files.rlim_cur > 1300 ? files.rlim_cur - 300 : 1000;
    const auto held = holdIpv4Ports(std::min<size_t>(5000, spare));
    ASSERT_GE(held.size(), 1000u);

    // Each round destroys its listener, so the next one has the system choose a port afresh.
    for (int listen = 0; listen < 30; ++listen) {
        LoopbackListener server(true);
        ASSERT_TRUE(server.getSocket().hasV6Descriptor());
        ASSERT_TRUE(server.getSocket().hasV4Descriptor()) << "listen " << listen << " kept IPv6 alone on "
                                                          << server.getPort();
    }
}

TEST_F(SocketTest, V4OnlyListenOpensNoIpv6Descriptor) {
    LoopbackListener server(false);
    EXPECT_FALSE(server.getSocket().hasV6Descriptor());
}

TEST_F(SocketTest, DualAddressKeepsIpv4WhenIpv6IsRefused) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback";

    // Listening on IPv4 alone makes the attempt to ::1 on this port the one that is refused.
    LoopbackListener server(false);
    Socket client;
    client.connect(AddressInfo("127.0.0.1", "::1"), server.getPort(), "");
    ASSERT_TRUE(connectWithin(client));
    // The failed attempt's descriptor must be gone once the other family has connected.
    EXPECT_FALSE(client.hasV6Descriptor());
    EXPECT_EQ(client.getRemoteIp(), "127.0.0.1");
    EXPECT_TRUE(server.accept());
}

// An IPv6 text that does not resolve is one failed attempt: the IPv4 address is still tried.
TEST_F(SocketTest, DualAddressTriesIpv4WhenTheIpv6TextDoesNotResolve) {
    LoopbackListener server(false);
    Socket client;
    // "::" may appear only once in an IPv6 address, so this text cannot be parsed as one.
    client.connect(AddressInfo("127.0.0.1", "::1::1"), server.getPort(), "");
    ASSERT_TRUE(connectWithin(client));
    EXPECT_EQ(client.getRemoteIp(), "127.0.0.1");
    EXPECT_TRUE(server.accept());
}

// The same the other way round: the IPv6 attempt already started goes on.
TEST_F(SocketTest, DualAddressKeepsIpv6WhenTheIpv4TextDoesNotResolve) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback";

    LoopbackListener server(true);
    Socket client;
    client.connect(AddressInfo("1..2", "::1"), server.getPort(), "");
    ASSERT_TRUE(connectWithin(client));
    // The listener accepts both families here, so the remote address is what shows which attempt
    // won.
    EXPECT_EQ(client.getRemoteIp(), "::1");
    EXPECT_TRUE(server.accept());
}

TEST_F(SocketTest, DualAddressWithNeitherTextResolvingRaises) {
    Socket client;
    // With no attempt left to wait for, connect itself raises. Port 411 is never contacted.
    EXPECT_THROW(client.connect(AddressInfo("1..2", "::1::1"), "411", ""), SocketException);
    EXPECT_FALSE(client.hasV4Descriptor());
    EXPECT_FALSE(client.hasV6Descriptor());
}

TEST_F(SocketTest, RefusedConnectionRaisesTheSystemError) {
    Socket client;
    // Kept outside the try block: the refusal is expected from the wait, and an exception from
    // connect would fail the test.
    client.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), test::freeLoopbackPort(), "");
    try {
        connectWithin(client);
        FAIL() << "a refused attempt must raise";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getErrorCode(), ECONNREFUSED);
        EXPECT_EQ(e.getError(), SocketException::errorText(ECONNREFUSED));
    }
}

TEST_F(SocketTest, V4OnlySocketRefusesIpv6Addresses) {
    Socket client;
    client.setV4Only(true);
    try {
        client.connect(AddressInfo("::1", AddressInfo::Ipv6), "411", "");
        FAIL() << "an IPv6 address on an IPv4-only socket must raise";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(), "IPv6 is not supported for this connection");
    }
}

TEST_F(SocketTest, ListenWithoutUsableAddressRaises) {
    Socket server;
    // With IPv6 ruled out, no second family can make listen succeed after the IPv4 bind has
    // failed.
    server.setV4Only(true);
    // This address is from a range reserved for documentation, so no interface should carry it.
    // Port 0 below rules out a port already in use as the cause.
    server.setBindAddress4("192.0.2.1");
    try {
        server.listen("0");
        FAIL() << "binding an address of no interface must fail";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(), "Could not open port for listening");
    }
}

// A host whose only network is the loopback (a container without one, a machine running its own
// hub) still listens on the wildcard addresses and takes connections to 127.0.0.1.
TEST_F(SocketTest, ListenOnAHostWithOnlyALoopback) {
    if (!test::enterPrivateNetwork())
        GTEST_SKIP() << "no network namespace can be made here";

    // A socket belongs to the network namespace it was created in, so it must be made after the
    // switch above.
    Socket server;
    server.setBindAddress4("0.0.0.0");
    server.setBindAddress6("::");
    const std::string port = server.listen("0");
    ASSERT_NE(port, "0");
    auto client = connectTo(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port);
    // A listening socket becomes readable when a connection is waiting to be accepted.
    ASSERT_TRUE(server.wait(5000, true, false).first);
    Socket peer;
    peer.accept(server);
    EXPECT_EQ(peer.getRemoteIp(), "127.0.0.1");
}

// A connection from a chosen local port (NAT traversal) with no bind address set binds every
// address, not the loopback, so it can reach a peer on another network.
TEST_F(SocketTest, LocalPortWithoutBindAddressReachesOtherNetworks) {
    // The order matters: the adapter is added only once the process is inside the private network.
    if (!test::enterPrivateNetwork() || !test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network namespace can be made here";

    const std::string localPort = test::freeLoopbackPort();
    Socket client;
    client.setV4Only(true);
    // Nothing needs to answer at the remote address. The system fixes the local address and port
    // when the connection attempt starts, so both can be read without waiting for it to complete.
    client.connect(AddressInfo("192.168.77.20", AddressInfo::Ipv4), "9", localPort);
    EXPECT_EQ(client.getLocalIp(), "192.168.77.10");
    EXPECT_EQ(std::to_string(client.getLocalPort()), localPort);
}

TEST_F(SocketTest, ErrorTextsFromCodes) {
    EXPECT_EQ(SocketException(ECONNRESET).getErrorCode(), ECONNRESET);
    EXPECT_FALSE(SocketException(ECONNRESET).getError().empty());
    EXPECT_EQ(SocketException("plain").getErrorCode(), 0);
    // Resolver codes share the constructor with errno values. In glibc they are negative while
    // errno values are positive, so the two do not collide.
    EXPECT_EQ(SocketException(EAI_NONAME).getError(), gai_strerror(EAI_NONAME));
}

TEST_F(SocketTest, PortsBeyondSixteenBitsAreRefusedInsteadOfWrapped) {
    Socket receiver(Socket::UDP);
    receiver.setV4Only(true);
    receiver.setBindAddress4("127.0.0.1");
    const int port = std::stoi(receiver.listen("0"));

    Socket sender(Socket::UDP);
    // The resolver also reads leading blanks and a sign, and a negative number wraps as well.
    const std::string wrapsToPort = std::to_string(port + 65536);
    // With port 40000 the first text is "105536", which cut to 16 bits is 40000 again. The
    // negative one is "-4294927296", which wraps to 40000 in 32 bits. Twenty nines exceed even a
    // 64-bit integer.
    for (const auto& wrapped : {wrapsToPort, "00" + wrapsToPort, std::string(20, '9'), "+" + wrapsToPort,
                                " " + wrapsToPort, "\t+" + wrapsToPort, "-" + std::to_string(4294967296 - port)}) {
        try {
            sender.sendTo("127.0.0.1", wrapped, "x", 1);
            FAIL() << "port " << wrapped << " must be refused";
        } catch (const SocketException& e) {
            EXPECT_EQ(e.getErrorCode(), EAI_SERVICE) << wrapped;
        }
    }
    EXPECT_FALSE(receiver.wait(50, true, false).first) << "nothing may reach the port the text wraps to";
    // Leading zeros are fine as long as the value fits. The delivery also proves that the receiver
    // was reachable, which gives the silence checked above its meaning.
    EXPECT_EQ(sender.sendTo("127.0.0.1", "000" + std::to_string(port), "x", 1), 1);
    EXPECT_TRUE(receiver.wait(5000, true, false).first);
}

TEST_F(SocketTest, UdpDatagramsCarryTheirSender) {
    Socket receiver(Socket::UDP);
    receiver.setV4Only(true);
    receiver.setBindAddress4("127.0.0.1");
    const std::string port = receiver.listen("0");

    Socket sender(Socket::UDP);
    // An empty payload reports 0 and must not surface as a read of its own: the first readFrom
    // below expects the 4 bytes of "ping".
    EXPECT_EQ(sender.sendTo("127.0.0.1", port, "", 0), 0);
    EXPECT_EQ(sender.sendTo("127.0.0.1", port, "ping", 4), 4);

    ASSERT_TRUE(receiver.wait(5000, true, false).first);
    char buffer[16];
    std::string from;
    ASSERT_EQ(receiver.readFrom(buffer, sizeof(buffer), from), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from, "127.0.0.1");
    // With nothing left to read, the sender text is cleared too, so a caller cannot take the
    // previous sender for a new one.
    EXPECT_EQ(receiver.readFrom(buffer, sizeof(buffer), from), -1);
    EXPECT_EQ(from, "");

    try {
        sender.sendTo("", port, "x", 1);
        FAIL() << "a datagram without an address must raise";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getErrorCode(), EADDRNOTAVAIL);
    }
}

// Both families readable at once: reads take turns, so a flood on IPv4 leaves IPv6 readable.
TEST_F(SocketTest, UdpReadsServeBothFamiliesInTurn) {
    Socket receiver(Socket::UDP);
    receiver.setBindAddress4("127.0.0.1");
    receiver.setBindAddress6("::1");
    const std::string port = receiver.listen("0");

    Socket sender(Socket::UDP);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(sender.sendTo("127.0.0.1", port, "four", 4), 4);
    // All five datagrams are sent before the first read, with the IPv6 one last.
    ASSERT_EQ(sender.sendTo("::1", port, "six", 3), 3);

    std::vector<std::string> senders;
    char buffer[16];
    // Three reads are fewer than the four IPv4 datagrams. Draining IPv4 first would give no "::1"
    // at all, while taking turns brings it up by the second read.
    for (int i = 0; i < 3 && receiver.wait(5000, true, false).first; ++i) {
        std::string from;
        ASSERT_GT(receiver.readFrom(buffer, sizeof(buffer), from), 0);
        senders.push_back(from);
    }
    EXPECT_EQ(std::count(senders.begin(), senders.end(), "::1"), 1);
}

std::vector<int> openSocketDescriptors() {
    std::vector<int> descriptors;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return descriptors;
    while (dirent* entry = readdir(directory)) {
        // readlink adds no terminator, so the zero fill and the size less one provide it.
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // Socket links read "socket:[number]". The entries "." and ".." are not links, so readlink
        // fails on them and stoi only ever sees a number.
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
            descriptors.push_back(std::stoi(entry->d_name));
    }
    closedir(directory);
    return descriptors;
}

// A wait that could last ten seconds ends at once on either: the socket's input or the wake-up.
TEST_F(SocketTest, WaitEndsOnInputOrOnTheWakeUpDescriptor) {
    LoopbackListener server;
    auto client = connectTo(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    SocketHandle wakeup(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE(wakeup.valid());

    const uint64_t one = 1;
    // An eventfd takes writes of exactly eight bytes and stays readable until its counter is read.
    ASSERT_EQ(write(wakeup.get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    auto result = client->waitOrWake(10000, true, false, wakeup.get());
    EXPECT_TRUE(result.woken);
    EXPECT_FALSE(result.readable);

    uint64_t signals = 0;
    // Reading resets the counter to zero. Without this the second wait would report woken again.
    ASSERT_EQ(read(wakeup.get(), &signals, sizeof(signals)), static_cast<ssize_t>(sizeof(signals)));
    test::sendAll(*peer, "x");
    result = client->waitOrWake(10000, true, false, wakeup.get());
    EXPECT_TRUE(result.readable);
    EXPECT_FALSE(result.woken);
}

TEST_F(SocketTest, EveryDescriptorIsCloseOnExec) {
    LoopbackListener server(test::ipv6LoopbackAvailable());
    auto client = connectTo(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort());
    auto peer = server.accept();
    Socket datagrams(Socket::UDP);
    // Nobody has to receive this. It is sent so that a UDP descriptor is in use during the scan.
    datagrams.sendTo("127.0.0.1", server.getPort(), "x", 1);

    const auto descriptors = openSocketDescriptors();
    // Listener, client, peer and datagram socket make four, and an IPv6 listener adds to that. The
    // minimum also keeps an empty scan from passing unnoticed.
    ASSERT_GE(descriptors.size(), 4u);
    // The scan covers the whole process, so a socket opened elsewhere in the test program is
    // checked as well.
    for (int descriptor : descriptors)
        EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC) << "descriptor " << descriptor;
}

} // namespace
} // namespace vesk
