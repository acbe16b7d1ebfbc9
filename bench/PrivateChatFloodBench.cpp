// A flood of private messages beside a flood of main chat: a scripted ADC hub sends 10,000 private
// messages from one user to a hub client of the web server's registry while a session listens to
// "private_chat_message", and 10,000 main-chat lines of the same user while it listens to
// "hub_message", in alternating rounds of the same run. Each time runs from the moment the hub sends
// the first line to the last event read from the session's socket; every line must come back as its
// event, in order; the hub socket thread's processor time for each flood is reported beside it.
// Afterwards the chat must hold as many messages as PmMessageCache allows (the web
// server's default), and its "message_counts" must show that total.
#include "BenchStatistics.h"
#include "support/BenchApiClient.h"
#include "support/BenchWebServer.h"

#include "api/WebUserManager.h"
#include "server/WebServerManager.h"

#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"

#include <torvane/BufferedSocket.h>
#include <torvane/Client.h>
#include <torvane/CID.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/CryptoManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/PrivateChatManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/UploadManager.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vesk::bench::BenchApiClient;

constexpr size_t floodLines = 10000;
constexpr int rounds = 10;
const std::string senderSid = "AAAC";
const std::string senderCid = "CQBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI";

// What a hub client and its private chats need beside the web server's own instances.
using ChatInstances =
    vesk::test::ScopedInstances<vesk::ConnectivityManager, vesk::ClientManager, vesk::CryptoManager, vesk::ShareManager,
                                vesk::QueueManager, vesk::ConnectionManager, vesk::UploadManager, vesk::SearchManager,
                                vesk::ThrottleManager, vesk::FavoriteManager, vesk::IgnoreManager,
                                vesk::PrivateChatManager>;

[[noreturn]] void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::abort();
}

// The text of a flood's line; the round in it tells the rounds' events apart.
std::string lineText(int round, size_t line) {
    return "round " + std::to_string(round) + " line " + std::to_string(line);
}

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == ' ' ? std::string("\\s") : std::string(1, c);
    }
    return out;
}

// One flood's hub lines: lineOf(escaped text) for every line.
template <typename LineOf>
std::string floodOf(int round, LineOf lineOf) {
    std::string lines;
    lines.reserve(floodLines * 64);
    for (size_t i = 0; i < floodLines; ++i) {
        lines += lineOf(escaped(lineText(round, i))) + "\n";
    }
    return lines;
}

struct Flood {
    std::string event;
    std::string lines;
};

Flood privateFlood(int round) {
    return {"private_chat_message",
            floodOf(round, [](const std::string& text) { return "EMSG " + senderSid + " AAAB " + text + " PM" + senderSid; })};
}

Flood hubFlood(int round) {
    return {"hub_message", floodOf(round, [](const std::string& text) { return "BMSG " + senderSid + " " + text; })};
}

// Reads the socket until every line of the flood has come back as its event; other events are
// passed over. Only the events' names are looked at on the way, the first and last are read whole.
void readFlood(BenchApiClient& client, const Flood& flood, int round) {
    const std::string name = "\"event\":\"" + flood.event + "\"";
    size_t seen = 0;
    while (seen < floodLines) {
        const auto text = client.socket.read(60s);
        if (!text) {
            fail("the socket closed after " + std::to_string(seen) + " " + flood.event + " events");
        }
        // The name stands near the end, after the data: searched from there, the reading costs the
        // same for a large event as for a small one.
        if (text->rfind(name) == std::string::npos) {
            continue;
        }
        if (seen == 0 || seen == floodLines - 1) {
            const auto message = json::parse(*text);
            const auto expected = lineText(round, seen);
            if (message["data"].value("text", std::string()) != expected) {
                fail(flood.event + " " + std::to_string(seen) + " is not \"" + expected + "\": " + *text);
            }
        }
        ++seen;
    }
}


// The processor time the hub's socket thread spends on one flood, from after its first line to
// after its last: the work of the chat path, told apart from the machine's load. Listening last on
// the hub client, it sees each line after the chats and the web API have handled it.
class SocketThreadTime : public vesk::ClientListener {
public:
    void on(vesk::ClientListener::Message, const vesk::Client*, const vesk::ChatMessagePtr&) noexcept override {
        count();
    }
    void on(vesk::ClientListener::PrivateMessage, const vesk::Client*, const vesk::ChatMessagePtr&) noexcept override {
        count();
    }

