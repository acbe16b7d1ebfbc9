/*
 * Drives CryptoManager's certificate callback through OpenSSL's own chain verification, with
 * generated certificates in place of a peer. Each test chooses a PeerVerifyData, made of a flag
 * allowing untrusted peers and an expected keyprint, and checks the verdict, the error code, the
 * connection's data slot and the log. The verifications of one test share the certificate store of
 * the client context, so a certificate trusted by one call stays trusted in the next. The order of
 * calls within a test therefore matters.
 */
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>

#include "support/HashTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using test::makeTestCertificate;
using test::TestCertificate;
using test::TestCertificateOptions;

struct Verification {
    bool accepted;
    // X509_V_OK, or the code left by the library or set by the callback.
    int error;
    // What the connection carries for the callback afterwards.
    const void* verifyData;
};

// Runs the verification callback the way a handshake of the client context does, on the chain a
// peer sent, without a network in between.
class PeerVerificationTest : public ::testing::Test {
protected:
    static CryptoManager& crypto() { return *CryptoManager::getInstance(); }

    // Every call gets a fresh connection and store context, but the trust store belongs to the
    // shared client context. The data may be null, which leaves the slot empty; otherwise it must
    // outlive the call. An issuer passed here is only what the peer sent: it helps to build the
    // chain and is not trusted for it.
    Verification verify(const PeerVerifyData* data, const TestCertificate& leaf, const TestCertificate* sentIssuer = nullptr) {
        SslPtr ssl(SSL_new(crypto().getTlsContext(CryptoManager::CONTEXT_CLIENT)));
        // The slot takes a plain void pointer, hence the cast. The callback reads the peer's data
        // from here and may replace it, which is why the slot is read again for the result.
        SSL_set_ex_data(ssl.get(), CryptoManager::verifyDataIndex, const_cast<PeerVerifyData*>(data));
        STACK_OF(X509)* chain = sk_X509_new_null();
        if (sentIssuer)
            sk_X509_push(chain, sentIssuer->certificate.get());

        X509StoreCtxPtr storeContext(X509_STORE_CTX_new());
        X509_STORE_CTX_init(storeContext.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl.get())),
                            leaf.certificate.get(), chain);
        // During a handshake OpenSSL stores the connection under this index. Without it the
        // callback could not get from the store context to the connection and its data.
        X509_STORE_CTX_set_ex_data(storeContext.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), ssl.get());
        X509_STORE_CTX_set_verify_cb(storeContext.get(), CryptoManager::verifyPeerCertificate);
        // X509_verify_cert returns 1 for success, 0 for a failed check and a negative value when
        // it could not run, so only 1 counts as accepted.
        const bool accepted = X509_verify_cert(storeContext.get()) == 1;
        const Verification result{ accepted, X509_STORE_CTX_get_error(storeContext.get()),
                                   SSL_get_ex_data(ssl.get(), CryptoManager::verifyDataIndex) };
        // Frees the stack alone. Its push took no reference, so the issuer certificate still
        // belongs to the caller's TestCertificate.
        sk_X509_free(chain);
        return result;
    }

    TestCertificate make(const std::string& name, TestCertificateOptions options = {}) {
        return makeTestCertificate(config.path(), name, options);
    }

    // A leaf signed by a certificate authority that nobody trusts.
    TestCertificate makeCaSignedLeaf(TestCertificate& authority) {
        TestCertificateOptions caOptions;
        caOptions.commonName = "Unknown CA";
        caOptions.isCertificateAuthority = true;
        // The authority must be complete before the leaf is made, because the leaf's options point
        // to it. It is handed back so that tests can send it along or pin it.
        authority = make("ca", caOptions);
        TestCertificateOptions leafOptions;
        leafOptions.issuer = &authority;
        return make("leaf", leafOptions);
    }

    bool loggedFailure() const { return environment.loggedStartsWith("Certificate verification for subject: "); }

    test::TempConfigDirectory config;
    test::HashTestEnvironment environment;
    test::ScopedInstances<ClientManager, CryptoManager> managers;
};

