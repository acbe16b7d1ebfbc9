// Datagrams on the UDP search port, plain and encrypted with the key of an outstanding search:
// whatever arrives, only results and partial bundles of known users, partial sources and upload
// bundle notices with parameters, and whole NMDC "$SR " texts reach their handlers, and the
// result and partial-sharing parsers of the search manager take each of them.
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"
#include "support/HubUserFactory.h"

#include <torvane/Base32.h>
#include <torvane/ClientManager.h>
#include <torvane/NmdcHub.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/UDPServer.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using vesk::AdcCommand;
using vesk::fuzz::FuzzEnvironment;

// The CID of the one user the registry knows; corpus datagrams name it.
const std::string knownCid = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

class CheckedTargets : public vesk::UdpCommandTargets {
public:
    void onRES(const AdcCommand& command, const vesk::UserPtr& from, const std::string& ip) override {
        FuzzEnvironment::require(from != nullptr && !ip.empty(), "a result comes from a known user");
        UdpCommandTargets::onRES(command, from, ip);
    }
    void onPSR(const AdcCommand& command, const vesk::UserPtr& from, const std::string& ip) override {
        FuzzEnvironment::require(!ip.empty(), "partial sources carry the sender");
        UdpCommandTargets::onPSR(command, from, ip);
    }
    void onPBD(const AdcCommand& command, const vesk::UserPtr& from) override {
        FuzzEnvironment::require(from != nullptr, "a partial bundle comes from a known user");
        UdpCommandTargets::onPBD(command, from);
    }
    void onUBD(const AdcCommand& command) override {
        FuzzEnvironment::require(!command.getParameters().empty(), "an upload bundle has parameters");
    }
    void onUBN(const AdcCommand& command) override {
        FuzzEnvironment::require(!command.getParameters().empty(), "an upload bundle speed has parameters");
    }
    void onSR(const std::string& text, const std::string& ip) override {
        FuzzEnvironment::require(text.compare(0, 4, "$SR ") == 0, "an NMDC result is passed whole");
        UdpCommandTargets::onSR(text, ip);
    }
};

struct UdpEnvironment {
    UdpEnvironment() {
        // Partial sources and bundles go on to the queue.
        vesk::fuzz::makeHubManagersWithoutConnections();
        auto& settings = *vesk::SettingsManager::getInstance();
        settings.setBool(vesk::SettingsManager::EnableSUDP, true);
        settings.setBool(vesk::SettingsManager::UsePartialSharing, true);
        // Results and partial sources are taken only from a user online on a hub, and a result's
        // token names that hub by its id: the first hub of the process is "1", as the seeds say.
        static vesk::test::HubUserFactory hub("adc://fuzz.example:1511");
        hub.join(vesk::ClientManager::getInstance()->getUser(vesk::CID(knownCid)), "peer");
        // NMDC results name their sender by nick, found on an NMDC hub: "nick", as the seeds say.
        static const auto nmdcHub = std::static_pointer_cast<vesk::NmdcHub>(
            vesk::ClientManager::getInstance()->createClient("dchub://fuzz.example:411"));
        nmdcHub->setConnectState(vesk::Client::STATE_NORMAL);
        nmdcHub->onLine("$MyINFO $ALL nick d<x V:1>$ $1\x01$$0$");
        FuzzEnvironment::require(nmdcHub->findUser("nick") != nullptr, "the NMDC sender is online");
        const std::string keyText = vesk::SearchManager::getInstance()->createSearchKey();
        vesk::Base32::decode(keyText.c_str(), key, sizeof(key));
    }

    uint8_t key[vesk::SearchManager::SUDP_KEY_SIZE] = {};
    CheckedTargets targets;
    vesk::UDPServer server{targets};
};

} // namespace

// The first byte chooses: odd sends the rest encrypted with the search's key, even as it is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UdpEnvironment environment;
    if (size == 0)
        return 0;
    std::string datagram(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        datagram = vesk::SearchManager::encryptSUDP(environment.key, datagram);
    environment.server.processPacket(datagram.substr(0, vesk::UDPServer::BUFFER_SIZE), "127.0.0.1");
    return 0;
}
