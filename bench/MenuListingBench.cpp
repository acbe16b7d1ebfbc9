// The time to the answer of a context-menu listing with ten healthy contributors: the real web
// server, ten contributor sessions on "queue_bundle_list_menuitems" (WebSocket clients, as
// extensions are, each resolving its action at once with two entries), and one session posting
// menus/queue_bundle/list or list_grouped over its socket, and the same contributors listing for the
// users of a hub of the registry (menus/hub_user/list). Reference, in alternating rounds of the same
// run: eleven sequential GET system/stats over the same socket (one request plus ten round trips).
// Only complete 200 answers count.
#include "BenchStatistics.h"
#include "support/BenchApiClient.h"
#include "support/BenchWebServer.h"

#include "server/WebServerManager.h"

#include "support/HubClientManagers.h"
#include "support/HubUserFactory.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using webserver::WebServerManager;

constexpr int contributorCount = 10;
constexpr int itemsPerContributor = 2;
constexpr int rounds = 200;
const std::vector<std::string> hooks = {"queue_bundle_list_menuitems", "hub_user_list_menuitems"};

// What a hub's users need beside the web server's own instances.
using HubInstances = vesk::test::ScopedInstances<vesk::ConnectivityManager, vesk::ClientManager, vesk::CryptoManager,
                                                 vesk::ShareManager, vesk::QueueManager, vesk::ConnectionManager,
                                                 vesk::UploadManager, vesk::SearchManager, vesk::ThrottleManager>;

using ApiClient = vesk::bench::BenchApiClient;

// Answers every hook action at once with its two entries, until the server closes its socket.
class Contributor {
public:
    Contributor(uint16_t port, const webserver::WebUserPtr& user, int index) : client(port, user) {
        const auto id = "contributor-" + std::to_string(index);
        for (const auto& hook : hooks) {
            ApiClient::require(client.ask("POST", "menus/hooks/" + hook, {{"id", id}, {"name", id}}), 204);
        }
        answers = json{{"menuitems", json::array()}};
        for (int i = 0; i < itemsPerContributor; ++i) {
            answers["menuitems"].push_back({{"id", id + "-" + std::to_string(i)}, {"title", "Entry"}});
        }
        worker = std::thread([this] { answerActions(); });
    }

    // Only once the server has stopped and so closed the socket.
    ~Contributor() { worker.join(); }

private:
    void answerActions() {
        try {
            while (const auto text = client.socket.read(std::chrono::hours(1))) {
                const auto message = json::parse(*text);
                if (message.contains("completion_id")) {
                    client.send("POST",
                                "menus/hooks/" + message["event"].get<std::string>() + "/" +
                                    std::to_string(message["completion_id"].get<int>()) + "/resolve",
                                answers);
                }
            }
        } catch (const std::exception&) {
            // The server stopped and closed the socket.
        }
    }

    ApiClient client;
    json answers;
    std::thread worker;
};

void listing(ApiClient& asker, const std::string& kindRoute, const json& body, size_t expected) {
    const auto answer = asker.ask("POST", "menus/" + kindRoute, body);
    ApiClient::require(answer, 200);
    if (answer["data"].size() != expected) {
        throw std::runtime_error("a listing without every contributor: " + answer.dump());
    }
}

void statsRoundTrips(ApiClient& asker) {
    for (int i = 0; i <= contributorCount; ++i) {
        ApiClient::require(asker.ask("GET", "system/stats"), 200);
    }
}