TEST_F(PeerVerificationTest, UnpinnedSelfSignedPeerPassesOnlyWhenUntrustedAllowed) {
    const auto peer = make("peer");

    // An empty keyprint means no pin, so the flag alone decides.
    const PeerVerifyData allowing(true, "");
    EXPECT_TRUE(verify(&allowing, peer).accepted);
    EXPECT_FALSE(loggedFailure());

    const PeerVerifyData refusing(false, "");
    // The same certificate was accepted just before, so this also shows that letting an untrusted
    // peer pass does not add it to the store.
    EXPECT_FALSE(verify(&refusing, peer).accepted);
    EXPECT_TRUE(environment.logged("Certificate verification for subject: peer failed with error: self-signed certificate "
                                   "(certificate keyprint: " + peer.keyprint() + ")"));
    EXPECT_EQ(environment.labelOf("Certificate verification"), "Encryption");
    EXPECT_EQ(environment.severityOf("Certificate verification"), LogMessage::SEV_ERROR);
}

TEST_F(PeerVerificationTest, MatchingPinTrustsTheCertificateFromThenOn) {
    const auto peer = make("peer");
    // Untrusted peers are not allowed here, so only the pin can make the self-signed certificate
    // pass.
    const PeerVerifyData pinned(false, peer.keyprint());

    const auto first = verify(&pinned, peer);
    EXPECT_TRUE(first.accepted);
    EXPECT_EQ(first.error, X509_V_OK);
    // The slot is emptied after a match: the certificate is now in the store, and nothing has to
    // be forgiven later on this connection.
    EXPECT_EQ(first.verifyData, nullptr);

    // Added to the context's store: a later connection without a pin trusts it too.
    const PeerVerifyData refusing(false, "");
    EXPECT_TRUE(verify(&refusing, peer).accepted);
    EXPECT_FALSE(loggedFailure());
}

// Hubs whose certificates a tool made with its default subject, or one hub that made itself a new
// certificate: the store then holds another certificate of the same name when the next is pinned.
TEST_F(PeerVerificationTest, MatchingPinTrustsACertificateNamedLikeOneTrustedBefore) {
    TestCertificateOptions options;
    options.commonName = "localhost";
    const auto firstHub = make("first", options);
    // Same subject as the first but another key, so a lookup by name alone could find the wrong
    // certificate.
    const auto secondHub = make("second", options);
    const PeerVerifyData firstPin(false, firstHub.keyprint());
    const PeerVerifyData secondPin(false, secondHub.keyprint());

    ASSERT_TRUE(verify(&firstPin, firstHub).accepted);
    const auto second = verify(&secondPin, secondHub);
    EXPECT_TRUE(second.accepted);
    EXPECT_EQ(second.error, X509_V_OK);
    // The first hub is checked again because pinning the second must not push out or shadow the
    // earlier certificate of the same name.
    EXPECT_TRUE(verify(&firstPin, firstHub).accepted);
    EXPECT_TRUE(verify(&secondPin, secondHub).accepted);
    EXPECT_FALSE(loggedFailure());

    // Each is trusted as itself only: the other's pin still refuses it.
    EXPECT_FALSE(verify(&firstPin, secondHub).accepted);
}

TEST_F(PeerVerificationTest, MismatchingPinFailsEvenWhenUntrustedAllowed) {
    const auto peer = make("peer");
    const auto other = make("other");
    // The flag would let this self-signed peer through if it had no pin; a pin that does not match
    // overrules it.
    const PeerVerifyData pinned(true, other.keyprint());

    const auto result = verify(&pinned, peer);

    EXPECT_FALSE(result.accepted);
    // The callback's own code replaces the library's self-signed error, so callers can tell a
    // wrong pin from an untrusted chain.
    EXPECT_EQ(result.error, X509_V_ERR_APPLICATION_VERIFICATION);
    EXPECT_TRUE(environment.logged("Certificate verification for subject: peer failed with error: Keyprint mismatch "
                                   "(certificate keyprint: " + peer.keyprint() + ")"));
}

