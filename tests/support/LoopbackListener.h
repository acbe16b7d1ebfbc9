#ifndef TORVANE_TESTS_LOOPBACKLISTENER_H
#define TORVANE_TESTS_LOOPBACKLISTENER_H

#include <torvane/Socket.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vesk::test {

// A TCP server on 127.0.0.1 (and ::1 when asked) with a free port: the other end of the
// connections that socket tests make.
class LoopbackListener {
public:
    explicit LoopbackListener(bool withIpv6 = false);

    const std::string& getPort() const { return port; }
    Socket& getSocket() { return listening; }

    // The next connection, waited for a few seconds at most; null when none came.
    std::unique_ptr<Socket> accept();

private:
    Socket listening;
    std::string port;
};

// Whether this machine can bind ::1; tests of both families skip without it.
bool ipv6LoopbackAvailable();

// A port on 127.0.0.1 that was free a moment ago, for programs that must be given one.
std::string freeLoopbackPort();
// Waits until something accepts connections on the port of 127.0.0.1; false after a few seconds.
bool waitForLoopbackPort(const std::string& port);

// Blocking helpers over a non-blocking socket, bounded by a few seconds of real time.
void sendAll(Socket& socket, const std::string& bytes);
// Up to the count; fewer when the peer closes or the time runs out.
std::string receive(Socket& socket, size_t count);
// Everything until the peer closes.
std::string receiveUntilClosed(Socket& socket);

} // namespace vesk::test

#endif
