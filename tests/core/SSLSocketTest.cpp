#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/SSLSocket.h>

#include "support/AperiodicContent.h"
#include "support/ChildProcess.h"
#include "support/HashTestEnvironment.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using test::ChildProcess;
using test::TestCertificate;

constexpr int stepMilliseconds = 100;
constexpr int stepLimit = 100;

// Our TLS sockets against openssl s_server and s_client on 127.0.0.1, and against each other.
class SSLSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ChildProcess::available("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        // A peer that goes away mid-write must be an error of the call, as in the daemon.
        ::signal(SIGPIPE, SIG_IGN);
        crypto().setupCertificates();
        ASSERT_TRUE(crypto().isTlsAvailable());
        peer = makeTestCertificate("peer", true);
        other = makeTestCertificate("other", true);
    }

    static CryptoManager& crypto() { return *CryptoManager::getInstance(); }

    TestCertificate makeTestCertificate(const std::string& name, bool rsa, long validToDays = 30) {
        test::TestCertificateOptions options;
        options.commonName = name;
        options.rsa = rsa;
        options.validToDays = validToDays;
        if (validToDays < 0)
            options.validFromDays = validToDays - 10;
        return test::makeTestCertificate(config.path(), name, options);
    }

    // s_server on a free port of 127.0.0.1; the port is empty when it did not start.
    std::unique_ptr<ChildProcess> startServer(const TestCertificate& certificate, std::vector<std::string> extra,
                                              std::string& port) {
        std::vector<std::string> arguments = { "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                               "-cert", certificate.certificatePath, "-key", certificate.keyPath };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto server = std::make_unique<ChildProcess>("openssl", arguments, true);
        port.clear();
        if (server->waitForOutput("ACCEPT 127.0.0.1:")) {
            const auto& output = server->output();
            const auto start = output.find("ACCEPT 127.0.0.1:") + 17;
            port = output.substr(start, output.find_first_not_of("0123456789", start) - start);
        }
        return server;
    }

    // s_client with the peer certificate (our server asks every client for one).
    std::unique_ptr<ChildProcess> startClient(const std::string& port, std::vector<std::string> extra) {
        std::vector<std::string> arguments = { "s_client", "-connect", "127.0.0.1:" + port,
                                               "-cert", peer.certificatePath, "-key", peer.keyPath };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>("openssl", arguments, true);
    }

    template <typename TlsSocket = SSLSocket>
    static std::unique_ptr<TlsSocket> connectTo(const std::string& port, bool allowUntrusted,
                                                const std::string& keyprint) {
        auto socket = std::make_unique<TlsSocket>(CryptoManager::CONTEXT_CLIENT, allowUntrusted, keyprint);
        socket->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port, "");
        return socket;
    }

    static bool handshakeWithin(SSLSocket& socket, bool connecting) {
        for (int i = 0; i < stepLimit; ++i) {
            if (connecting ? socket.waitForConnect(stepMilliseconds) : socket.waitForAccept(stepMilliseconds))
                return true;
        }
        return false;
    }

    static void expectPinnedHandshakeFails(SSLSocket& socket) {
        try {
            handshakeWithin(socket, true);
            FAIL() << "the handshake went through";
        } catch (const SSLSocketException& e) {
            EXPECT_EQ(e.getError(), "TLS error: Keyprint mismatch");
        }
        EXPECT_FALSE(socket.keyprintMatches());
    }

    // The TLS server side of the next connection to the listener.
    static std::unique_ptr<SSLSocket> acceptFrom(test::LoopbackListener& listener, bool allowUntrusted = true) {
        auto socket = std::make_unique<SSLSocket>(CryptoManager::CONTEXT_SERVER, allowUntrusted, "");
        for (int i = 0; i < stepLimit; ++i) {
            if (listener.getSocket().wait(stepMilliseconds, true, false).first) {
                socket->accept(listener.getSocket());
                return socket;
            }
        }
        return nullptr;
    }

    // What the handshake of our server with this s_client ends in: empty on success.
    std::string serverHandshakeError(std::vector<std::string> clientArguments, std::string* tlsInfo = nullptr) {
        test::LoopbackListener listener;
        auto client = startClient(listener.getPort(), std::move(clientArguments));
        auto server = acceptFrom(listener);
        if (!server)
            return "no connection";
        try {
            if (!handshakeWithin(*server, false))
                return "timed out";
        } catch (const SSLSocketException& e) {
            return e.getError();
        }
        if (tlsInfo)
            *tlsInfo = server->getTlsInfo();
        return {};
    }

    test::TempConfigDirectory config;
    test::HashTestEnvironment environment;
    test::ScopedInstances<ClientManager, CryptoManager> managers;
    TestCertificate peer;
    TestCertificate other;
};