TEST_F(PeerVerificationTest, PinWithoutKnownPrefixFollowsTheUntrustedFlag) {
    const auto peer = make("peer");
    // A keyprint of an unknown kind cannot be compared, so it counts as no pin rather than as a
    // mismatch: the outcome is the flag's, true here and false below.
    const PeerVerifyData allowing(true, "MD5/ABCDEF");
    const PeerVerifyData refusing(false, "MD5/ABCDEF");
    EXPECT_TRUE(verify(&allowing, peer).accepted);
    EXPECT_FALSE(verify(&refusing, peer).accepted);
}

TEST_F(PeerVerificationTest, ExpiredPinnedCertificateGetsTheTrustedMarker) {
    TestCertificateOptions options;
    options.validFromDays = -30;
    // Valid from 30 days ago until yesterday, so the dates fail even though the keyprint matches.
    options.validToDays = -1;
    const auto peer = make("expired", options);
    const PeerVerifyData pinned(false, peer.keyprint());

    const auto result = verify(&pinned, peer);

    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.error, X509_V_OK);
    // Storing an expired certificate would not make it pass, so the slot is left pointing at the
    // marker instead of null. The address itself is compared, not the text.
    EXPECT_EQ(result.verifyData, &CryptoManager::trustedKeyprint);
}

TEST_F(PeerVerificationTest, OnlyTheLeafIsPinned) {
    TestCertificate authority;
    const auto leaf = makeCaSignedLeaf(authority);
    const PeerVerifyData pinned(false, leaf.keyprint());

    // The chain holds two certificates, and the authority's keyprint differs from the pin;
    // acceptance shows that it is not measured against it.
    EXPECT_TRUE(verify(&pinned, leaf, &authority).accepted);

    // The issuer a peer sends along is no pin's peer, even where untrusted peers are allowed.
    const PeerVerifyData pinningTheIssuer(true, authority.keyprint());
    const auto result = verify(&pinningTheIssuer, leaf, &authority);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.error, X509_V_ERR_APPLICATION_VERIFICATION);
}

TEST_F(PeerVerificationTest, TrustedMarkerIsRecognisedByIdentityOnly) {
    TestCertificate authority;
    const auto leaf = makeCaSignedLeaf(authority);

    // The leaf alone cannot be verified: the marker the callback itself put forgives that.
    EXPECT_TRUE(verify(&CryptoManager::trustedKeyprint, leaf).accepted);

    // A keyprint from outside that merely begins like the marker is no pin and no trust.
    for (const std::string& text : { std::string("trusted_keyp"), std::string("trusted_keypEVIL") }) {
        const PeerVerifyData lookalike(false, text);
        // Identity means the marker's address: these objects are separate ones, so whatever their
        // text, they earn no forgiveness.
        const auto result = verify(&lookalike, leaf);
        EXPECT_FALSE(result.accepted) << text;
        // The library's missing-issuer error survives. A text taken for a pin would have given the
        // application error of a mismatch instead.
        EXPECT_EQ(result.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << text;
    }
}

TEST_F(PeerVerificationTest, WithoutVerifyDataTheLibraryVerdictStands) {
    const auto peer = make("peer");
    EXPECT_FALSE(verify(nullptr, peer).accepted);
    // With no data the callback adds neither a verdict nor a log line, unlike a refusal with data,
    // which is logged.
    EXPECT_FALSE(loggedFailure());
}

TEST_F(PeerVerificationTest, SubjectNamedAfterACidIsShownByItsNicks) {
    const CID cid = CID::generate();
    TestCertificateOptions options;
    options.commonName = cid.toBase32();
    options.organization = "Some Org";
    const auto peer = make("user", options);
    const PeerVerifyData refusing(false, "");

    EXPECT_FALSE(verify(&refusing, peer).accepted);

    // The generated CID belongs to no known user, so the CID itself stands between the braces
    // where nicks would be, followed by the organization.
    EXPECT_TRUE(environment.loggedStartsWith("Certificate verification for subject: {" + cid.toBase32() +
                                             "}, Some Org failed with error: "));
}

} // namespace
} // namespace vesk
