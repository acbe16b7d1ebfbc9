// How long a hub search takes to show its result, all through real processes on 127.0.0.1: uhub, a
// torvaned sharing 10,000 files, the torvaned under test and ncdc. The daemon's figure runs from the
// API's hub_search (priority 5) to the first "search_view_updated" holding the result, beside the
// time from its "search_result_added" to that update; ncdc's from its /search to the result line in
// its log. The two search in alternating rounds, each of the daemon's past the hub queue's interval.
#include "BenchStatistics.h"
#include "support/BenchDaemon.h"
#include "support/PeerBenchmark.h"
#include "support/ChildProcess.h"
#include "support/NcdcProcess.h"
#include "support/NumberedFileTree.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"
#include "support/WebSocketTestClient.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace vesk;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 10;
// The daemon's hub search queue lets a search go its interval after the one before left: 5 s for
// priority 5, but the default setting profile's minimum search interval of 15 s holds over that. A
// search past its interval leaves at once; the spacing grows by a tenth of a second each round, so
// that one still held for the hub client's once-a-second timer would show at spread phases.
constexpr auto daemonSearchSpacing = std::chrono::milliseconds(16100);
constexpr auto spacingStep = std::chrono::milliseconds(100);
constexpr auto resultLimit = std::chrono::seconds(10);
const std::string sharerNick = "benchsharer";

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using Daemon = bench::BenchDaemon;

// The events of a WebSocket session, each stamped when it arrived, read on a thread of its own.
class EventStream {
public:
    struct Event {
        Clock::time_point arrived;
        json message;
    };

    // Opens a socket session and makes the requests (method, path, data) on it, in order, before
    // any event is kept.
    EventStream(const Daemon& daemon, const std::vector<std::tuple<std::string, std::string, json>>& requests)
        : socket(daemon.getPort(), "/api/v1/") {
        const auto [status, session] =
            daemon.call("POST", "sessions/authorize", {{"username", "admin"}, {"password", "secret"}}, true);
        if (status != 200)
            throw std::runtime_error("no session: " + session.dump());
        send(1, "POST", "sessions/socket", {{"auth_token", session["auth_token"]}});
        for (size_t i = 0; i < requests.size(); ++i)
            send(static_cast<int>(i) + 2, std::get<0>(requests[i]), std::get<1>(requests[i]), std::get<2>(requests[i]));
        for (size_t answered = 0; answered < requests.size() + 1;) {
            const auto message = json::parse(socket.read().value_or("null"));
            if (message.is_null())
                throw std::runtime_error("the socket closed");
            if (message.contains("callback_id")) {
                if (message["code"].get<int>() >= 300)
                    throw std::runtime_error("socket request failed: " + message.dump());
                ++answered;
            }
        }
        reader = std::thread([this] { read(); });
    }
    // The daemon closes the socket when it stops, which ends the reader.
    ~EventStream() { reader.join(); }

    void clear() {
        std::lock_guard<std::mutex> l(cs);
        events.clear();
    }

    // The first kept or arriving event that is accepted, or nothing in time.
    template <typename Accept>
    std::optional<Event> waitFor(Accept accept) {
        std::unique_lock<std::mutex> l(cs);
        std::optional<Event> found;
        arrived.wait_for(l, resultLimit, [&] {
            for (const auto& event : events)
                if (accept(event.message))
                    return found.emplace(event), true;
            return false;
        });
        return found;
    }

private:
    void send(int callback, const std::string& method, const std::string& path, const json& data) {
        json request{{"callback_id", callback}, {"method", method}, {"path", path}};
        if (!data.is_null())
            request["data"] = data;
        socket.send(request.dump());
    }

    void read() {
        try {
            while (auto text = socket.read(std::chrono::hours(1))) {
                Event event{Clock::now(), json::parse(*text, nullptr, false)};
                std::lock_guard<std::mutex> l(cs);
                events.push_back(std::move(event));
                arrived.notify_all();
            }
        } catch (const std::exception&) {
            // The daemon has gone.
        }
    }

    test::WebSocketTestClient socket;
    std::mutex cs;
    std::condition_variable arrived;
    std::vector<Event> events;
    std::thread reader;
};

struct DaemonRound {
    double toAdded = 0;
    double toView = 0;
    double addedToView = 0;
};

// The daemon under test with a search instance whose view and result events its socket follows.
class Searcher {
public:
    explicit Searcher(const std::string& hubUrl) : daemon("benchsearcher", hubUrl) {
        const auto [status, instance] = daemon.call("POST", "search", {{"owner_suffix", "bench"}});
        if (status != 200)
            throw std::runtime_error("no search instance: " + instance.dump());
        id = std::to_string(instance["id"].get<int64_t>());
        events = std::make_unique<EventStream>(
            daemon, std::vector<std::tuple<std::string, std::string, json>>{
                        {"POST", "search/listeners/search_result_added", nullptr},
                        {"POST", "search/" + id + "/search_view/settings",
                         {{"range_start", 0}, {"max_count", 10}, {"sort_property", "relevance"}}}});
    }