TEST_F(SSLSocketTest, PinnedConnectionToOpenSslServerCarriesData) {
    std::string port;
    auto server = startServer(peer, { "-rev" }, port);
    ASSERT_FALSE(port.empty()) << server->output();

    auto socket = connectTo(port, false, peer.keyprint());
    EXPECT_TRUE(socket->getTlsInfo().empty());
    ASSERT_TRUE(handshakeWithin(*socket, true));

    EXPECT_TRUE(socket->isTls());
    EXPECT_TRUE(socket->isCertTrusted());
    EXPECT_TRUE(socket->keyprintMatches());
    EXPECT_EQ(CryptoManager::formatKeyprint(socket->getPeerKeyprint()), peer.keyprint());
    EXPECT_EQ(socket->getTlsInfo().rfind("TLSv1.3 / TLS_AES_", 0), 0u) << socket->getTlsInfo();

    const uint64_t sentBefore = Socket::bytesSent;
    test::sendAll(*socket, "keyprint\n");
    EXPECT_EQ(Socket::bytesSent - sentBefore, 9u);
    EXPECT_EQ(test::receive(*socket, 9), "tnirpyek\n");
}

TEST_F(SSLSocketTest, KeyprintMismatchFailsTheHandshake) {
    std::string port;
    auto server = startServer(peer, {}, port);
    ASSERT_FALSE(port.empty()) << server->output();

    // Even with untrusted peers allowed: a pin is a pin.
    auto socket = connectTo(port, true, other.keyprint());
    expectPinnedHandshakeFails(*socket);
    EXPECT_FALSE(socket->isCertTrusted());
    EXPECT_TRUE(environment.loggedStartsWith("Certificate verification for subject: peer failed with error: Keyprint mismatch"));
    // A failed connection is closed at once; the hub's state is read after that.
    socket->disconnect();
    EXPECT_FALSE(socket->keyprintMatches());
}

// Base32 has no letter case, and a pin typed into a hub address may come in either: it must still pin.
TEST_F(SSLSocketTest, KeyprintsInOtherLetterCasesStillPin) {
    using Spelling = std::function<std::string(const std::string&)>;
    const Spelling lowered = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const Spelling lowerPrefix = [&](const std::string& keyprint) {
        return lowered(keyprint.substr(0, 7)) + keyprint.substr(7);
    };
    for (const Spelling& spell : { lowered, lowerPrefix }) {
        const std::string pin = spell(peer.keyprint());
        std::string port;
        auto matching = startServer(peer, {}, port);
        auto socket = connectTo(port, false, pin);
        ASSERT_TRUE(handshakeWithin(*socket, true)) << pin;
        EXPECT_TRUE(socket->keyprintMatches());

        // Not a pin that is dropped for its form: another certificate fails even where untrusted ones pass.
        auto impostor = startServer(other, {}, port);
        socket = connectTo(port, true, pin);
        EXPECT_THROW(handshakeWithin(*socket, true), SSLSocketException) << pin;
        EXPECT_FALSE(socket->keyprintMatches());
    }
}

TEST_F(SSLSocketTest, UnpinnedUntrustedServerNeedsPermission) {
    std::string port;
    auto refusing = startServer(peer, {}, port);
    auto socket = connectTo(port, false, "");
    EXPECT_THROW(handshakeWithin(*socket, true), SSLSocketException);

    auto allowing = startServer(peer, {}, port);
    socket = connectTo(port, true, "");
    ASSERT_TRUE(handshakeWithin(*socket, true));
    EXPECT_FALSE(socket->isCertTrusted());
    EXPECT_TRUE(socket->keyprintMatches());

    // Its keyprint, learnt later, makes it trusted.
    EXPECT_TRUE(socket->checkPeerKeyprint(peer.keyprint(), false));
    EXPECT_TRUE(socket->isCertTrusted());
}

