#ifndef TORVANE_TESTS_SCRIPTEDADCCLIENT_H
#define TORVANE_TESTS_SCRIPTEDADCCLIENT_H

#include "support/ScriptedLinePeer.h"

#include <string>

namespace vesk::test {

// A bare ADC client for tests against a hub (uhub, or the hub client's peers): a ScriptedLinePeer
// that connects to 127.0.0.1, with the login of a plain client. Its CID is the Tiger hash of a
// fresh private ID, as hubs check.
class ScriptedAdcClient : public ScriptedLinePeer {
public:
    ScriptedAdcClient(const std::string& port, bool tls);

    // Sends HSUP, answers ISID with a BINF of the nick and the further fields (each with its
    // leading blank; IGPA with the password, when one is given), and waits until the hub relays
    // that BINF back.
    ScriptedAdcClient& login(const std::string& nick, const std::string& password = {},
                             const std::string& moreFields = {});

    const std::string& getCid() const { return cid; }
    // The SID the hub gave; empty until its ISID has come.
    std::string getSid() const;

private:
    const std::string pid;
    const std::string cid;
};

} // namespace vesk::test

#endif