    // Its figures; throws when the search was not sent at once or its result did not come.
    DaemonRound search(const std::string& stem) {
        events->clear();
        const auto start = Clock::now();
        const auto [status, queued] = daemon.call(
            "POST", "search/" + id + "/hub_search", {{"query", {{"pattern", stem}}}, {"priority", 5}});
        if (status != 200 || queued.value("queued_count", 0) != 1 || queued.value("queue_time", -1) != 0)
            throw std::runtime_error("the search was not sent at once: " + queued.dump());
        const auto searchId = queued["search_id"];
        const auto added = events->waitFor([&](const json& m) {
            return m.value("event", "") == "search_result_added" && m["data"]["search_id"] == searchId &&
                   m["data"]["result"].value("name", "") == stem + ".bin";
        });
        if (!added)
            throw std::runtime_error("no search_result_added for " + stem);
        const auto tth = added->message["data"]["result"]["id"];
        const auto viewed = events->waitFor([&](const json& m) {
            if (m.value("event", "") != "search_view_updated" || !m["data"].contains("items"))
                return false;
            for (const auto& item : m["data"]["items"])
                if (item.value("id", json()) == tth)
                    return true;
            return false;
        });
        if (!viewed)
            throw std::runtime_error("the result of " + stem + " did not reach search_view");
        return DaemonRound{millisecondsBetween(start, added->arrived), millisecondsBetween(start, viewed->arrived),
                           millisecondsBetween(added->arrived, viewed->arrived)};
    }

    // The daemon's going closes the socket and so ends the event stream's reader.
    ~Searcher() { daemon.stop(); }

private:
    Daemon daemon;
    std::string id;
    std::unique_ptr<EventStream> events;
};

// ncdc on the hub, active on 127.0.0.1, where it logs each result it receives.
class NcdcSearcher {
public:
    explicit NcdcSearcher(const std::string& hubUrl) {
        if (!ncdc.activate("benchncdc"))
            throw std::runtime_error("ncdc did not take its active settings");
        ncdc.command("/open benchhub " + hubUrl);
    }

    // Whether the hub holds the three peers and the sharer announces all of its files, hashed.
    bool waitForPeers() const {
        return ncdc.waitForScreen("3 users", 60000) &&
               ncdc.waitForLogCount("NI" + sharerNick, 1, 60000) &&
               ncdc.waitForLogCount("SF" + std::to_string(bench::numberedFileCount), 1, 10 * 60 * 1000);
    }

    // Milliseconds to the result, or nothing when it did not come.
    std::optional<double> search(const std::string& stem) {
        // Results open a tab of their own, which takes keys, not commands: back to the hub's (Alt-2).
        ncdc.type("\x1b" "2");
        ncdc.type("/search " + stem);
        const auto resultLine = stem + ".bin";
        const auto start = Clock::now();
        ncdc.pressEnter();
        if (!ncdc.waitForLogCount(resultLine, 1, static_cast<int>(resultLimit.count() * 1000)))
            return std::nullopt;
        return millisecondsBetween(start, Clock::now());
    }

    std::string log() const { return ncdc.log(); }

private:
    test::NcdcProcess ncdc;
};

void measureHubSearches(benchmark::State& state) {
    test::TempDirectory files;
    bench::writeNumberedFileTree(files);
    test::UhubProcess hub;
    NcdcSearcher ncdc(hub.url());
    Daemon sharer(sharerNick, hub.url(), {{"Bench", files.path() + "shared/"}});
    Searcher searcher(hub.url());
    if (!ncdc.waitForPeers()) {
        state.SkipWithError(("the peers did not meet on the hub: " + ncdc.log().substr(0, 2000)).c_str());
        return;
    }

    std::vector<double> toAdded, toView, addedToView, ncdcToResult;
    for (auto _ : state) {
        auto lastDaemonSearch = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            std::this_thread::sleep_until(lastDaemonSearch + daemonSearchSpacing + round * spacingStep);
            lastDaemonSearch = Clock::now();
            // Each search its own file, so no result is already known.
            const auto daemon = searcher.search(bench::numberedFileStem(static_cast<size_t>(round) * 2 * 97 + 11));
            const auto reference = ncdc.search(bench::numberedFileStem(static_cast<size_t>(round) * 2 * 97 + 108));
            if (!reference) {
                state.SkipWithError("ncdc did not get its result");
                return;
            }
            toAdded.push_back(daemon.toAdded);
            toView.push_back(daemon.toView);
            addedToView.push_back(daemon.addedToView);
            ncdcToResult.push_back(*reference);
        }
    }
    const double daemonMedian = bench::median(toView);
    const double ncdcMedian = bench::median(ncdcToResult);
    state.counters["daemon_ms"] = daemonMedian;
    state.counters["ncdc_ms"] = ncdcMedian;
    state.counters["ratio"] = daemonMedian / ncdcMedian;
    // Where the daemon's time goes: to the result's arrival, then to the view.
    state.counters["to_added_ms"] = bench::median(toAdded);
    state.counters["added_to_view_ms"] = bench::median(addedToView);
}
void BM_HubSearchToView(benchmark::State& state) {
    bench::runWithUhubAndNcdc(state, measureHubSearches);
}
BENCHMARK(BM_HubSearchToView)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
