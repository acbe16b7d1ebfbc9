/*
 * Measures how fast the socket layer moves bytes between two sockets in one process.
 * socketTransfer builds a Connection, queues a ZeroStream on the sender and blocks until the
 * receiver's Endpoint has counted the expected bytes. Socket events set flags under the Endpoint's
 * mutex, and the measuring thread waits for those flags on its condition variable.
 */
#include "SocketTransfer.h"


#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace vesk::bench {

using namespace std::chrono_literals;

// length is the room on entry and the count on return. With 100 bytes left and a length of 64, the
// calls give 64, then 36, then 0.
size_t ZeroStream::read(void*, size_t& length) {
    const auto count = static_cast<size_t>(std::min<uint64_t>(length, left));
    left -= count;
    length = count;
    return count;
}

void Endpoint::on(Data, const uint8_t*, size_t length) noexcept {
    // target starts at UINT64_MAX, so nothing completes until send has set the real size.
    if ((received += length) >= target)
        mark(complete);
}

void Endpoint::on(Failed, const std::string& error) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    failure = error;
    changed.notify_all();
}

bool Endpoint::waitFor(const bool& flag) {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag is a reference, so it is read afresh at each wake-up. The final test separates
    // success from a failure, which also ends the wait; a flag already set wins over a later
    // failure.
    return changed.wait_for(lock, 60s, [&] { return flag || !failure.empty(); }) && flag;
}

void Endpoint::mark(bool& flag) {
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
    changed.notify_all();
}

Connection::Connection(Socket& listener, const std::string& port, bool throttled, const std::string& pinnedKeyprint) {
    const bool secure = !pinnedKeyprint.empty();
    // Listening starts before connect, so that the Connected event cannot be missed.
    sender->addListener(&senderEvents);
    sender->setThrottled(throttled);
    sender->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port, secure, false, false, pinnedKeyprint);
    if (!listener.wait(10000, true, false).first)
        return;
    receiver->addListener(&receiverEvents);
    // Data mode before the first byte: a TLS client sends as soon as its side of the handshake is done.
    BufferedSocket* accepted = receiver;
    receiver->queueCall([accepted] { accepted->setDataMode(); });
    receiver->accept(listener, secure, false, [](const std::string&) { return true; });
}

Connection::~Connection() {
    // The listeners go first, because the Endpoints are members and die with this object while the
    // sockets end in their own time.
    for (auto [socket, events] : {std::pair(sender, &senderEvents), std::pair(receiver, &receiverEvents)}) {
        socket->removeListener(events);
        socket->disconnect(true);
        socket->shutdown();
    }
}

// True means queued, not sent. The stream is passed by pointer and must outlive the sending.
bool Connection::send(InputStream& stream, uint64_t size) {
    receiverEvents.target = size;
    if (!senderEvents.waitFor(senderEvents.connected))
        return false;
    sender->queueFile(&stream);
    return true;
}

Socket& loopbackListener(std::string& port) {
    static Socket listener;
    // Runs once, on the first call; later calls only copy the stored port.
    static std::string bound = [] {
        listener.setV4Only(true);
        listener.setBindAddress4("127.0.0.1");
        return listener.listen("0");
    }();
    port = bound;
    return listener;
}

void waitForSocketsToEnd(int liveBefore) {
    while (BufferedSocket::liveCount > liveBefore)
        std::this_thread::sleep_for(10ms);
}

double socketTransfer(uint64_t bytes, const std::string& pinnedKeyprint, std::string& tlsInfo, std::string& failure) {
    std::string port;
    Socket& listener = loopbackListener(port);
    ZeroStream stream(bytes);
    const int liveBefore = BufferedSocket::liveCount;
    // The clock also covers connecting, any TLS handshake and the Connection's destructor, so
    // small transfers show a lower rate.
    const auto start = std::chrono::steady_clock::now();
    {
        Connection connection(listener, port, false, pinnedKeyprint);
        if (!connection.send(stream, bytes) ||
            !connection.receiverEvents.waitFor(connection.receiverEvents.complete)) {
            // After a timeout both texts are empty and only the prefix remains.
            failure = "transfer failed: " + connection.senderEvents.failure + connection.receiverEvents.failure;
            return 0;
        }
        tlsInfo = connection.sender->getTlsInfo();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Comes after the time is taken, so this wait does not lower the result.
    waitForSocketsToEnd(liveBefore);
    return bytes / seconds;
}

} // namespace vesk::bench
