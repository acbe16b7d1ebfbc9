/*
 * Connects TLS clients to the server's HTTPS port to check which protocol versions and ciphers get
 * an answer, and which certificate the server presents. visit makes one handshake and one request;
 * the tests compare the digest it returns with digestOf for the certificate file they expect.
 * Certificate files and settings are put in place before env.start(), and a running server is
 * stopped before its settings change.
 */
#include "WebServerTestEnvironment.h"

#include "support/SelfSignedCertificate.h"

#include <torvane/CryptoManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <string>

using namespace webserver;

namespace {

namespace ssl = boost::asio::ssl;

// What a client that offers one protocol version and the given ciphers gets from the HTTPS port.
struct HttpsVisit {
    // Set once a status line has arrived. After a refused handshake all three members keep their
    // defaults, so the digest is empty too.
    bool served = false;
    std::string statusLine;
    vesk::ByteVector peerDigest;
};

// OpenSSL keeps separate lists for TLS 1.3 suites and for the ciphers of older versions, so an
// offer needs two fields. An empty field leaves that list at its default.
struct ClientOffer {
    int version;
    // TLS 1.2 and older.
    std::string ciphers;
    // TLS 1.3.
    std::string suites;
};

HttpsVisit visit(uint16_t port, const ClientOffer& offer) {
    // No verify mode is set, and OpenSSL's default lets a client go on with a self-signed
    // certificate. The tests identify the server by its digest instead.
    ssl::context context(ssl::context::tls_client);
    auto* native = context.native_handle();
    // Equal bounds pin the client to one version, so the handshake cannot settle on another and
    // hide a refusal.
    SSL_CTX_set_min_proto_version(native, offer.version);
    SSL_CTX_set_max_proto_version(native, offer.version);
    // The old versions are refused by the library's default security level on the client side too.
    SSL_CTX_set_cipher_list(native, (offer.ciphers.empty() ? "DEFAULT" : offer.ciphers + "@SECLEVEL=0").c_str());
    if (!offer.suites.empty()) {
        SSL_CTX_set_ciphersuites(native, offer.suites.c_str());
    }

    boost::asio::io_context io;
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    // A server that never answers fails the test instead of hanging it.
    timeval limit{5, 0};
    setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    HttpsVisit result;
    boost::system::error_code error;
    // A refused handshake is an expected outcome, so the overload that reports an error is used
    // and not the one that throws.
    stream.handshake(ssl::stream_base::client, error);
    if (error) {
        return result;
    }
    // The get1 call hands over a reference that the caller has to release, which X509Ptr takes on.
    const vesk::X509Ptr peer(SSL_get1_peer_certificate(stream.native_handle()));
    result.peerDigest = vesk::getCertificateDigest(peer.get(), EVP_sha256());

    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(request), error);
    std::string answer;
    // The request asks for the connection to be closed, so the read goes on until the server ends
    // it. It thus ends with an error even on success, and the received text decides.
    boost::asio::read(stream, boost::asio::dynamic_buffer(answer), error);
    // With no line break in the answer, find gives npos and the whole text is taken; an empty
    // answer gives an empty line and counts as not served.
    result.statusLine = answer.substr(0, answer.find("\r\n"));
    result.served = !result.statusLine.empty();
    return result;
}

vesk::ByteVector digestOf(const std::string& certificatePath) {
    // The pointer from the temporary stays valid because the temporary lives until the end of the
    // full expression, past the digest call.
    return vesk::getCertificateDigest(vesk::readCertificateFile(certificatePath).get(), EVP_sha256());
}

class HttpsEndpointTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the server is stopped first, even when a failed
    // assertion left a test early.
    ~HttpsEndpointTest() override { env.stop(); }

    // Makes the core's own certificate, where the core keeps it.
    std::string placeCoreCertificate() {
        // Has to run before env.start(), and once per test: copy_file throws when its target
        // already exists.
        const auto directory = vesk::Util::getPath(vesk::Util::UserConfig) + "Certificates/";
        std::filesystem::create_directories(directory);
        std::filesystem::copy_file(core.certificatePath(), directory + "client.crt");
        std::filesystem::copy_file(core.keyPath(), directory + "client.key");
        return directory + "client.crt";
    }

    test::WebServerTestEnvironment env;
    // The certificate tests mean something only because this one differs from env.certificate.
    vesk::test::SelfSignedCertificate core;
};

TEST_F(HttpsEndpointTest, TheCoreTlsPolicyDecidesWhatClientsMayOffer) {
    ASSERT_TRUE(env.start());
    // Each row offers a single cipher or suite, so the outcome speaks for that one alone.
    const struct {
        ClientOffer offer;
        bool served;
    } cases[] = {
        {{TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256"}, true},
        {{TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384"}, true},
        {{TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256"}, true},
        {{TLS1_3_VERSION, "", "TLS_AES_128_CCM_SHA256"}, false},
        {{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", ""}, true},
        {{TLS1_2_VERSION, "AES256-SHA", ""}, true},
        // Outside the core's TLS 1.2 list, though the library would take them.
        {{TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", ""}, false},
        {{TLS1_2_VERSION, "DHE-RSA-AES256-GCM-SHA384", ""}, false},
        {{TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", ""}, false},
        {{TLS1_VERSION, "ECDHE-RSA-AES128-SHA", ""}, false},
    };
    for (const auto& c : cases) {
        const auto result = visit(env.tlsPort, c.offer);
        EXPECT_EQ(result.served, c.served) << c.offer.ciphers << c.offer.suites << " " << c.offer.version;
        // Refused offers have no status line to compare.
        if (c.served) {
            EXPECT_EQ(result.statusLine, "HTTP/1.1 200 OK");
        }
    }
}

TEST_F(HttpsEndpointTest, TheWebServerCertificateWhenBothPathsAreSet) {
    // The core's certificate is in place too, so the server has both to choose from and must
    // prefer its own.
    placeCoreCertificate();
    ASSERT_TRUE(env.start());
    const auto result = visit(env.tlsPort, {TLS1_3_VERSION, "", ""});
    ASSERT_TRUE(result.served);
    EXPECT_EQ(result.peerDigest, digestOf(env.certificate.certificatePath()));
}

TEST_F(HttpsEndpointTest, TheCoreCertificateWithoutBothWebServerPaths) {
    const auto coreCertificate = placeCoreCertificate();
    // Each round leaves one of the two paths set. A certificate without its key, or a key without
    // its certificate, cannot be used, so the core's pair has to step in.
    for (const auto keptSetting : {WebServerSettings::TLS_CERT_PATH, WebServerSettings::TLS_CERT_KEY_PATH}) {
        // Both are cleared first, or the second round would still have the path kept in the first
        // and so a complete pair.
        env.setSetting(WebServerSettings::TLS_CERT_PATH, "");
        env.setSetting(WebServerSettings::TLS_CERT_KEY_PATH, "");
        env.setSetting(keptSetting, keptSetting == WebServerSettings::TLS_CERT_PATH ? env.certificate.certificatePath()
                                                                                    : env.certificate.keyPath());
        ASSERT_TRUE(env.start());
        // In an ECDHE-RSA handshake the server signs with its private key, so success also shows
        // that the core's key was loaded along with its certificate.
        const auto result = visit(env.tlsPort, {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", ""});
        EXPECT_TRUE(result.served);
        EXPECT_EQ(result.peerDigest, digestOf(coreCertificate));
        env.stop();
    }

    // The remaining case, with neither path set.
    env.setSetting(WebServerSettings::TLS_CERT_PATH, "");
    env.setSetting(WebServerSettings::TLS_CERT_KEY_PATH, "");
    ASSERT_TRUE(env.start());
    EXPECT_EQ(visit(env.tlsPort, {TLS1_3_VERSION, "", ""}).peerDigest, digestOf(coreCertificate));
}

} // namespace
