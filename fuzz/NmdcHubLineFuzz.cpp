// Lines of an NMDC hub: whatever the hub sends, the parsers of $Lock, $MyINFO, $Search and
// $ConnectToMe keep their promises, and a hub client in the state the first byte names takes every
// line ($SR, $To:, chat and user commands among them) without a fault.
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"

#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/NmdcHub.h>
#include <torvane/StringTokenizer.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using vesk::NmdcHub;
using vesk::fuzz::FuzzEnvironment;

void checkParsers(const std::string& line) {
    const auto key = vesk::CryptoManager::lockToKey(NmdcHub::parseLock(line));
    for (char c : {'\0', '\x05', '$', '`', '|', '~'})
        FuzzEnvironment::require(key.find(c) == std::string::npos, "a key holds no byte a hub cannot take");

    const auto escaped = NmdcHub::escape(line);
    FuzzEnvironment::require(escaped.find_first_of("$|") == std::string::npos, "escaped text holds no separator");
    FuzzEnvironment::require(NmdcHub::unescape(escaped) == line, "unescaping gives the text back");

    if (const auto info = NmdcHub::parseMyInfo(line)) {
        FuzzEnvironment::require(!info->nick.empty() && info->nick.find(' ') == std::string::npos,
                                 "a nick is one word");
        FuzzEnvironment::require(!info->shareSize || info->email, "fields come in order");
    }
    if (const auto search = NmdcHub::parseSearch(line))
        FuzzEnvironment::require(!search->seeker.empty() && !search->terms.empty(), "a search has a seeker and terms");
    if (const auto request = NmdcHub::parseConnectToMe(line))
        FuzzEnvironment::require(!request->port.empty(), "a connection request has a port");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    vesk::fuzz::makeHubManagersWithoutConnections();
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkParsers(input);

    auto* registry = vesk::ClientManager::getInstance();
    const auto hub = std::static_pointer_cast<NmdcHub>(registry->createClient("dchub://fuzz.invalid:411"));
    FuzzEnvironment::require(hub != nullptr, "the hub of the last input is gone");
    hub->setConnectState(static_cast<uint8_t>(data[0] % 6));
    const vesk::StringTokenizer lines(input, '|');
    for (const auto& line : lines.getTokens())
        hub->onLine(line);
    // Users and cached chat hold the hub: they are cleared before it goes.
    hub->refreshUserList(false);
    hub->clearCache();
    registry->removeClient(hub);
    return 0;
}
