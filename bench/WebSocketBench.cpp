// Requests per second over WebSockets: the bare websocketpp server answering every text message with a
// fixed small JSON (the stack's ceiling here) beside this web server answering a cheap request through its
// whole road (the dispatcher's 412 answer), with the same client at the same load points. Also the time of
// one HTTPS request when the TLS context is reused and when it is built anew.
#include "server/WebServerManager.h"

#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using webserver::WebServerManager;
using webserver::WebServerSettings;

constexpr int serverThreads = 4;
constexpr int clientThreads = 4;
const auto loopback = asio::ip::make_address("127.0.0.1");

uint16_t freePort() {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(loopback, 0));
    return acceptor.local_endpoint().port();
}

// ---- The load client: pipelined masked text frames over raw sockets ----

std::string maskedTextFrame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(4, '\0'); // an all-zero mask leaves the payload as it is
    return frame + payload;
}

class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
public:
    LoadConnection(asio::io_context& context, uint16_t port, const std::string& frame, std::atomic<uint64_t>& answered)
        : socket(context), strand(asio::make_strand(context)), frame(frame), answered(answered) {
        socket.connect(tcp::endpoint(loopback, port));
        socket.set_option(tcp::no_delay(true));
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(socket, asio::buffer(upgrade));
        std::string response;
        asio::read_until(socket, asio::dynamic_buffer(response), "\r\n\r\n");
        pending = response.substr(response.find("\r\n\r\n") + 4);
    }

    void start(int inFlight) {
        asio::dispatch(strand, [self = shared_from_this(), inFlight] {
            self->owed = inFlight;
            self->writeOwed();
            self->readMore();
        });
    }

    void stop() {
        asio::dispatch(strand, [self = shared_from_this()] {
            self->stopped = true;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
    }

private:
    void readMore() {
        socket.async_read_some(asio::buffer(chunk), asio::bind_executor(strand, [self = shared_from_this()](
                                                                                    boost::system::error_code error, size_t size) {
            if (error || self->stopped) {
                return;
            }
            self->pending.append(self->chunk.data(), size);
            self->owed += self->consumeFrames();
            self->writeOwed();
            self->readMore();
        }));
    }

    int consumeFrames() {
        int frames = 0;
        size_t offset = 0;
        while (pending.size() >= offset + 2) {
            size_t length = static_cast<unsigned char>(pending[offset + 1]) & 0x7f;
            size_t header = 2;
            if (length == 126) {
                if (pending.size() < offset + 4) {
                    break;
                }
                length = (static_cast<unsigned char>(pending[offset + 2]) << 8) | static_cast<unsigned char>(pending[offset + 3]);
                header = 4;
            }
            if (pending.size() < offset + header + length) {
                break;
            }
            offset += header + length;
            ++frames;
        }
        pending.erase(0, offset);
        answered += frames;
        return frames;
    }

    void writeOwed() {
        if (writing || owed == 0 || stopped) {
            return;
        }
        outgoing.clear();
        for (; owed > 0; --owed) {
            outgoing += frame;
        }
        writing = true;
        asio::async_write(socket, asio::buffer(outgoing), asio::bind_executor(strand, [self = shared_from_this()](
                                                                                          boost::system::error_code error, size_t) {
            self->writing = false;
            if (!error) {
                self->writeOwed();
            }
        }));
    }

    tcp::socket socket;
    asio::strand<asio::io_context::executor_type> strand;
    const std::string& frame;
    std::atomic<uint64_t>& answered;
    std::array<char, 65536> chunk{};
    std::string pending;
    std::string outgoing;
    int owed = 0;
    bool writing = false;
    bool stopped = false;
};

// Requests answered per second at one load point.
double measureRate(uint16_t port, const std::string& message, int connections, int inFlight) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::atomic<uint64_t> answered{0};
    const auto frame = maskedTextFrame(message);

    std::vector<std::shared_ptr<LoadConnection>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_shared<LoadConnection>(context, port, frame, answered));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < clientThreads; ++i) {
        threads.emplace_back([&] { context.run(); });
    }
    for (auto& client : clients) {
        client->start(inFlight);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = answered.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = answered.load();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    for (auto& client : clients) {
        client->stop();
    }
    work.reset();
    context.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(after - before) / elapsed.count();
}

// ---- The bare stack ----

class BareServer {
public:
    using Server = websocketpp::server<websocketpp::config::asio>;

    BareServer() {
        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        server.init_asio(&context);
        server.set_reuse_addr(true);
        server.set_message_handler([this](websocketpp::connection_hdl handle, Server::message_ptr) {
            websocketpp::lib::error_code ignored;
            server.send(handle, answer, websocketpp::frame::opcode::text, ignored);
        });
        server.listen(tcp::endpoint(loopback, 0));
        server.start_accept();
        boost::system::error_code error;
        port = server.get_local_endpoint(error).port();
        for (int i = 0; i < serverThreads; ++i) {
            threads.emplace_back([this] { context.run(); });
        }
    }

