#ifndef TORVANE_TESTS_SCRIPTEDADCHUB_H
#define TORVANE_TESTS_SCRIPTEDADCHUB_H

#include "support/ScriptedLinePeer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::test {

// An ADC hub for tests of the hub client: a listening ScriptedLinePeer with "\n" lines, plus the
// usual parts of a hub's script. Anything a real hub would not do (status codes, GET blom, HBRI,
// broken lines) is sent with the plain steps.
//
//     ScriptedAdcHub hub;
//     hub.login();                                    // HSUP .. the client's BINF relayed back
//     hub.send("BMSG AAAC hello");
//     ... connect the client to hub.url() ...
//     ASSERT_TRUE(hub.waitForScript()) << hub.failure();
class ScriptedAdcHub : public ScriptedLinePeer {
public:
    // Over TLS ("adcs://") with the certificate when one is given.
    explicit ScriptedAdcHub(const TestCertificate* certificate = nullptr);

    // "adc://127.0.0.1:PORT", or "adcs://" over TLS.
    std::string url() const;

    struct Login {
        // The parameters of the hub's SUP.
        std::string features = "ADBASE ADTIGR";
        // The SID the client is given.
        std::string sid = "AAAB";
        std::string hubName = "Scripted hub";
        // When set, the hub asks for it (IGPA with the salt) and expects the matching HPAS.
        std::optional<std::string> password;
        std::string salt = "UHL55PIBLNGFYOXDLKGAXCA5HHOQSTRWN5OUFSI";
        // Raw lines sent before the client's own INF comes back: the other users, for example.
        std::string usersBefore;
    };
    // The login of one client up to the normal state: expects its HSUP, sends the SUP, the SID and
    // the hub's INF, expects the client's BINF (and its password), sends the other users and then
    // the client's BINF as it came, by which the client knows it is in.
    ScriptedAdcHub& login(const Login& login);
    ScriptedAdcHub& login() { return login(Login{}); }

private:
    const bool secure;
};

// The four-character base32 SID of a number ("AAAB" for 1).
std::string adcSid(uint32_t number);
// The base32 CID of a private ID: its Tiger hash, as hubs check it.
std::string adcCidOfPid(const std::string& pidBase32);
// The HPAS parameter for a password and the hub's base32 salt; with a CID (base32) first for hubs
// that do not speak TIGR.
std::string adcPasswordHash(const std::string& password, const std::string& saltBase32,
                            const std::string& cidBase32 = {});
// BINF lines ("\n" after each) of count users with the fields a real hub relays (ID, NI, DE, SS,
// SF, SU, I4, VE) and fresh SIDs, CIDs and nicks counted from first.
std::string adcUserList(size_t count, uint32_t first = 2);

} // namespace vesk::test

#endif