void BM_MenuListing(benchmark::State& state) {
    vesk::bench::BenchWebServer server("menu-listing-bench", 4);
    const auto user = server.addUser("bench", "bench-password");
    std::vector<std::unique_ptr<Contributor>> contributors;
    for (int i = 0; i < contributorCount; ++i) {
        contributors.push_back(std::make_unique<Contributor>(server.plainPort, user, i));
    }
    ApiClient asker(server.plainPort, user);
    HubInstances hubInstances;
    vesk::test::HubUserFactory hub;
    const json bundles = {{"selected_ids", {1, 2}}};
    const json hubUsers = {{"entity_id", hub.client()->getClientId()}, {"selected_ids", {2, 3}}};
    constexpr size_t allItems = contributorCount * itemsPerContributor;

    std::vector<double> flat, grouped, hubUserFlat, reference;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            flat.push_back(vesk::bench::millisecondsOf([&] { listing(asker, "queue_bundle/list", bundles, allItems); }));
            reference.push_back(vesk::bench::millisecondsOf([&] { statsRoundTrips(asker); }));
            grouped.push_back(vesk::bench::millisecondsOf(
                [&] { listing(asker, "queue_bundle/list_grouped", bundles, contributorCount); }));
            hubUserFlat.push_back(
                vesk::bench::millisecondsOf([&] { listing(asker, "hub_user/list", hubUsers, allItems); }));
        }
    }
    const auto referenceMedian = vesk::bench::median(reference);
    state.counters["list_ms"] = vesk::bench::median(flat);
    state.counters["list_grouped_ms"] = vesk::bench::median(grouped);
    state.counters["stats_x11_ms"] = referenceMedian;
    state.counters["list_ratio"] = vesk::bench::median(flat) / referenceMedian;
    state.counters["grouped_ratio"] = vesk::bench::median(grouped) / referenceMedian;
    state.counters["hub_user_list_ms"] = vesk::bench::median(hubUserFlat);
    state.counters["hub_user_ratio"] = vesk::bench::median(hubUserFlat) / referenceMedian;

    WebServerManager::getInstance()->stopServer();
    contributors.clear();
}

BENCHMARK(BM_MenuListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// A selection of many bundles while many other sessions use the menus without following their
// selections: the select request must cost about what a listing of the same ids costs (reference,
// in alternating rounds), however many sessions there are. Only 204 selections and empty 200
// listings count.
constexpr int idleSessionCount = 50;
constexpr int selectedIdCount = 100000;
constexpr int selectionRounds = 10;

void BM_MenuSelectionWithManySessions(benchmark::State& state) {
    vesk::bench::BenchWebServer server("menu-selection-bench", 4);
    const auto user = server.addUser("bench", "bench-password");
    std::vector<std::unique_ptr<ApiClient>> idle;
    for (int i = 0; i < idleSessionCount; ++i) {
        idle.push_back(std::make_unique<ApiClient>(server.plainPort, user));
        ApiClient::require(idle.back()->ask("GET", "menus/hooks/queue_bundle_list_menuitems"), 200);
    }
    ApiClient selector(server.plainPort, user);
    json listing = {{"selected_ids", json::array()}};
    for (int i = 0; i < selectedIdCount; ++i) {
        listing["selected_ids"].push_back(i);
    }
    json selection = listing;
    selection["hook_id"] = "hook";
    selection["menuitem_id"] = "entry";

    std::vector<double> selections, reference;
    for (auto _ : state) {
        for (int round = 0; round < selectionRounds; ++round) {
            selections.push_back(vesk::bench::millisecondsOf(
                [&] { ApiClient::require(selector.ask("POST", "menus/queue_bundle/select", selection), 204); }));
            reference.push_back(vesk::bench::millisecondsOf([&] {
                if (ApiClient::require(selector.ask("POST", "menus/queue_bundle/list", listing), 200)["data"] !=
                    json::array()) {
                    throw std::runtime_error("a listing without contributors answered entries");
                }
            }));
        }
    }
    state.counters["select_ms"] = vesk::bench::median(selections);
    state.counters["list_ms"] = vesk::bench::median(reference);
    state.counters["select_ratio"] = vesk::bench::median(selections) / vesk::bench::median(reference);

    WebServerManager::getInstance()->stopServer();
}

BENCHMARK(BM_MenuSelectionWithManySessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
