// Requests per second of a cheap authenticated route (GET sessions/self on logged-in WebSockets) while
// 16 HTTP clients log in with passwords without pause, beside the same route with no logins. Every
// answer counted is a 200 of its kind. Run the build of one version after the other's, in turns, to
// set two versions side by side.
#include "BenchStatistics.h"
#include "support/BenchWebServer.h"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::bench::median;

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int serverThreads = 4;
constexpr int loginClients = 16;
constexpr int routeClients = 4;
constexpr auto window = std::chrono::seconds(3);
const auto loopback = asio::ip::make_address("127.0.0.1");
const std::string loginBody = R"({"username":"bench","password":"bench password"})";

// One password login over HTTP; true for a 200 answer.
bool httpLogin(asio::io_context& context, uint16_t port) {
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(loopback, port));
    const auto request = "POST /api/v1/sessions/authorize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         "application/json\r\nContent-Length: " +
                         std::to_string(loginBody.size()) + "\r\n\r\n" + loginBody;
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

// A WebSocket that logged in with the password, then asks and waits, one request at a time.
class RouteClient {
public:
    RouteClient(asio::io_context& context, uint16_t port) : socket(context) {
        socket.connect(tcp::endpoint(loopback, port));
        socket.set_option(tcp::no_delay(true));
        const std::string upgrade =
            "GET /api/v1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(socket, asio::buffer(upgrade));
        asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n");
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        const auto login = ask(R"({"path":"sessions/authorize","method":"POST","callback_id":1,"data":)" + loginBody + "}");
        if (login.find(R"("code":200)") == std::string::npos) {
            std::fprintf(stderr, "the socket login failed: %s\n", login.c_str());
            std::exit(1);
        }
    }

    bool askCheapRoute() {
        const auto answer = ask(R"({"path":"sessions/self","method":"GET","callback_id":2})");
        return answer.find(R"("code":200)") != std::string::npos;
    }

private:
    std::string ask(const std::string& payload) {
        send(0x1, payload);
        return readText();
    }

    void send(int opcode, const std::string& payload) {
        std::string frame{static_cast<char>(0x80 | opcode)};
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xFF);
        }
        frame.append(4, '\0'); // an all-zero mask leaves the payload as it is
        asio::write(socket, asio::buffer(frame + payload));
    }

    // The server's pings are answered on the way.
    std::string readText() {
        for (;;) {
            const auto opcode = static_cast<uint8_t>(pending.empty() ? (need(1), pending[0]) : pending[0]) & 0x0F;
            auto payload = readFrame();
            if (opcode == 0x9) {
                send(0xA, payload);
            } else if (opcode == 0x1) {
                return payload;
            }
        }
    }

    void need(size_t bytes) {
        while (pending.size() < bytes) {
            char buffer[4096];
            pending.append(buffer, socket.read_some(asio::buffer(buffer)));
        }
    }

    std::string readFrame() {
        need(2);
        size_t length = static_cast<uint8_t>(pending[1]) & 0x7F;
        size_t header = 2;
        if (length == 126) {
            need(4);
            length = static_cast<size_t>(static_cast<uint8_t>(pending[2])) << 8 | static_cast<uint8_t>(pending[3]);
            header = 4;
        } else if (length == 127) {
            need(10);
            length = 0;
            for (int i = 2; i < 10; ++i) {
                length = length << 8 | static_cast<uint8_t>(pending[i]);
            }
            header = 10;
        }
        need(header + length);
        auto payload = pending.substr(header, length);
        pending.erase(0, header + length);
        return payload;
    }

    tcp::socket socket;
    std::string pending;
};

struct Rates {
    double route = 0;
    double logins = 0;
};

Rates measure(uint16_t port, bool withLogins) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> logins{0};
    std::atomic<uint64_t> answers{0};

    // Logged in before the load starts, so only the route is measured under it.
    asio::io_context context;
    std::vector<std::unique_ptr<RouteClient>> clients;
    for (int i = 0; i < routeClients; ++i) {
        clients.push_back(std::make_unique<RouteClient>(context, port));
    }

    std::vector<std::thread> loginThreads;
    for (int i = 0; withLogins && i < loginClients; ++i) {
        loginThreads.emplace_back([&] {
            asio::io_context loginContext;
            while (!stop) {
                logins += httpLogin(loginContext, port) ? 1 : 0;
            }
        });
    }

    std::vector<std::thread> routeThreads;
    for (auto& client : clients) {
        routeThreads.emplace_back([&stop, &answers, &client] {
            while (!stop) {
                answers += client->askCheapRoute() ? 1 : 0;
            }
        });
    }

    std::this_thread::sleep_for(window);
    const auto routeCount = answers.load();
    const auto loginCount = logins.load();
    stop = true;
    for (auto& thread : routeThreads) {
        thread.join();
    }
    for (auto& thread : loginThreads) {
        thread.join();
    }
    const auto seconds = std::chrono::duration<double>(window).count();
    return {routeCount / seconds, loginCount / seconds};
}


// Rounds alternate between the quiet and the loaded measurement; the figures are their medians.
void BM_CheapRouteWhileLoggingIn(benchmark::State& state) {
    // Stopped here rather than at exit, when the library's error categories may be gone already.
    vesk::bench::BenchWebServer server("login-load-bench", serverThreads);
    server.addUser("bench", "bench password");
    std::vector<double> quiet;
    std::vector<double> loaded;
    std::vector<double> logins;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            quiet.push_back(measure(server.plainPort, false).route);
            const auto rates = measure(server.plainPort, true);
            loaded.push_back(rates.route);
            logins.push_back(rates.logins);
        }
    }
    state.counters["route_rps_quiet"] = median(quiet);
    state.counters["route_rps_with_logins"] = median(loaded);
    state.counters["logins_per_s"] = median(logins);
    state.counters["loaded_over_quiet"] = median(loaded) / median(quiet);
}

BENCHMARK(BM_CheapRouteWhileLoggingIn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