TEST_F(SSLSocketTest, ServerRefusesTls11) {
    // The probe itself speaks TLS 1.1 with a server that allows it.
    std::string port;
    auto oldServer = startServer(peer, { "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0" }, port);
    auto probe = startClient(port, { "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0" });
    ASSERT_TRUE(probe->waitForOutput("Protocol  : TLSv1.1")) << probe->output();

    const std::string error = serverHandshakeError({ "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0" });
    EXPECT_EQ(error.rfind("TLS error: ", 0), 0u) << error;
    EXPECT_NE(error.find("unsupported protocol"), std::string::npos) << error;

    std::string tlsInfo;
    EXPECT_EQ(serverHandshakeError({ "-tls1_2" }, &tlsInfo), "");
    EXPECT_EQ(tlsInfo.rfind("TLSv1.2 / ECDHE-", 0), 0u) << tlsInfo;
}

TEST_F(SSLSocketTest, ServerOffersItsThreeTls13Suites) {
    for (const std::string suite : { "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256" }) {
        std::string tlsInfo;
        EXPECT_EQ(serverHandshakeError({ "-tls1_3", "-ciphersuites", suite }, &tlsInfo), "") << suite;
        EXPECT_EQ(tlsInfo, "TLSv1.3 / " + suite);
    }
    EXPECT_NE(serverHandshakeError({ "-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256" }), "");
}

TEST_F(SSLSocketTest, ServerPicksAes128EvenWhenTheClientPrefersAnotherSuite) {
    std::string tlsInfo;
    EXPECT_EQ(serverHandshakeError({ "-tls1_3", "-ciphersuites",
                                     "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256" },
                                   &tlsInfo), "");
    EXPECT_EQ(tlsInfo, "TLSv1.3 / TLS_AES_128_GCM_SHA256");
}

// A client that comes back with the session of its last connection gets a new one: resuming would
// skip the certificate checks, and the library refuses it with a failed handshake.
TEST_F(SSLSocketTest, ClientComingBackForItsSessionGetsAFullHandshake) {
    for (const std::string version : { "-tls1_2", "-tls1_3" }) {
        test::LoopbackListener listener;
        // Five times: handshake, close, connect again with the session.
        auto client = startClient(listener.getPort(), { version, "-reconnect" });
        for (int connection = 0; connection < 6; ++connection) {
            auto server = acceptFrom(listener);
            ASSERT_TRUE(server) << version << " " << connection;
            bool done = false;
            try {
                done = handshakeWithin(*server, false);
            } catch (const SSLSocketException& e) {
                FAIL() << version << " " << connection << ": " << e.getError();
            }
            ASSERT_TRUE(done);
        }
        EXPECT_EQ(client->output().find("Reused, "), std::string::npos) << client->output();
    }
}

TEST_F(SSLSocketTest, ClientWithoutCertificateIsRefused) {
    test::LoopbackListener listener;
    auto client = std::make_unique<ChildProcess>(
        "openssl", std::vector<std::string>{ "s_client", "-connect", "127.0.0.1:" + listener.getPort() }, true);
    client->closeInput();
    auto server = acceptFrom(listener);
    ASSERT_TRUE(server);
    EXPECT_THROW(handshakeWithin(*server, false), SSLSocketException);
}

TEST_F(SSLSocketTest, CleanCloseByThePeerEndsReading) {
    test::LoopbackListener listener;
    auto client = startClient(listener.getPort(), { "-tls1_3" });
    auto server = acceptFrom(listener);
    ASSERT_TRUE(server);
    ASSERT_TRUE(handshakeWithin(*server, false));
    client->writeInput("from the client\n");
    EXPECT_EQ(test::receive(*server, 16), "from the client\n");

    // At the end of its input s_client sends the close notification.
    client->closeInput();
    try {
        test::receive(*server, 1);
        char byte;
        for (int i = 0; i < stepLimit && server->read(&byte, 1) < 0; ++i)
            server->wait(stepMilliseconds, true, false);
        FAIL() << "no end of the connection";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(), "Connection closed");
    }
}

TEST_F(SSLSocketTest, CheckPeerKeyprintAfterTheHandshake) {
    auto expired = makeTestCertificate("expired", true, -1);
    std::string port;
    auto server = startServer(expired, {}, port);
    auto socket = connectTo(port, true, "");
    ASSERT_TRUE(handshakeWithin(*socket, true));

    // Without a keyprint there is nothing to pin: the untrusted flag decides.
    EXPECT_TRUE(socket->checkPeerKeyprint("NOTAKEYPRINT", true));
    EXPECT_FALSE(socket->checkPeerKeyprint("", false));

    // An expired certificate that is the one pinned passes even without untrusted peers allowed.
    EXPECT_TRUE(socket->checkPeerKeyprint(expired.keyprint(), false));
    EXPECT_TRUE(socket->keyprintMatches());

    EXPECT_FALSE(socket->checkPeerKeyprint(other.keyprint(), true));
    EXPECT_FALSE(socket->keyprintMatches());
    EXPECT_FALSE(socket->isCertTrusted());
}

