#ifndef TORVANE_TESTS_TESTCERTIFICATES_H
#define TORVANE_TESTS_TESTCERTIFICATES_H

#include <torvane/CryptoManager.h>

#include <string>

namespace vesk::test {

// A certificate and its unencrypted key as PEM files, for TLS peers of the tests.
struct TestCertificate {
    std::string certificatePath;
    std::string keyPath;
    X509Ptr certificate;
    EVP_PKEY* key = nullptr;

    TestCertificate() = default;
    TestCertificate(TestCertificate&& other) noexcept;
    TestCertificate& operator=(TestCertificate&& other) noexcept;
    ~TestCertificate();

    // "SHA256/" + base32 of the certificate's digest.
    std::string keyprint() const;
};

struct TestCertificateOptions {
    std::string commonName = "peer";
    std::string organization;
    // Validity relative to now.
    long validFromDays = -1;
    long validToDays = 30;
    // When set, the not-after time is written as this UTCTime text instead, as a hand-made file
    // may hold a malformed one.
    std::string notAfterText;
    long serial = 1;
    // Signed by this certificate's key and named after its subject; self-signed when null.
    const TestCertificate* issuer = nullptr;
    bool isCertificateAuthority = false;
    bool rsa = false;
};

// Writes NAME.crt and NAME.key into the directory (ending in "/"). P-256 keys unless RSA is asked
// for, so that making one costs little.
TestCertificate makeTestCertificate(const std::string& directory, const std::string& name,
                                    const TestCertificateOptions& options = {});

} // namespace vesk::test

#endif
