// Requests per second over WebSockets: this web server answering GET system/stats on sockets that are
// logged in (the router, the session, its module and the route all run) beside the bare websocketpp
// server answering every text message with the same body (the stack's ceiling here), with the same
// client at the same load points. Only answers with the status 200 count. Also the time of one HTTPS
// request when the TLS context is reused and when it is built anew.
#include "support/BenchWebServer.h"

#include "api/WebUser.h"
#include "api/WebUserManager.h"
#include "server/WebServerManager.h"

#include "server/StrandWrappedHandlerExecutor.h"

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
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using webserver::WebServerManager;

constexpr int serverThreads = 4;
constexpr int clientThreads = 4;
const auto loopback = asio::ip::make_address("127.0.0.1");

// ---- The load client: pipelined masked text frames over raw sockets ----

std::string maskedTextFrame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    frame.append(4, '\0'); // an all-zero mask leaves the payload as it is
    return frame + payload;
}

// The payload of the first whole unmasked frame at the start of the buffer, and its length with the
// header; a length of 0 while the frame is incomplete.
std::pair<std::string_view, size_t> firstFrame(std::string_view buffer) {
    if (buffer.size() < 2) {
        return {{}, 0};
    }
    size_t length = static_cast<unsigned char>(buffer[1]) & 0x7f;
    size_t header = 2;
    if (length == 126) {
        if (buffer.size() < 4) {
            return {{}, 0};
        }
        length = (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
        header = 4;
    }
    if (buffer.size() < header + length) {
        return {{}, 0};
    }
    return {buffer.substr(header, length), header + length};
}

// The "code" member of an answer; 0 without one.
int answerCode(std::string_view answer) {
    const std::string_view key = "\"code\":";
    const auto at = answer.find(key);
    if (at == std::string_view::npos) {
        return 0;
    }
    return std::atoi(std::string(answer.substr(at + key.size(), 3)).c_str());
}

// The answers that counted and those that did not, over all connections of one load point.
struct Tally {
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> failed{0};
};

class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
public:
    // Connects and upgrades; with a login message, sends it and waits for its 204 first.
    LoadConnection(asio::io_context& context, uint16_t port, const std::string& frame, Tally& tally,
                   const std::string& loginMessage)
        : socket(context), strand(asio::make_strand(context)), frame(frame), tally(tally) {
        socket.connect(tcp::endpoint(loopback, port));
        socket.set_option(tcp::no_delay(true));
        const std::string upgrade =
            "GET /api/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(socket, asio::buffer(upgrade));
        std::string response;
        asio::read_until(socket, asio::dynamic_buffer(response), "\r\n\r\n");
        pending = response.substr(response.find("\r\n\r\n") + 4);
        if (!loginMessage.empty()) {
            logIn(loginMessage);
        }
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

    // Sends one frame and waits for the answer that has a status code (events are skipped); its text.
    std::string ask(const std::string& message) {
        asio::write(socket, asio::buffer(message));
        for (;;) {
            const auto [answer, size] = firstFrame(pending);
            if (size == 0) {
                const auto read = socket.read_some(asio::buffer(chunk));
                pending.append(chunk.data(), read);
                continue;
            }
            std::string text(answer);
            pending.erase(0, size);
            if (answerCode(text) != 0) {
                return text;
            }
        }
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

    void logIn(const std::string& message) {
        const auto answer = ask(maskedTextFrame(message));
        if (answerCode(answer) != 204) {
            throw std::runtime_error("the socket login was answered " + answer);
        }
    }

    int consumeFrames() {
        int frames = 0;
        size_t offset = 0;
        for (;;) {
            const auto [answer, size] = firstFrame(std::string_view(pending).substr(offset));
            if (size == 0) {
                break;
            }
            (answerCode(answer) == 200 ? tally.succeeded : tally.failed)++;
            offset += size;
            ++frames;
        }
        pending.erase(0, offset);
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
    Tally& tally;
    std::array<char, 65536> chunk{};
    std::string pending;
    std::string outgoing;
    int owed = 0;
    bool writing = false;
    bool stopped = false;
};

// A login message for each connection; empty ones for a server without logins.
using LoginMessages = std::vector<std::string>;

// Successful answers per second at one load point; throws when any answer was not a 200.
double measureRate(uint16_t port, const std::string& message, int connections, int inFlight,
                   const LoginMessages& logins) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    Tally tally;
    const auto frame = maskedTextFrame(message);

    std::vector<std::shared_ptr<LoadConnection>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_shared<LoadConnection>(context, port, frame, tally, logins.at(i)));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < clientThreads; ++i) {
        threads.emplace_back([&] { context.run(); });
    }
    for (auto& client : clients) {
        client->start(inFlight);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = tally.succeeded.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = tally.succeeded.load();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    for (auto& client : clients) {
        client->stop();
    }
    work.reset();
    context.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    if (tally.failed > 0) {
        throw std::runtime_error(std::to_string(tally.failed.load()) + " answers were not a 200");
    }
    return static_cast<double>(after - before) / elapsed.count();
}

// ---- The bare stack ----

class BareServer {
public:
    using Server = websocketpp::server<websocketpp::config::asio>;

    explicit BareServer(std::string body) : answer(std::move(body)) {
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
    const std::string answer;
    asio::io_context context;
    Server server;
    std::vector<std::thread> threads;
};

// ---- This web server ----

class OurServer : public vesk::bench::BenchWebServer {
public:
    OurServer() : BenchWebServer("websocket-bench", serverThreads), user(addUser("bench", "bench-password")) {}


    // New sessions of the bench user, each with the message that attaches a socket to it. The
    // sessions come from refresh tokens, so that the password hashing stays out of the figures.
    LoginMessages openSessions(int count) {
        auto& users = WebServerManager::getInstance()->getUserManager();
        LoginMessages messages;
        for (int i = 0; i < count; ++i) {
            const auto session = users.authenticateRefreshToken(users.createRefreshToken(user),
                                                                webserver::Session::TYPE_PLAIN, 60, "127.0.0.1");
            sessions.push_back(session);
            const nlohmann::json message = {{"method", "POST"},
                                            {"path", "sessions/socket"},
                                            {"data", {{"auth_token", session->getToken()}}},
                                            {"callback_id", 0}};
            messages.push_back(message.dump());
        }
        return messages;
    }

    void closeSessions() {
        for (const auto& session : sessions) {
            WebServerManager::getInstance()->getUserManager().logoutSession(session);
        }
        sessions.clear();
    }

private:
    webserver::WebUserPtr user;
    std::vector<webserver::SessionPtr> sessions;
};

OurServer& ourServer() {
    static OurServer server;
    return server;
}

const std::string request = R"({"path":"system/stats","method":"GET","callback_id":1})";

// This server's answer to the request, as the bare stack is to send it.
std::string answerOfOurServer() {
    auto& server = ourServer();
    asio::io_context context;
    Tally tally;
    const auto frame = maskedTextFrame(request);
    const auto logins = server.openSessions(1);
    LoadConnection connection(context, server.plainPort, frame, tally, logins.front());
    const auto answer = connection.ask(frame);
    server.closeSessions();
    if (answerCode(answer) != 200) {
        std::fprintf(stderr, "system/stats was answered: %s\n", answer.c_str());
        std::exit(1);
    }
    return answer;
}

BareServer& bareServer() {
    static BareServer server(answerOfOurServer());
    return server;
}

// Both servers at one load point, measured in alternating turns; the medians of three turns and the
// ratio of this server's rate over the bare stack's.
void BM_LoadPoint(benchmark::State& state) {
    const auto connections = static_cast<int>(state.range(0));
    const auto inFlight = static_cast<int>(state.range(1));
    const LoginMessages withoutLogin(connections);
    std::vector<double> bare;
    std::vector<double> ours;
    for (auto _ : state) {
        for (int turn = 0; turn < 3; ++turn) {
            try {
                bare.push_back(measureRate(bareServer().port, request, connections, inFlight, withoutLogin));
                ours.push_back(measureRate(ourServer().plainPort, request, connections, inFlight,
                                           ourServer().openSessions(connections)));
                ourServer().closeSessions();
            } catch (const std::exception& e) {
                state.SkipWithError(e.what());
                return;
            }
        }
    }
    const auto median = [](std::vector<double> figures) {
        std::sort(figures.begin(), figures.end());
        return figures[figures.size() / 2];
    };
    state.counters["bare_stack_rps"] = median(bare);
    state.counters["web_server_rps"] = median(ours);
    state.counters["ratio"] = median(ours) / median(bare);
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