    // The milliseconds of the flood that has just been read.
    double waitForFlood() {
        std::unique_lock<std::mutex> l(mutex);
        if (!done.wait_for(l, 60s, [this] { return lines == floodLines; })) {
            fail("the socket thread did not see the whole flood");
        }
        lines = 0;
        return 1000 * (last - first);
    }

private:
    static double threadSeconds() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    void count() {
        std::lock_guard<std::mutex> l(mutex);
        if (++lines == 1) {
            first = threadSeconds();
        } else if (lines == floodLines) {
            last = threadSeconds();
            done.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable done;
    size_t lines = 0;
    double first = 0;
    double last = 0;
};

// A hub client of the registry joined to the scripted hub, where the sender is online.
vesk::ClientPtr joinHub(vesk::test::ScriptedAdcHub& hub) {
    vesk::test::ScriptedAdcHub::Login login;
    login.usersBefore = "BINF " + senderSid + " ID" + senderCid + " NIsender SUSEGA,TCP4 I4127.0.0.5\n";
    hub.login(login);
    const auto client = vesk::ClientManager::getInstance()->createClient(hub.url());
    client->connect();
    if (!hub.waitForScript()) {
        fail("the hub client did not log in: " + hub.failure());
    }
    for (int i = 0; i < 1000 && client->getUserCount() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (client->getUserCount() < 2) {
        fail("the sender did not join");
    }
    return client;
}

struct FloodTimes {
    std::vector<double> wall;
    std::vector<double> socketThread;
};

void runFlood(vesk::test::ScriptedAdcHub& hub, BenchApiClient& client, SocketThreadTime& socketThread,
              const Flood& flood, int round, FloodTimes& times) {
    times.wall.push_back(vesk::bench::millisecondsOf([&] {
        hub.sendRaw(flood.lines);
        readFlood(client, flood, round);
    }));
    times.socketThread.push_back(socketThread.waitForFlood());
}

void checkCachedMessages(BenchApiClient& client) {
    const auto limit = vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::PmMessageCache);
    const auto chat = vesk::PrivateChatManager::getInstance()->getChat(
        vesk::ClientManager::getInstance()->findUser(vesk::CID(senderCid)));
    if (limit != 100 || !chat || chat->getCache().size() != static_cast<size_t>(limit)) {
        fail("the chat does not hold its " + std::to_string(limit) + " messages");
    }
    const auto answer = BenchApiClient::require(client.ask("GET", "private_chat/" + senderCid), 200);
    if (answer["data"]["message_counts"]["total"] != limit) {
        fail("unexpected message counts: " + answer["data"]["message_counts"].dump());
    }
}

// The modules of the sessions listen to the chat managers: they go first.
void endSessions() {
    auto& users = webserver::WebServerManager::getInstance()->getUserManager();
    std::vector<std::weak_ptr<webserver::Session>> ended;
    for (const auto& session : users.listSessions()) {
        ended.push_back(session);
        users.logoutSession(session);
    }
    for (const auto& session : ended) {
        for (int i = 0; i < 1000 && !session.expired(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
}

void removeClients(int socketsBefore) {
    vesk::ClientManager::getInstance()->removeAllClients();
    for (int i = 0; i < 1000 && vesk::BufferedSocket::liveCount > socketsBefore; ++i) {
        std::this_thread::sleep_for(10ms);
    }
}

void BM_PrivateChatFlood(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    vesk::bench::BenchWebServer server("private-chat-flood-bench", 4);
    // As loading the settings at start-up makes sure of.
    vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::CID, vesk::CID::generate().toBase32());
    vesk::CoreUtil::init();
    const int socketsBefore = vesk::BufferedSocket::liveCount;
    {
        ChatInstances instances;
        vesk::test::ScriptedAdcHub hub;
        const auto hubClient = joinHub(hub);
        BenchApiClient client(server.plainPort, server.addUser("bench", "bench-password"));
        BenchApiClient::require(client.ask("POST", "private_chat/listeners/private_chat_message"), 204);
        BenchApiClient::require(client.ask("POST", "hubs/listeners/hub_message"), 204);
        BenchApiClient::require(
            client.ask("POST", "private_chat", {{"user", {{"cid", senderCid}, {"hub_url", hub.url()}}}}), 200);

        SocketThreadTime socketThread;
        hubClient->addListener(&socketThread);

        FloodTimes privateTimes;
        FloodTimes hubTimes;
        int round = 0;
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i) {
                const bool privateFirst = i % 2 == 0;
                for (const bool isPrivate : {privateFirst, !privateFirst}) {
                    ++round;
                    runFlood(hub, client, socketThread, isPrivate ? privateFlood(round) : hubFlood(round), round,
                             isPrivate ? privateTimes : hubTimes);
                }
            }
        }
        hubClient->removeListener(&socketThread);
        checkCachedMessages(client);

        double load[1] = {0};
        getloadavg(load, 1);
        const auto median = vesk::bench::median;
        state.counters["private_chat_ms"] = median(privateTimes.wall);
        state.counters["hub_chat_ms"] = median(hubTimes.wall);
        state.counters["private_vs_hub"] = median(privateTimes.wall) / median(hubTimes.wall);
        state.counters["private_socket_thread_cpu_ms"] = median(privateTimes.socketThread);
        state.counters["hub_socket_thread_cpu_ms"] = median(hubTimes.socketThread);
        state.counters["load_average"] = load[0];
        endSessions();
        removeClients(socketsBefore);
    }
}

BENCHMARK(BM_PrivateChatFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
