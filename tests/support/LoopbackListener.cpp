/*
 * Gives socket tests a loopback server, port probes and blocking transfers over non-blocking
 * sockets. Each wait loop sets a deadline ten seconds ahead and waits in short slices, so a silent
 * peer ends the loop instead of hanging the test.
 */
#include "support/LoopbackListener.h"

#include <chrono>
#include <thread>

namespace vesk::test {

namespace {

constexpr auto patience = std::chrono::seconds(10);
// The longest single wait on a socket before the deadline is looked at again.
constexpr uint64_t stepMilliseconds = 100;

bool timeLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() < deadline;
}

} // namespace

LoopbackListener::LoopbackListener(bool withIpv6) {
    listening.setBindAddress4("127.0.0.1");
    listening.setBindAddress6("::1");
    listening.setV4Only(!withIpv6);
    // Port "0" lets the system choose; listen returns the port it got.
    port = listening.listen("0");
}

std::unique_ptr<Socket> LoopbackListener::accept() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (timeLeft(deadline)) {
        if (listening.wait(stepMilliseconds, true, false).first) {
            auto accepted = std::make_unique<Socket>();
            accepted->accept(listening);
            return accepted;
        }
    }
    return nullptr;
}

bool ipv6LoopbackAvailable() {
    try {
        Socket probe;
        probe.setBindAddress6("::1");
        probe.setBindAddress4("");
        probe.listen("0");
        return probe.hasV6Descriptor();
    } catch (const SocketException&) {
        return false;
    }
}

std::string freeLoopbackPort() {
    Socket probe;
    probe.setV4Only(true);
    // The probe closes on return, which frees the port for the caller but also for any other
    // process.
    probe.setBindAddress4("127.0.0.1");
    return probe.listen("0");
}

bool waitForLoopbackPort(const std::string& port) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (timeLeft(deadline)) {
        try {
            // A new socket for each attempt, so that a failed connection leaves nothing behind for
            // the next.
            Socket probe;
            probe.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port, "");
            if (probe.waitForConnect(stepMilliseconds))
                return true;
        } catch (const SocketException&) {
            // Not listening yet.
        }
        // A refused connection fails at once, so without this pause the loop would spin until the
        // port opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void sendAll(Socket& socket, const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    size_t sent = 0;
    while (sent < bytes.size() && timeLeft(deadline)) {
        // A write may take only part of the bytes, so the next one starts after what was sent.
        // When the time runs out the rest stays unsent and no error is raised.
        const int result = socket.write(bytes.data() + sent, bytes.size() - sent);
        if (result > 0)
            sent += static_cast<size_t>(result);
        else
            socket.wait(stepMilliseconds, false, true);
    }
}

std::string receive(Socket& socket, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count && timeLeft(deadline)) {
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next call. For a count of 70000, a full first read of 65536 leaves at most 4464 for the
        // second.
        const int result = socket.read(buffer, std::min(sizeof(buffer), count - bytes.size()));
        // Zero means that the peer closed; a negative result means nothing to read yet, so the
        // loop waits.
        if (result == 0)
            break;
        if (result > 0)
            bytes.append(buffer, static_cast<size_t>(result));
        else
            socket.wait(stepMilliseconds, true, false);
    }
    return bytes;
}

std::string receiveUntilClosed(Socket& socket) {
    // No string reaches npos bytes, so only the close or the deadline ends the reading.
    return receive(socket, std::string::npos);
}

} // namespace vesk::test
