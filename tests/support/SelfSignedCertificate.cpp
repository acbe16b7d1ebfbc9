#include "support/SelfSignedCertificate.h"

#include <torvane/CryptoManager.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>

namespace vesk::test {

SelfSignedCertificate::SelfSignedCertificate() {
    const auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                         keyPath() + "' -out '" + certificatePath() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl could not make a certificate: " + command);
    }
}

std::string SelfSignedCertificate::keyprint() const {
    const X509Ptr certificate = readCertificateFile(certificatePath());
    return CryptoManager::formatKeyprint(getCertificateDigest(certificate.get(), EVP_sha256()));
}

} // namespace vesk::test
