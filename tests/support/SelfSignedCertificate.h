#ifndef TORVANE_TESTS_SELFSIGNEDCERTIFICATE_H
#define TORVANE_TESTS_SELFSIGNEDCERTIFICATE_H

#include "support/TempDirectory.h"

#include <string>

namespace vesk::test {

// A fresh self-signed certificate for "localhost" and its key, made with the openssl command in
// a directory of their own.
class SelfSignedCertificate {
public:
    SelfSignedCertificate();

    std::string certificatePath() const { return directory.file("cert.pem"); }
    std::string keyPath() const { return directory.file("key.pem"); }
    // "SHA256/" + base32 of the certificate's digest.
    std::string keyprint() const;

private:
    TempDirectory directory;
};

} // namespace vesk::test

#endif
