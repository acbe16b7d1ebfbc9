/*
 * Scripts the client's side of an ADC login as steps of the line peer. The SID and the password
 * salt are known only once the hub has sent them, so those answers are computed from the received
 * line.
 */
#include "support/ScriptedAdcClient.h"

#include "support/ScriptedAdcHub.h"

#include <torvane/CID.h>

namespace vesk::test {

ScriptedAdcClient::ScriptedAdcClient(const std::string& port, bool tls)
    : ScriptedLinePeer('\n', port, tls), pid(CID::generate().toBase32()), cid(adcCidOfPid(pid)) {}

ScriptedAdcClient& ScriptedAdcClient::login(const std::string& nick, const std::string& password,
                                            const std::string& moreFields) {
    const std::string fields = " ID" + cid + " PD" + pid + " NI" + nick +
                               " SL2 FS2 SS0 SF0 HN1 HR0 HO0 VEscripted\\sclient\\s1.0 SUTCP4,UDP4 I40.0.0.0 U41" +
                               moreFields;
    send("HSUP ADBASE ADTIGR");
    skipTo("ISID ");
    // "ISID AAAB" has its SID at position 5, four characters long, and the answer starts "BINF
    // AAAB".
    reply([fields](const std::string& line) { return "BINF " + line.substr(5, 4) + fields; }, "ISID ");
    if (!password.empty()) {
        skipTo("IGPA ");
        reply([password](const std::string& line) { return "HPAS " + adcPasswordHash(password, line.substr(5)); },
              "IGPA ");
    }
    const std::string ownId = " ID" + cid;
    skipUntil(
        [ownId](const std::string& line) {
            // The hub may relay other users' BINF lines first, so the own CID has to be in it.
            return line.compare(0, 5, "BINF ") == 0 && line.find(ownId) != std::string::npos;
        },
        "the own BINF");
    return *this;
}

std::string ScriptedAdcClient::getSid() const {
    for (const std::string& line : lines()) {
        if (line.compare(0, 5, "ISID ") == 0)
            return line.substr(5, 4);
    }
    return {};
}

} // namespace vesk::test
