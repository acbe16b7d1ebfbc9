#include "support/ScriptedNmdcHub.h"

#include <cstdio>

namespace vesk::test {

ScriptedNmdcHub::ScriptedNmdcHub(const TestCertificate* certificate)
    : ScriptedLinePeer('|', certificate), secure(certificate) {}

std::string ScriptedNmdcHub::url() const {
    return (secure ? "nmdcs://127.0.0.1:" : "dchub://127.0.0.1:") + getPort();
}

ScriptedNmdcHub& ScriptedNmdcHub::login(const Login& login) {
    const std::string ownInfo = "$MyINFO $ALL " + login.nick + " ";
    send("$Lock " + login.lock + " Pk=ScriptedHub");
    if (login.lock.rfind("EXTENDEDPROTOCOL", 0) == 0) {
        expectPrefix("$Supports ");
        if (!login.supports.empty())
            send("$Supports " + login.supports);
    }
    expect("$Key " + nmdcKey(login.lock));
    expect("$ValidateNick " + login.nick);
    if (login.password) {
        send("$GetPass");
        expect("$MyPass " + *login.password);
    }
    send("$HubName " + login.hubName);
    send("$Hello " + login.nick);
    expect("$Version 1,0091");
    expect("$GetNickList");
    expectPrefix(ownInfo);
    if (!login.usersBefore.empty())
        sendRaw(login.usersBefore);
    reply([](const std::string& line) { return line; }, ownInfo);
    return *this;
}

std::string nmdcKey(const std::string& lock) {
    const size_t length = lock.size();
    std::string key;
    for (size_t i = 0; i < length; ++i) {
        unsigned value = static_cast<unsigned char>(lock[i]);
        value ^= i == 0 ? static_cast<unsigned char>(lock[length - 1]) ^ static_cast<unsigned char>(lock[length - 2]) ^ 5
                        : static_cast<unsigned char>(lock[i - 1]);
        value = ((value << 4) | (value >> 4)) & 0xFF;
        if (value == 0 || value == 5 || value == 36 || value == 96 || value == 124 || value == 126) {
            char escaped[16];
            std::snprintf(escaped, sizeof(escaped), "/%%DCN%03u%%/", value);
            key += escaped;
        } else {
            key += static_cast<char>(value);
        }
    }
    return key;
}

std::string nmdcMyInfo(const std::string& nick, const std::string& description, const std::string& tag,
                       const std::string& connection, char status, const std::string& email,
                       const std::string& share) {
    return "$MyINFO $ALL " + nick + " " + description + tag + "$ $" + connection + status + "$" + email + "$" + share +
           "$";
}

} // namespace vesk::test