// A certificate is public: anyone can send the pinned one along, above a leaf of his own that
// names it as its issuer. Such a peer is not the pinned one, whether untrusted peers are allowed
// or not, and whether the pin is checked during the handshake or after it.
TEST_F(SSLSocketTest, APinnedCertificateSentAboveAnotherLeafIsAMismatch) {
    // Named like the pinned certificate, with a key of its own: the leaf names it as its issuer.
    test::TestCertificateOptions options;
    options.commonName = "peer";
    options.rsa = true;
    const auto namesake = test::makeTestCertificate(config.path(), "namesake", options);
    options.commonName = "impostor";
    options.issuer = &namesake;
    const auto impostor = test::makeTestCertificate(config.path(), "impostor", options);
    const std::vector<std::string> sendingThePinnedOne = { "-cert_chain", peer.certificatePath };

    for (const bool allowUntrusted : { true, false }) {
        std::string port;
        auto server = startServer(impostor, sendingThePinnedOne, port);
        ASSERT_FALSE(port.empty()) << server->output();
        auto socket = connectTo(port, true, "");
        ASSERT_TRUE(handshakeWithin(*socket, true));
        EXPECT_FALSE(socket->checkPeerKeyprint(peer.keyprint(), allowUntrusted)) << allowUntrusted;
        EXPECT_FALSE(socket->keyprintMatches()) << allowUntrusted;
        EXPECT_FALSE(socket->isCertTrusted()) << allowUntrusted;
    }

    std::string port;
    auto server = startServer(impostor, sendingThePinnedOne, port);
    auto socket = connectTo(port, true, peer.keyprint());
    expectPinnedHandshakeFails(*socket);
}

// A TLS 1.2 server of the test's own, on a thread: it accepts one connection, completes the
// handshake with the certificate and hands the connection to the script.
class ScriptedTls12Server {
public:
    using Script = std::function<void(SSL*, int descriptor)>;

    ScriptedTls12Server(const TestCertificate& certificate, Script script)
        : acceptor(io, { boost::asio::ip::make_address("127.0.0.1"), 0 }),
          port(std::to_string(acceptor.local_endpoint().port())),
          thread([this, &certificate, script = std::move(script)] { serve(certificate, script); }) {}
    ~ScriptedTls12Server() { finish(); }

    const std::string& getPort() const { return port; }
    void finish() {
        if (thread.joinable())
            thread.join();
    }

    static bool present(SSL* ssl, const TestCertificate& certificate) {
        return SSL_use_certificate(ssl, certificate.certificate.get()) == 1 &&
               SSL_use_PrivateKey(ssl, certificate.key) == 1;
    }

private:
    void serve(const TestCertificate& certificate, const Script& script) {
        pollfd waiting{ acceptor.native_handle(), POLLIN, 0 };
        if (::poll(&waiting, 1, 10000) != 1)
            return;
        boost::asio::ip::tcp::socket connection(io);
        acceptor.accept(connection);
        const timeval patience{ 5, 0 };
        ::setsockopt(connection.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        const SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
        const SslPtr ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), connection.native_handle());
        if (present(ssl.get(), certificate) && SSL_accept(ssl.get()) == 1)
            script(ssl.get(), connection.native_handle());
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::string port;
    std::thread thread;
};

// After the first handshake it takes another certificate, asks for a new handshake, sends
// "after\n", reads one byte (with which a new handshake would be done) and sends "done\n".
class RenegotiatingServer {
public:
    struct Shown {
        int handshakes = 0;
        std::string keyprint;
        std::string cipher;
    };

    RenegotiatingServer(const TestCertificate& first, const TestCertificate& second)
        : server(first, [this, &second](SSL* ssl, int) { renegotiate(ssl, second); }) {}