    ~BareServer() {
        websocketpp::lib::error_code ignored;
        server.stop_listening(ignored);
        context.stop();
        for (auto& thread : threads) {
            thread.join();
        }
    }

    uint16_t port = 0;

private:
    const std::string answer = R"({"callback_id":1,"code":412,"error":{"message":"Unsupported API version"}})";
    asio::io_context context;
    Server server;
    std::vector<std::thread> threads;
};

// ---- This web server ----

class OurServer {
public:
    OurServer() {
        char pattern[] = "/tmp/websocket-bench-XXXXXX";
        directory = std::string(mkdtemp(pattern)) + "/";
        vesk::Util::initialize(directory);
        const auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                             directory + "key.pem' -out '" + directory + "cert.pem' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "openssl failed\n");
            std::exit(1);
        }
        std::FILE* index = std::fopen((directory + "index.html").c_str(), "w");
        std::fputs("<html>index</html>", index);
        std::fclose(index);

        vesk::SettingsManager::newInstance();
        vesk::LogManager::newInstance();
        WebServerManager::newInstance();
        auto& server = *WebServerManager::getInstance();
        server.getFileServer().setResourcePath(directory);
        plainPort = freePort();
        tlsPort = freePort();
        set(WebServerSettings::PLAIN_PORT, plainPort);
        set(WebServerSettings::PLAIN_BIND_ADDRESS, "127.0.0.1");
        set(WebServerSettings::TLS_PORT, tlsPort);
        set(WebServerSettings::TLS_BIND_ADDRESS, "127.0.0.1");
        set(WebServerSettings::TLS_CERT_PATH, certificatePath());
        set(WebServerSettings::TLS_CERT_KEY_PATH, directory + "key.pem");
        set(WebServerSettings::SERVER_THREADS, serverThreads);
        if (!server.startServer(nullptr)) {
            std::fprintf(stderr, "the web server did not start\n");
            std::exit(1);
        }
    }

    ~OurServer() {
        WebServerManager::getInstance()->stopServer();
        WebServerManager::deleteInstance();
        vesk::LogManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    std::string certificatePath() const { return directory + "cert.pem"; }

    uint16_t plainPort = 0;
    uint16_t tlsPort = 0;

private:
    static void set(WebServerSettings::Setting setting, const nlohmann::json& value) {
        auto& settings = WebServerManager::getInstance()->getSettings();
        settings.setItemValue(settings.getSettingItems()[setting], value);
    }

    std::string directory;
};

BareServer& bareServer() {
    static BareServer server;
    return server;
}

OurServer& ourServer() {
    static OurServer server;
    return server;
}

const std::string request = R"({"path":"api/v2/sessions/self","method":"GET","callback_id":1})";

// Both servers at one load point, measured in turns and best of three, since other work on the machine
// moves single figures a lot; the ratio is this server's rate over the bare stack's.
void BM_LoadPoint(benchmark::State& state) {
    const auto connections = static_cast<int>(state.range(0));
    const auto inFlight = static_cast<int>(state.range(1));
    double bare = 0;
    double ours = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 3; ++turn) {
            bare = std::max(bare, measureRate(bareServer().port, request, connections, inFlight));
            ours = std::max(ours, measureRate(ourServer().plainPort, request, connections, inFlight));
        }
    }
    state.counters["bare_stack_rps"] = bare;
    state.counters["web_server_rps"] = ours;
    state.counters["ratio"] = ours / bare;
}

BENCHMARK(BM_LoadPoint)->Args({1, 1})->Args({1, 16})->Args({64, 16})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- HTTPS requests with the TLS context reused or built anew ----

void httpsRequest(uint16_t port) {
    asio::io_context context;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(context, tls);
    stream.next_layer().connect(tcp::endpoint(loopback, port));
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string response;
    boost::system::error_code error;
    asio::read(stream, asio::dynamic_buffer(response), error);
    benchmark::DoNotOptimize(response);
}

// A new modification time makes the server build its context again, as it did for every connection.
void touch(const std::string& path) {
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, path.c_str(), now, 0);
}

void BM_HttpsRequest(benchmark::State& state) {
    auto& server = ourServer();
    const bool fresh = state.range(0) != 0;
    for (auto _ : state) {
        if (fresh) {
            touch(server.certificatePath());
        }
        httpsRequest(server.tlsPort);
    }
    state.SetLabel(fresh ? "fresh context" : "reused context");
}

BENCHMARK(BM_HttpsRequest)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
