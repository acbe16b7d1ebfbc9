// Hostile input to a buffered socket over a real loopback connection: line framing with each
// separator, zlib streams switched on by a line, data blocks of a count and unlimited ones with
// rollback. The first byte picks the separator and in how many pieces the rest arrives: what the
// peer sends before it closes, each piece after a pause, so that lines and modes span reads.
#include "support/FuzzEnvironment.h"

#include <torvane/BufferedSocket.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>
#include <torvane/Util.h>

#include "support/LoopbackListener.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace vesk;
using vesk::fuzz::FuzzEnvironment;

constexpr int commandLimit = 256;

// Switches modes as protocol handlers do, and records how the connection ended.
class FramingOwner : public BufferedSocketListener {
public:
    FramingOwner(BufferedSocket& socket, char separator) : socket(socket), separator(separator) {}

    void on(Connected) noexcept override { mark(connected); }
    void on(Line, const std::string& line) noexcept override {
        FuzzEnvironment::require(!line.empty(), "no empty line is delivered");
        FuzzEnvironment::require(separator == 0 || line.find(separator) == std::string::npos,
                                 "a line never holds its separator");
        if (line == "$ZOn" || line == "IZON")
            socket.setReadMode(BufferedSocket::ZPipe);
        else if (line.rfind("$Data ", 0) == 0)
            // The socket takes a count of 1 byte or more (or none), as its callers give it.
            socket.setDataMode(static_cast<int64_t>(static_cast<uint64_t>(Util::toInt64(line.substr(6))) % 4096) + 1);
        else if (line == "$Raw")
            socket.setDataMode();
    }
    void on(Data, const uint8_t*, size_t length) noexcept override {
        FuzzEnvironment::require(socket.getMode() == BufferedSocket::Data, "data arrives in data mode only");
        FuzzEnvironment::require(length > 0, "no empty data block");
        if (rawBlocks++ % 2 == 1)
            socket.setLineMode(length % 8);
    }
    void on(Failed, const std::string&) noexcept override {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
        changed.notify_all();
    }

    bool waitConnected() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return connected || failures > 0; }) &&
               connected;
    }

    void waitFailed() {
        std::unique_lock<std::mutex> lock(mutex);
        FuzzEnvironment::require(changed.wait_for(lock, std::chrono::seconds(5), [this] { return failures > 0; }),
                                 "a closed connection fails the socket");
        FuzzEnvironment::require(failures == 1, "a socket fails once");
    }

private:
    void mark(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }

    BufferedSocket& socket;
    const char separator;
    size_t rawBlocks = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    int failures = 0;
};

test::LoopbackListener& listener() {
    static test::LoopbackListener server;
    return server;
}

// Connections come from a different loopback address each time, so that the closed ones waiting
// out their time do not use up the ports of one address pair.
std::string nextSourceAddress() {
    static unsigned next = 0;
    return "127.0.0." + std::to_string(2 + next++ % 250);
}

// Stops early when the socket has failed the connection at what came before (a reset).
void sendInPieces(Socket& peer, const std::string& bytes, size_t pieces) {
    const size_t pieceSize = bytes.size() / pieces + 1;
    try {
        for (size_t start = 0; start < bytes.size(); start += pieceSize) {
            if (start > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            test::sendAll(peer, bytes.substr(start, pieceSize));
        }
    } catch (const SocketException&) {
    }
}

void setUp() {
    static const bool done = [] {
        FuzzEnvironment::get();
        ConnectivityManager::newInstance();
        SettingsManager::getInstance()->setInt(SettingsManager::MaxCommandLength, commandLimit);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    setUp();
    const char separators[] = {0, '|', '\n'};
    const char separator = separators[data[0] % 3];
    const int liveBefore = BufferedSocket::liveCount;
    SettingsManager::getInstance()->setStr(SettingsManager::BindAddress, nextSourceAddress());

    auto* socket = new BufferedSocket(separator, true);
    FramingOwner owner(*socket, separator);
    socket->addListener(&owner);
    socket->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), listener().getPort(), false, false, false);
    auto peer = listener().accept();
    if (peer && owner.waitConnected()) {
        sendInPieces(*peer, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] / 3 % 4);
        peer->disconnect();
        owner.waitFailed();
    }
    socket->removeListener(&owner);
    socket->shutdown();
    while (BufferedSocket::liveCount != liveBefore)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    return 0;
}
