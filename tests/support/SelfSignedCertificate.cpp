#include "support/SelfSignedCertificate.h"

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

} // namespace vesk::test
