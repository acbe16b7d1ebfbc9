// Lines a peer sends over a client-to-client connection: NMDC commands, tunnelled and plain ADC
// commands and private messages reach the listener as well-formed events without a fault. The
// first byte chooses whether the connection has spoken NMDC already and whether its user is online.
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"
#include "support/HubUserFactory.h"

#include <torvane/AdcCommand.h>
#include <torvane/ChatMessage.h>
#include <torvane/ClientManager.h>
#include <torvane/StringTokenizer.h>
#include <torvane/UserConnection.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vesk::AdcCommand;
using vesk::UserConnection;
using vesk::fuzz::FuzzEnvironment;

// FuzzEnvironment::require aborts the process when its condition is false, so a broken expectation
// ends the run at the input that caused it and nothing has to be thrown out of these noexcept
// handlers.
class EventChecks : public vesk::UserConnectionListener {
public:
    // An error is a permitted answer to a malformed line, so nothing is required of it.
    void on(ProtocolError, UserConnection*, const std::string&) noexcept override {}
    void on(PeerLock, UserConnection*, const std::string& lock) noexcept override {
        FuzzEnvironment::require(lock.find(" Pk=") == std::string::npos, "a lock comes without its Pk");
    }
    void on(Direction, UserConnection*, const std::string& direction, const std::string&) noexcept override {
        FuzzEnvironment::require(direction.find(' ') == std::string::npos, "a direction is one word");
    }
    void on(Get, UserConnection*, const std::string& file, int64_t start) noexcept override {
        FuzzEnvironment::require(file.find('$') == std::string::npos, "a file name ends at the first $");
        // NMDC counts the offset of a $Get from 1, so "$Get a$1" gives a start of 0 and "$Get a$0"
        // gives -1.
        FuzzEnvironment::require(start >= -1, "a start counts from 0, or is -1 before the file");
    }
    void on(Supports, UserConnection*, const std::vector<std::string>& names) noexcept override {
        FuzzEnvironment::require(!names.empty(), "a feature list is not empty");
        for (const auto& name : names)
            FuzzEnvironment::require(!name.empty() && name.find(' ') == std::string::npos, "a feature is one word");
    }
    void on(AdcSta, UserConnection*, const AdcCommand& command) noexcept override {
        const auto& params = command.getParameters();
        // The first digit of an ADC status code is its severity, and 2 is fatal. The parameters
        // "240" and a text fail here, while "140" and a text pass. The size and empty tests come
        // first because params[0][0] needs a non-empty first parameter.
        FuzzEnvironment::require(params.size() < 2 || params[0].empty() || params[0][0] != '2',
                                 "a fatal status is an error, not a status");
    }
    void on(PrivateMessage, UserConnection* connection, const vesk::ChatMessagePtr& message) noexcept override {
        FuzzEnvironment::require(message->getFrom()->getUser() == connection->getUser(),
                                 "a private message comes from the connection's user");
    }
};

// A peer online on a hub beside the own user, as a private message needs both.
const vesk::HintedUser& onlinePeer() {
    static const vesk::HintedUser peer = [] {
        // Static, so that the hub and its users outlive this initialiser and the peer stays online
        // for later inputs.
        static vesk::test::HubUserFactory hub("adc://fuzz.example:1511");
        hub.joinSelf("me");
        return vesk::HintedUser(hub.join("peer")->getUser(), hub.client()->getHubUrl());
    }();
    return peer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    vesk::fuzz::makeHubManagers();
    if (size < 1)
        return 0;
    // The size test above must come first: with a size of 0, size - 1 would wrap round to a huge
    // length.
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Declared before the connection and so destroyed after it, as the connection keeps the
    // listener's address and it is not removed.
    EventChecks checks;
    UserConnection connection(false);
    connection.addListener(&checks);
    if (data[0] & 1)
        connection.setFlag(UserConnection::FLAG_NMDC);
    if (data[0] & 2) {
        connection.setUser(onlinePeer().user);
        connection.setHubUrl(onlinePeer().hint);
    }
    // The third bit picks the charset, independently of the other two: a first byte of 5 gives an
    // NMDC connection without a user that uses CP1252.
    connection.setEncoding(data[0] & 4 ? "CP1252" : "UTF-8");
    const vesk::StringTokenizer lines(input, '\n');
    // The same connection takes the lines in turn, so what one line changes in its state is met by
    // the next.
    for (const auto& line : lines.getTokens())
        connection.on(vesk::BufferedSocketListener::Line(), line);
    return 0;
}
