// UBD and UBN commands as they come from hubs and by UDP, while the connection "tok" holds the
// upload of a first chunk of a shared file for its next request, as a bundle's downloader has it:
// no fault, and once the connection is gone and every bundle has been idle for eleven seconds none
// is left and none of their tokens stays registered.
#include "support/FuzzEnvironment.h"
#include "support/UploadShare.h"

#include <torvane/AdcCommand.h>
#include <torvane/ConnectionManager.h>
#include <torvane/StringTokenizer.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/UserConnection.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;

// A connection that has sent the first 1,000 bytes of a file: its upload waits as a held chunk.
// The connection deletes itself when it fails, as the socket's last event.
vesk::UserConnection& connectionWithHeldChunk() {
    const auto& share = vesk::fuzz::uploadShare();
    auto& connection = *new vesk::UserConnection(false);
    connection.setUser(share.peer.user);
    connection.setHubUrl(share.peer.hint);
    connection.setToken("tok");
    connection.setFlag(vesk::UserConnection::FLAG_UPLOAD);
    vesk::UploadManager::getInstance()->addConnection(&connection);
    connection.on(vesk::BufferedSocketListener::Line(), "CGET file /Share/a.bin 0 1000");
    FuzzEnvironment::require(connection.getState() == vesk::UserConnection::STATE_RUNNING, "the chunk is sent");
    connection.on(vesk::BufferedSocketListener::BytesSent(), 1000, 1000);
    connection.on(vesk::BufferedSocketListener::TransmitDone());
    return connection;
}

void tick(vesk::UploadManager& uploads) { uploads.on(vesk::TimerManagerListener::Second(), vesk::TimerManager::getTick()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& connection = connectionWithHeldChunk();
    auto& uploads = *vesk::UploadManager::getInstance();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::set<std::string> tokens;
    const vesk::StringTokenizer lines(input, '\n');
    for (const auto& line : lines.getTokens()) {
        try {
            const vesk::AdcCommand command(line, false);
            std::string token;
            if (command.getParam("BU", 0, token))
                tokens.insert(token);
            if (command.getCommand() == vesk::AdcCommand::CMD_UBN) {
                uploads.onUBN(command);
            } else {
                uploads.onUBD(command);
            }
        } catch (const vesk::ParseException&) {
        }
    }
    // One second with the chunk attached, as the speeds are counted.
    tick(uploads);
    connection.on(vesk::BufferedSocketListener::Failed(), "closed");
    for (int second = 0; second < 11; ++second)
        tick(uploads);
    for (const auto& token : tokens) {
        FuzzEnvironment::require(!uploads.findBundle(token), "an idle bundle goes");
        FuzzEnvironment::require(!vesk::ConnectionManager::getInstance()->tokens.hasToken(token, 0),
                                 "a gone bundle's token is free");
    }
    FuzzEnvironment::require(uploads.getUploadCount() == 0, "no upload outlives its connection");
    return 0;
}