    const std::string& getPort() const { return server.getPort(); }
    // What the handshakes that the server completed settled, once it is done.
    Shown finish() {
        server.finish();
        return shown;
    }

private:
    void renegotiate(SSL* ssl, const TestCertificate& second) {
        record(ssl);
        if (!ScriptedTls12Server::present(ssl, second) || SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1)
            return;
        SSL_write(ssl, "after\n", 6);
        char byte;
        if (SSL_read(ssl, &byte, 1) != 1)
            return;
        if (SSL_is_init_finished(ssl) && !SSL_renegotiate_pending(ssl))
            record(ssl);
        SSL_write(ssl, "done\n", 5);
        SSL_shutdown(ssl);
    }

    void record(SSL* ssl) {
        ++shown.handshakes;
        shown.keyprint = CryptoManager::formatKeyprint(getCertificateDigest(SSL_get_certificate(ssl), EVP_sha256()));
        shown.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    }

    Shown shown;
    // Last: its thread runs the script, which uses the members above.
    ScriptedTls12Server server;
};

// A new handshake could bring another certificate than the one recorded, which no keyprint check
// would see: the connection keeps what its handshake settled.
TEST_F(SSLSocketTest, ServerCannotRenegotiateAnotherCertificateIn) {
    RenegotiatingServer server(peer, other);
    auto socket = connectTo(server.getPort(), true, "");
    ASSERT_TRUE(handshakeWithin(*socket, true));
    EXPECT_EQ(test::receive(*socket, 6), "after\n");
    test::sendAll(*socket, "x");
    try {
        test::receive(*socket, 5);
    } catch (const SocketException&) {
        // The server gives up on a connection that refused its new handshake.
    }

    const auto shown = server.finish();
    EXPECT_EQ(shown.handshakes, 1);
    EXPECT_EQ(shown.keyprint, peer.keyprint());
    EXPECT_EQ(CryptoManager::formatKeyprint(socket->getPeerKeyprint()), shown.keyprint);
    EXPECT_EQ(socket->getTlsInfo(), "TLSv1.2 / " + shown.cipher);
}

// Each request for a new handshake makes us answer with a refusal; a peer that sends them without
// end and never reads would have the answers pile up in our memory.
TEST_F(SSLSocketTest, PeerThatNeverReadsOurRepliesIsCutOff) {
    // Far more answers than the socket buffers of both sides hold.
    constexpr int requestCount = 40000;
    std::promise<void> clientDone;
    ScriptedTls12Server server(peer, [done = clientDone.get_future().share()](SSL* ssl, int descriptor) {
        const int small = 4096;
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        for (int i = 0; i < requestCount && SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1; ++i) {
        }
        SSL_write(ssl, "end\n", 4);
        // Open until the client is done: closing with its answers unread would reset the connection.
        done.wait_for(std::chrono::seconds(30));
    });
    auto socket = connectTo(server.getPort(), true, "");
    ASSERT_TRUE(handshakeWithin(*socket, true));
    socket->setOptionInt(SO_SNDBUF, 4096);

    std::string received;
    try {
        char buffer[256];
        while (received.find("end\n") == std::string::npos && socket->wait(10000, true, false).first) {
            const int count = socket->read(buffer, sizeof(buffer));
            if (count > 0)
                received.append(buffer, static_cast<size_t>(count));
        }
        ADD_FAILURE() << "read to the end: " << received;
    } catch (const SSLSocketException& e) {
        EXPECT_EQ(e.getError(), "TLS error: the peer does not read our replies");
    }
    clientDone.set_value();
    socket->disconnect();
}

// Our client and our server on one thread: both handshakes step by step, without waiting.
// Sees on the descriptor that the peer has ended the connection, before any read takes it in.
class PeerEndProbe : public SSLSocket {
public:
    using SSLSocket::SSLSocket;

    bool waitForPeerEnd(int milliseconds) {
        pollfd entry{pickConnectedDescriptor(), POLLRDHUP, 0};
        return ::poll(&entry, 1, milliseconds) == 1 && (entry.revents & POLLRDHUP);
    }
};

class OwnPairTest : public SSLSocketTest {
protected:
    void SetUp() override {
        SSLSocketTest::SetUp();
        if (IsSkipped())
            return;
        const std::string ownKeyprint = CryptoManager::formatKeyprint(crypto().getOwnKeyprint());
        client = connectTo<PeerEndProbe>(listener.getPort(), false, ownKeyprint);
        server = acceptFrom(listener, false);
        ASSERT_TRUE(server);
    }

