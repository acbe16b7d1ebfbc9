#ifndef TORVANE_TESTS_SCRIPTEDHTTPSERVER_H
#define TORVANE_TESTS_SCRIPTEDHTTPSERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

struct TestCertificate;

// An HTTP server on 127.0.0.1 with a free port, plain or TLS, that answers every request with the
// raw bytes its handler returns, or writes in pieces, and then closes the connection: responses can
// be as broken or as slow as a test needs. Connections are served one at a time, in order, on the server's own thread; the
// requests are recorded.
class ScriptedHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        // The request line and headers, with their "\r\n" and the empty line.
        std::string head;
        std::string body;

        // The value of the first header of that name (any case); empty when there is none.
        std::string header(const std::string& name) const;
    };
    // The bytes to send; the handler runs on the server's thread and may wait there.
    using Handler = std::function<std::string(const Request&)>;
    // Sends bytes to the client at once; false once the client has gone.
    using Writer = std::function<bool(const std::string& bytes)>;
    // Writes the answer itself, piece by piece; the connection closes when it returns.
    using StreamHandler = std::function<void(const Request&, const Writer&)>;

    // With a certificate, the server speaks TLS with it; the certificate must outlive the server.
    explicit ScriptedHttpServer(Handler handler, const TestCertificate* certificate = nullptr);
    explicit ScriptedHttpServer(StreamHandler handler, const TestCertificate* certificate = nullptr);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t port() const noexcept { return boundPort; }
    // "http://127.0.0.1:PORT" + path, or https and the host given.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::vector<Request> requests() const;

    // A complete answer with a Content-Length.
    static std::string answer(const std::string& body, const std::string& status = "200 OK",
                              const std::string& headers = {});
    static std::string redirect(const std::string& location, const std::string& status = "302 Found");

private:
    struct Impl;
    // Records the request, then lets the handler answer.
    void serve(const Request& request, const Writer& write);

    std::unique_ptr<Impl> impl;
    uint16_t boundPort = 0;
    bool tls;
    mutable std::mutex requestLock;
    std::vector<Request> received;
    std::thread thread;
};

} // namespace vesk::test

#endif
