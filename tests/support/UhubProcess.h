#ifndef TORVANE_TESTS_UHUBPROCESS_H
#define TORVANE_TESTS_UHUBPROCESS_H

#include "support/ChildProcess.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempDirectory.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

// A real uhub (the Debian ADC hub) on a free port of 127.0.0.1, run with a configuration the test
// writes into a directory of its own: plain ADC, or ADCS with a certificate made by the openssl
// command, and registered users in its plain-file authentication. Flood control lets everything a
// test does pass. The hub is stopped and its directory removed with the object. Throws
// std::runtime_error when it does not come up.
class UhubProcess {
public:
    struct Options {
        bool tls = false;
        // Nick and password of each registered user.
        std::vector<std::pair<std::string, std::string>> registeredUsers;
        // Nick and password of each operator (the hub gives them CT4).
        std::vector<std::pair<std::string, std::string>> operators;
        std::string hubName = "Test hub";
    };

    // Whether uhub is installed; tests that need it skip without it.
    static bool available();

    explicit UhubProcess(const Options& options);
    UhubProcess() : UhubProcess(Options{}) {}

    const std::string& getPort() const { return port; }
    bool isTls() const { return certificate.has_value(); }
    // "adc://127.0.0.1:PORT", or "adcs://" over TLS.
    std::string url() const;
    // The hub certificate's "SHA256/..." keyprint; empty without TLS.
    std::string keyprint() const;
    // What the hub has logged so far.
    std::string log() const;

private:
    void writeConfiguration(const Options& options);
    bool start();

    TempDirectory directory;
    std::optional<SelfSignedCertificate> certificate;
    std::string port;
    std::unique_ptr<ChildProcess> process;
};

} // namespace vesk::test

#endif