    // Steps both sides until the flags say done; false when that takes too long.
    bool stepHandshakes(bool untilAccepted) {
        const auto done = [&] { return connected && (accepted || !untilAccepted); };
        for (int i = 0; i < 10000 && !done(); ++i) {
            connected = connected || client->waitForConnect(0);
            if (done())
                break;
            accepted = accepted || server->waitForAccept(0);
            if (!done())
                client->wait(1, true, false);
        }
        return done();
    }

    test::LoopbackListener listener;
    std::unique_ptr<PeerEndProbe> client;
    std::unique_ptr<SSLSocket> server;
    bool connected = false;
    bool accepted = false;
};

TEST_F(OwnPairTest, RecordsReadAheadAreReportedReadable) {
    ASSERT_TRUE(stepHandshakes(true));
    const std::string sent(50000, 'r');
    test::sendAll(*client, sent);

    // Small reads leave whole records inside OpenSSL, where the descriptor cannot show them.
    std::string received;
    char buffer[100];
    for (int i = 0; i < 100000 && received.size() < sent.size(); ++i) {
        // Not readable is true only while more is on its way to the descriptor.
        if (!server->wait(0, true, false).first && !server->Socket::wait(2000, true, false).first)
            break;
        const int count = server->read(buffer, sizeof(buffer));
        if (count > 0)
            received.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_EQ(received.size(), sent.size());
}

TEST_F(OwnPairTest, DataSentRightBehindTheHandshakeIsReadable) {
    // TLS 1.3: the client is done first and sends at once; the server takes the data in with its
    // last handshake message.
    ASSERT_TRUE(stepHandshakes(false));
    if (accepted)
        GTEST_SKIP() << "the server finished in the same step";
    test::sendAll(*client, "right behind");
    ASSERT_TRUE(stepHandshakes(true));

    ASSERT_TRUE(server->wait(1000, true, false).first);
    EXPECT_EQ(test::receive(*server, 12), "right behind");
}

TEST_F(OwnPairTest, PinEachOtherAndCarryData) {
    ASSERT_TRUE(stepHandshakes(true));
    EXPECT_EQ(client->getTlsInfo(), "TLSv1.3 / TLS_AES_128_GCM_SHA256");
    EXPECT_TRUE(client->isCertTrusted());
    EXPECT_EQ(client->getPeerKeyprint(), crypto().getOwnKeyprint());
    EXPECT_EQ(server->getPeerKeyprint(), crypto().getOwnKeyprint());

    const std::string block(1 << 20, 'x');
    std::thread writer([&] { test::sendAll(*client, block); });
    EXPECT_EQ(test::receive(*server, block.size()), block);
    writer.join();
}

// A peer that ends the TLS connection right behind its last data and keeps the descriptor open,
// waiting for our close: the descriptor shows nothing more, so the end must still be readable.
TEST_F(OwnPairTest, ACloseNotificationBehindTheLastDataEndsReading) {
    ASSERT_TRUE(stepHandshakes(true));
    test::sendAll(*client, "last");
    client->shutdown();

    ASSERT_TRUE(server->wait(5000, true, false).first);
    char buffer[100];
    ASSERT_EQ(server->read(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "last");
    try {
        for (int i = 0; i < 10; ++i) {
            if (server->wait(stepMilliseconds, true, false).first)
                server->read(buffer, sizeof(buffer));
        }
        FAIL() << "the end of the connection was never read";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(), "Connection closed");
    }
}

// The lines in front of a close notification are still handled, the peer's INF among them, whose
// keyprint check must judge the certificate as before the end was read.
TEST_F(OwnPairTest, TheKeyprintStillPinsOnceTheClosingPeerIsRead) {
    ASSERT_TRUE(stepHandshakes(true));
    test::sendAll(*client, "CINF\n");
    client->shutdown();
    ASSERT_TRUE(server->wait(5000, true, false).first);
    char buffer[100];
    ASSERT_EQ(server->read(buffer, sizeof(buffer)), 5);

    EXPECT_FALSE(server->checkPeerKeyprint(other.keyprint(), true));
    EXPECT_FALSE(server->keyprintMatches());
    EXPECT_TRUE(server->checkPeerKeyprint(CryptoManager::formatKeyprint(crypto().getOwnKeyprint()), false));
    EXPECT_TRUE(server->keyprintMatches());
}

// A peer that drops the connection without a TLS close notification right behind its last data:
// OpenSSL meets that end in the read that takes the data, and the next read must still report it
// as the plain end of the connection it is.
TEST_F(OwnPairTest, AnEndWithoutCloseNotificationBehindTheLastDataEndsReading) {
    ASSERT_TRUE(stepHandshakes(true));
    test::sendAll(*server, "last");
    server->close();
    ASSERT_TRUE(client->waitForPeerEnd(5000)) << "the data and the end are both in before the first read";

    char buffer[100];
    ASSERT_EQ(client->read(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "last");
    try {
        ASSERT_TRUE(client->wait(0, true, false).first) << "the end is readable at once";
        client->read(buffer, sizeof(buffer));
        FAIL() << "the end of the connection was not reported";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(), "Connection closed");
    }
}

// A reader slower than the writer keeps the socket nearly full, so the socket takes only some
// records of a write: that write reports -1, its repeat reports the bytes once they are out, and
// what a write reported has reached the socket, so the reader gets everything after the writer's
// last call, with every byte counted once.
TEST_F(OwnPairTest, RecordsTheSocketTakesInPartAreReportedOnceTheyAreOut) {
    ASSERT_TRUE(stepHandshakes(true));
    // Buffers far smaller than a batch of records: nearly every write, the last among them, finds
    // less room than it has records.
    client->setOptionInt(SO_SNDBUF, 16384);
    server->setOptionInt(SO_RCVBUF, 32768);
    const std::string block = test::aperiodicContent(2 * 1024 * 1024 + 4321);
    const uint64_t upBefore = Socket::getTotalUp();
    const uint64_t downBefore = Socket::getTotalDown();

    std::string received;
    std::thread reader([&] {
        char buffer[16 * 1024];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received.size() < block.size() && std::chrono::steady_clock::now() < deadline) {
            const int count = server->read(buffer, sizeof(buffer));
            if (count > 0)
                received.append(buffer, static_cast<size_t>(count));
            else if (count == 0)
                break;
            // Slower than the writer: its writes find the socket full.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (count < 0)
                server->Socket::wait(100, true, false);
        }
    });

    size_t sent = 0;
    int blocked = 0;
    for (size_t attempt = 0; sent < block.size() && blocked < 100000; ++attempt) {
        // Odd lengths: the last record of a write is a short one.
        const size_t length = std::min<size_t>(65536 + attempt % 7 * 1001, block.size() - sent);
        int result = client->write(block.data() + sent, length);
        while (result == -1 && ++blocked < 100000) {
            client->Socket::wait(1000, false, true);
            result = client->write(block.data() + sent, length);
        }
        ASSERT_GT(result, 0);
        ASSERT_LE(result, static_cast<int>(length));
        sent += static_cast<size_t>(result);
    }
    reader.join();
    EXPECT_GT(blocked, 0) << "the socket never filled";

    ASSERT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block);
    EXPECT_EQ(Socket::getTotalUp() - upBefore, block.size());
    EXPECT_EQ(Socket::getTotalDown() - downBefore, block.size());
}

