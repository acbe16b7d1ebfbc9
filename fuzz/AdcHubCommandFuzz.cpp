// Lines of an ADC hub: a hub client in the state the first byte names takes every line (users,
// chat, searches, status codes, user commands, compression switches) without a fault, also after
// the registry has let it go while its socket still delivers lines, and once its users are cleared
// nothing holds it any more.
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"

#include <torvane/AdcHub.h>
#include <torvane/BufferedSocketListener.h>
#include <torvane/ClientManager.h>
#include <torvane/StringTokenizer.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using vesk::AdcHub;
using vesk::BufferedSocketListener;
using vesk::fuzz::FuzzEnvironment;

// The line that stands for the hub leaving the registry.
const std::string removal = "\x7f";

// The hub's address validation connects to the address the line names: nothing of a fuzzer's may
// leave the machine.
bool opensConnection(const std::string& line) { return line.size() >= 4 && line.compare(1, 3, "TCP") == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk::fuzz::makeHubManagersWithoutConnections();
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto* registry = vesk::ClientManager::getInstance();
    auto hub = std::static_pointer_cast<AdcHub>(registry->createClient("adc://fuzz.invalid:1511"));
    FuzzEnvironment::require(hub != nullptr, "the hub of the last input is gone");
    hub->setConnectState(static_cast<uint8_t>(data[0] % 6));

    BufferedSocketListener& socketSide = *hub;
    const vesk::StringTokenizer lines(input, '\n');
    for (const auto& line : lines.getTokens()) {
        if (line == removal)
            registry->removeClient(hub);
        else if (!opensConnection(line))
            socketSide.on(BufferedSocketListener::Line(), line);
    }

    // What the socket's end does: the users go, and the cached chat that names them.
    registry->removeClient(hub);
    socketSide.on(BufferedSocketListener::Failed(), "end of input");
    hub->clearCache();
    FuzzEnvironment::require(hub->getUserCount() == 0 && hub->getAvailableBytes() == 0, "no user is left");
    const std::weak_ptr<AdcHub> released = hub;
    hub.reset();
    FuzzEnvironment::require(released.expired(), "nothing holds a hub that is gone");
    return 0;
}
