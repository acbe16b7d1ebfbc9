#include "support/ScriptedPeer.h"

namespace vesk::test {

ScriptedPeer::ScriptedPeer(std::vector<Step> script, bool holdOpen)
    : player([this, script = std::move(script), holdOpen]() mutable { play(std::move(script), holdOpen); }) {}

ScriptedPeer::~ScriptedPeer() {
    finish();
}

void ScriptedPeer::play(std::vector<Step> script, bool holdOpen) {
    try {
        auto connection = listener.accept();
        if (!connection)
            return;
        for (const Step& step : script) {
            const std::string read = receive(*connection, step.expect);
            {
                std::lock_guard<std::mutex> lock(receivedLock);
                bytes += read;
            }
            if (read.size() < step.expect)
                return;
            sendAll(*connection, step.answer);
        }
        if (holdOpen) {
            const std::string rest = receiveUntilClosed(*connection);
            std::lock_guard<std::mutex> lock(receivedLock);
            bytes += rest;
        }
    } catch (const SocketException&) {
        // The other side went away mid-script; what was read so far stands.
    }
}

std::string ScriptedPeer::received() const {
    std::lock_guard<std::mutex> lock(receivedLock);
    return bytes;
}

std::string ScriptedPeer::finish() {
    if (player.joinable())
        player.join();
    return received();
}

} // namespace vesk::test
