#ifndef TORVANE_HTTPSSOCKET_H
#define TORVANE_HTTPSSOCKET_H

#include "SSLSocket.h"

#include <string>

namespace vesk {

// A TLS socket to a web server: made from HttpsContext and checked against the server's name.
// Through an HTTP proxy, connect first asks the proxy with CONNECT for a tunnel to the server and
// waits (up to 30 seconds) for its answer, so the proxy only ever sees the encrypted stream.
class HttpsSocket : public SSLSocket {
public:
    HttpsSocket(const std::string& host, const std::string& port, bool throughProxy);

    // The address and port are the proxy's when the socket goes through one.
    void connect(const AddressInfo& address, const std::string& port, const std::string& localPort) override;

private:
    void openTunnel();

    std::string host;
    std::string port;
    bool throughProxy;
};

} // namespace vesk

#endif
