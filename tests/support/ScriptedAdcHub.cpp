/*
 * Plays the hub's side of an ADC login and supplies the values it needs: SIDs, CIDs, password
 * hashes and lists of users. The login only appends steps to the script of the line peer, in the
 * order the protocol wants them. CIDs and password hashes are Tiger hashes over the decoded bytes,
 * not over their base32 text.
 */
#include "support/ScriptedAdcHub.h"

#include <torvane/Base32.h>
#include <torvane/CID.h>
#include <torvane/TigerHash.h>

#include <vector>

namespace vesk::test {

namespace {

std::string base32(const uint8_t* bytes, size_t length) {
    std::string text;
    return Base32::encode(bytes, length, text);
}

std::vector<uint8_t> fromBase32(const std::string& text) {
    // Rounded down, as leftover bits are padding: the 39 characters of a Tiger hash hold 195 bits
    // and give 24 bytes.
    std::vector<uint8_t> bytes(text.size() * 5 / 8);
    Base32::decode(text.c_str(), bytes.data(), bytes.size());
    return bytes;
}

std::string tigerOf(const std::string& data) {
    TigerHash tiger;
    tiger.update(data.data(), data.size());
    return base32(tiger.finalize(), TigerHash::BYTES);
}

std::string escapeSpaces(const std::string& text) {
    std::string escaped;
    for (char c : text)
        escaped += c == ' ' ? std::string("\\s") : std::string(1, c);
    return escaped;
}

bool speaksTiger(const std::string& features) {
    return features.find("ADTIGR") != std::string::npos || features.find("ADBAS0") != std::string::npos;
}

} // namespace

ScriptedAdcHub::ScriptedAdcHub(const TestCertificate* certificate) : ScriptedLinePeer('\n', certificate), secure(certificate) {}

std::string ScriptedAdcHub::url() const {
    return (secure ? "adcs://127.0.0.1:" : "adc://127.0.0.1:") + getPort();
}

ScriptedAdcHub& ScriptedAdcHub::login(const Login& login) {
    // Every later line of the client must carry the SID it was given.
    const std::string ownInfo = "BINF " + login.sid + " ";
    expectPrefix("HSUP ");
    send("ISUP " + login.features);
    send("ISID " + login.sid);
    send("IINF CT32 NI" + escapeSpaces(login.hubName) + " VEScripted\\shub\\s1.0 DEThe\\stests'\\shub");
    expectPrefix(ownInfo);
    // Without Tiger among the features the hash is not compared; any HPAS line will do.
    if (login.password) {
        send("IGPA " + login.salt);
        if (speaksTiger(login.features))
            expect("HPAS " + adcPasswordHash(*login.password, login.salt));
        else
            expectPrefix("HPAS ");
    }
    // Sent raw, since the text already holds complete lines with their ends.
    if (!login.usersBefore.empty())
        sendRaw(login.usersBefore);
    // The BINF goes back exactly as received, after all the other users.
    reply([](const std::string& line) { return line; }, ownInfo);
    return *this;
}

std::string adcSid(uint32_t number) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string sid(4, 'A');
    // Filled from the right with 5 bits for each character: 33 is 1 * 32 + 1 and gives "AABB".
    // Four characters hold 20 bits, so higher bits are lost.
    for (int position = 3; position >= 0; --position, number >>= 5)
        sid[static_cast<size_t>(position)] = alphabet[number & 31];
    return sid;
}

std::string adcCidOfPid(const std::string& pidBase32) {
    const auto pid = fromBase32(pidBase32);
    return tigerOf(std::string(pid.begin(), pid.end()));
}

std::string adcPasswordHash(const std::string& password, const std::string& saltBase32, const std::string& cidBase32) {
    std::string hashed;
    if (!cidBase32.empty()) {
        const auto cid = fromBase32(cidBase32);
        hashed.assign(cid.begin(), cid.end());
    }
    const auto salt = fromBase32(saltBase32);
    // The order is part of the hash: the CID if given, then the password, then the salt.
    hashed += password;
    hashed.append(salt.begin(), salt.end());
    return tigerOf(hashed);
}

std::string adcUserList(size_t count, uint32_t first) {
    std::string lines;
    lines.reserve(count * 200);
    for (uint32_t number = first; number < first + count; ++number) {
        const std::string n = std::to_string(number);
        // The size is multiplied in 64 bits, as the product exceeds 32 bits from number 1 on. The
        // last three parts of the I4 address are the low 24 bits of the number.
        lines += "BINF " + adcSid(number) + " ID" + tigerOf("user " + n) + " NIuser" + n +
                 " DEshares\\sfilms\\sand\\smusic\\s" + n + " SS" + std::to_string(uint64_t(number) * 7919 * 1048576) +
                 " SF" + std::to_string(number % 50000 + 120) + " SUSEGA,ADC0,TCP4,UDP4,ASCH I410." +
                 std::to_string(number >> 16 & 255) + "." + std::to_string(number >> 8 & 255) + "." +
                 std::to_string(number & 255) + " VEclient\\s2.4.1\n";
    }
    return lines;
}

} // namespace vesk::test