// CBC suites without encrypt-then-MAC (peers on older TLS libraries) let OpenSSL encrypt a long
// write as four or eight records in one go, more than the socket keeps unsent at a time.
TEST_F(SSLSocketTest, LongWritesReachAPeerWithoutEncryptThenMac) {
    for (const std::string cipher : { "AES128-SHA", "AES256-SHA256" }) {
        test::LoopbackListener listener;
        auto client = startClient(listener.getPort(), { "-tls1_2", "-cipher", cipher, "-no_etm", "-quiet" });
        auto server = acceptFrom(listener);
        ASSERT_TRUE(server);
        ASSERT_TRUE(handshakeWithin(*server, false)) << cipher;
        ASSERT_EQ(server->getTlsInfo(), "TLSv1.2 / " + cipher);

        const std::string block = std::string(300000, 'b') + "end\n";
        size_t sent = 0;
        for (int i = 0; i < 10000 && sent < block.size(); ++i) {
            const int result = server->write(block.data() + sent, block.size() - sent);
            if (result > 0)
                sent += static_cast<size_t>(result);
            else
                server->Socket::wait(stepMilliseconds, false, true);
        }
        ASSERT_EQ(sent, block.size()) << cipher;
        ASSERT_TRUE(client->waitForOutput("end\n")) << cipher;
        EXPECT_EQ(std::count(client->output().begin(), client->output().end(), 'b'), 300000) << cipher;
    }
}

} // namespace
} // namespace vesk
