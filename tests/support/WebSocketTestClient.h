#ifndef TORVANE_TESTS_WEBSOCKETTESTCLIENT_H
#define TORVANE_TESTS_WEBSOCKETTESTCLIENT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

// A blocking WebSocket client of 127.0.0.1, plain or TLS (the certificate is not checked). It
// answers pings only while it reads, so a test that stops reading stands for a peer that stopped
// answering.
class WebSocketTestClient {
public:
    struct Close {
        uint16_t code = 0;
        std::string reason;
    };

    // A receive buffer of that many bytes (0: the system's) stands for a peer whose reading is slow
    // to take in what the server sends.
    WebSocketTestClient(uint16_t port, const std::string& target = "/", bool tls = false, int receiveBuffer = 0);
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    void send(const std::string& text);
    // The messages as text frames in one write on a plain connection, so that the server reads
    // them in one go: a client that sent more before it heard of a close.
    void sendTogether(const std::vector<std::string>& texts);
    // The next text message; empty when the server closed the connection instead.
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads the frames that follow, answering none, until the server's close frame; says with which
    // code and reason it closed.
    Close readClose(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    class Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace vesk::test

#endif
