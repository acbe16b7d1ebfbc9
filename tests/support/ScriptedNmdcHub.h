#ifndef TORVANE_TESTS_SCRIPTEDNMDCHUB_H
#define TORVANE_TESTS_SCRIPTEDNMDCHUB_H

#include "support/ScriptedLinePeer.h"

#include <optional>
#include <string>

namespace vesk::test {

// An NMDC hub for tests of the hub client: a listening ScriptedLinePeer with "|" lines, plus the
// usual parts of a hub's script. Relays ($MyINFO, $Search, $SR, $To:, $ConnectToMe) are reply and
// send steps; misbehaviour (a second $Lock, broken lines, text in another encoding) is sendRaw.
//
//     ScriptedNmdcHub hub;
//     hub.login({"tester"});                           // $Lock .. the client's $MyINFO relayed back
//     hub.send("<other> hello");
//     ... connect the client to hub.url() ...
//     ASSERT_TRUE(hub.waitForScript()) << hub.failure();
class ScriptedNmdcHub : public ScriptedLinePeer {
public:
    // Over TLS ("nmdcs://") with the certificate when one is given.
    explicit ScriptedNmdcHub(const TestCertificate* certificate = nullptr);

    // "dchub://127.0.0.1:PORT", or "nmdcs://" over TLS.
    std::string url() const;

    struct Login {
        // The nick the client is expected to validate.
        std::string nick;
        std::string lock = "EXTENDEDPROTOCOL_scripted_hub_lock";
        // What the hub announces in its own $Supports; nothing is sent when empty.
        std::string supports = "UserCommand NoGetINFO UserIP2";
        // When set, the hub asks for it ($GetPass) and expects it in $MyPass.
        std::optional<std::string> password;
        std::string hubName = "Scripted hub";
        // Raw lines sent before the client's own $MyINFO comes back: the other users, for example.
        std::string usersBefore;
    };
    // The login of one client up to the normal state: sends $Lock, expects the $Supports (for an
    // extended lock), the $Key of the lock and the $ValidateNick, asks for the password when given,
    // sends $HubName and $Hello, expects $Version, $GetNickList and the client's $MyINFO, sends the
    // other users and then the client's $MyINFO as it came.
    ScriptedNmdcHub& login(const Login& login);

private:
    const bool secure;
};

// The key of an NMDC lock, computed here on its own so that it checks the client's.
std::string nmdcKey(const std::string& lock);
// A $MyINFO line (without "|") of a user with the description, tag, connection, status byte, e-mail
// and share size.
std::string nmdcMyInfo(const std::string& nick, const std::string& description = "a user",
                       const std::string& tag = "<++ V:0.868,M:A,H:1/0/0,S:3>",
                       const std::string& connection = "100", char status = '\x01',
                       const std::string& email = "", const std::string& share = "1073741824");

} // namespace vesk::test

#endif
