/*
 * Checks how HttpsSocket opens a tunnel through an HTTP proxy, by the error it throws and the
 * CONNECT request it sends. ScriptedTunnelProxy plays the proxy on a thread of its own: it reads
 * the request, stores it, sends a fixed answer and holds the connection until release(). The test
 * thread and the proxy thread share the stored request and the released flag under one mutex.
 */
#include <torvane/HttpsSocket.h>

#include "support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A proxy on 127.0.0.1 that takes one CONNECT request, gives the answer and then holds the
// connection open until the test is done with it, so that a client still waiting for more of
// the answer ends only when the proxy gives up and closes.
class ScriptedTunnelProxy {
public:
    explicit ScriptedTunnelProxy(std::string answer) : answer(std::move(answer)) {
        // The thread starts in the body, when every member already exists, because serve() uses
        // the mutex, the condition and the flag at once.
        thread = std::thread([this] { serve(); });
    }

    ~ScriptedTunnelProxy() {
        // Without the release, join() could wait out the full hold time of serve().
        release();
        thread.join();
    }

    const std::string& getPort() const { return listener.getPort(); }
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    void serve() {
        auto peer = listener.accept();
        if (!peer)
            return;
        std::string head;
        // Reading byte by byte stops exactly at the empty line. An empty result means that nothing
        // more comes, so the thread ends without answering.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = test::receive(*peer, 1);
            if (byte.empty())
                return;
            head += byte;
        }
        {
            // The request is stored before the answer goes out, so a client that has seen the
            // answer finds request() filled.
            std::lock_guard<std::mutex> lock(mutex);
            received = head;
        }
        test::sendAll(*peer, answer);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a release() that came before the wait; the limit of 5 seconds
        // keeps a stuck test from hanging.
        changed.wait_for(lock, 5s, [this] { return released; });
    }

    test::LoopbackListener listener;
    const std::string answer;
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    bool released = false;
    std::thread thread;
};

class HttpsSocketTest : public ::testing::Test {
protected:
    // Writing to a connection that the other side has closed raises SIGPIPE, which by default
    // would end the whole test process.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(HttpsSocketTest, TheProxysAnswerOpensOrRefusesTheTunnel) {
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    };
    const Case cases[] = {
        { "lines ended by CR LF", "HTTP/1.1 200 Connection established\r\n\r\n", "" },
        { "lines ended by a bare LF", "HTTP/1.1 200 Connection established\n\n", "" },
        { "headers, bare LF", "HTTP/1.0 200 OK\nProxy-Agent: test\n\n", "" },
        { "refused, bare LF", "HTTP/1.1 403 Forbidden\n\n", "The proxy refused the tunnel: HTTP/1.1 403 Forbidden" },
        { "refused, CR LF", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
          "The proxy refused the tunnel: HTTP/1.1 407 Proxy Authentication Required" },
        // What is left of it would be taken for the server's first TLS bytes.
        { "granted, with headers beyond the limit", "HTTP/1.1 200 Connection established\r\nX-Filler: " +
              std::string(9000, 'a') + "\r\n\r\n", "The proxy's answer to the tunnel request is too long" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTunnelProxy proxy(c.answer);
        HttpsSocket socket("files.example.invalid", "443", true);
        // It stays empty when connect() does not throw. The proxy sends nothing after its answer,
        // so connect() has to return without waiting for a TLS reply.
        std::string error;
        try {
            socket.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), proxy.getPort(), "");
        } catch (const SocketException& e) {
            error = e.getError();
        }
        proxy.release();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(proxy.request(),
                  "CONNECT files.example.invalid:443 HTTP/1.1\r\nHost: files.example.invalid:443\r\n\r\n");
    }
}

} // namespace
} // namespace vesk
