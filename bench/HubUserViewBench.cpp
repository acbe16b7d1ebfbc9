// The hub user view of a big hub: a hub client of ours joins a scripted hub of 50,000 users while a
// session's "hub_user_view" is open, sorted by nick with a window of 100, and updated every 500 ms
// as the view's timer does.
//   FirstFullUpdate  from the last user's line (the own user, which the hub lists last) reaching the
//                    client to the first update event that counts every user; the view's interval
//                    is 500 ms, so this is at most 500 ms plus one update run
//   ThousandJoin     one update run after 1,000 users joined at once
//   ThousandPart     one update run after the same 1,000 users left at once
//   UserUpdate       one update run after one user's information changed: nick orders may change
//                    with any update, so the whole list is sorted again
#include "api/ApiRequest.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "api/WebUser.h"
#include "listview/HubUserView.h"
#include "server/WebServerManager.h"

#include <torvane/ClientManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using webserver::HubUserView;

constexpr size_t hubUsers = 50000;
constexpr size_t burstUsers = 1000;
// The own user comes last in the hub's list.
constexpr size_t listedUsers = hubUsers + 1;

// The managers a hub client needs, and a session of a web server that is made but not started.
struct Core {
    ~Core() { session.reset(); }

    vesk::test::HubClientEnvironment hubs;
    vesk::test::ScopedInstances<webserver::WebServerManager> server;
    webserver::SessionPtr session = std::make_shared<webserver::Session>(
        std::make_shared<webserver::WebUser>("bench", "", true), "token", webserver::Session::TYPE_PLAIN,
        *webserver::WebServerManager::getInstance(), 0, "127.0.0.1");
};

// The hub's module as far as the view goes: it owns the view, forwards the client's user events
// and takes the update events in place of a socket. The benchmark runs the updates itself.
class HubModule : public webserver::SubscribableApiModule, public vesk::ClientListener {
public:
    HubModule(webserver::Session* session, vesk::ClientPtr hubClient)
        : SubscribableApiModule(session, webserver::Access::ANY, {}), client(std::move(hubClient)),
          users(this, [this] { return HubUserView::getVisibleUsers(*client); }, HubUserView::getHiddenUsers(*client)) {
        client->addListener(this);
    }
    ~HubModule() override { client->removeListener(this); }

    webserver::TimerPtr createTimer(Task callback, uint64_t intervalMillis) override {
        return session->getServer().createTimer(std::move(callback), static_cast<int64_t>(intervalMillis),
                                                [](const webserver::Timer::Callback&) {});
    }

    bool sendEvent(const std::string&, const json& data) override {
        const auto total = data.find("total_items");
        if (total != data.end()) {
            std::lock_guard<std::mutex> lock(mutex);
            lastTotal = total->get<size_t>();
            lastEvent = Clock::now();
        }
        return true;
    }

    void on(UserConnected, const vesk::Client*, const vesk::OnlineUserPtr& user) noexcept override {
        users.onUserConnected(user);
        count(1);
    }
    void on(UserRemoved, const vesk::Client*, const vesk::OnlineUserPtr& user) noexcept override {
        users.onUserRemoved(user);
        count(-1);
    }
    void on(UserUpdated, const vesk::Client*, const vesk::OnlineUserPtr& user) noexcept override {
        users.onUserUpdated(user);
        std::lock_guard<std::mutex> lock(mutex);
        ++updated;
        changed.notify_all();
    }

    void open(const webserver::SessionPtr& owner) {
        json data;
        json error;
        webserver::ApiRequest request("/api/v1/hubs/hub_user_view/settings", "POST",
                                      {{"sort_property", "nick"}, {"sort_ascending", true}, {"range_start", 0},
                                       {"max_count", 100}},
                                      owner, nullptr, data, error);
        routeRequest(request);
    }

    // Waits until the hub lists that many users; the time the last of them came.
    bool waitForUsers(size_t expected, Clock::time_point& lastArrival) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool reached = changed.wait_for(lock, 120s, [&] { return online == expected; });
        lastArrival = lastChange;
        return reached;
    }

    // The user updates that the client reported so far; waits until it reported that many.
    size_t updates() {
        std::lock_guard<std::mutex> lock(mutex);
        return updated;
    }
    bool waitForUpdates(size_t expected) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 120s, [&] { return updated >= expected; });
    }

    // The time of the last update event that counted the users, if it counted that many.
    bool counted(size_t expected, Clock::time_point& when) {
        std::lock_guard<std::mutex> lock(mutex);
        when = lastEvent;
        return lastTotal == expected;
    }

    const vesk::ClientPtr client;
    HubUserView users;

private:
    void count(int change) {
        std::lock_guard<std::mutex> lock(mutex);
        online += change;
        lastChange = Clock::now();
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    size_t online = 0;
    size_t updated = 0;
    Clock::time_point lastChange;
    size_t lastTotal = 0;
    Clock::time_point lastEvent;
};

std::string partLines(size_t count, uint32_t first) {
    std::string lines;
    for (uint32_t number = first; number < first + count; ++number)
        lines += "IQUI " + vesk::test::adcSid(number) + "\n";
    return lines;
}

// A hub of 50,000 users joined with the view open; the view is updated every 500 ms by a thread of
// the benchmark, as its timer would, until the event that counts everyone.
struct JoinedHub {
    JoinedHub() {
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::Nick, "bench");
        vesk::test::ScriptedAdcHub::Login login;
        login.usersBefore = vesk::test::adcUserList(hubUsers);
        hub.login(login);
        // The view opens as soon as the hub exists, before its users come.
        module = std::make_unique<HubModule>(core.session.get(),
                                             vesk::ClientManager::getInstance()->createClient(hub.url()));
        module->open(core.session);
        module->client->connect();
    }

    ~JoinedHub() {
        const auto client = module->client;
        module.reset();
        vesk::ClientManager::getInstance()->removeClient(client);
    }

    // The seconds from the last user's arrival to the event that counted every user; negative when
    // that did not happen within two minutes. The run that sent that event took countingRunSeconds.
    double runTimerUntilCounted() {
        std::atomic<bool> arrived{false};
        Clock::time_point lastArrival;
        std::thread waiter([&] {
            module->waitForUsers(listedUsers, lastArrival);
            arrived = true;
        });
        Clock::time_point countedAt;
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline) {
            const auto runStart = Clock::now();
            module->users.getView().runUpdate();
            if (arrived && module->counted(listedUsers, countedAt)) {
                countingRunSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(HubUserView::UPDATE_INTERVAL_MILLIS));
        }
        waiter.join();
        if (!module->counted(listedUsers, countedAt))
            return -1;
        return std::chrono::duration<double>(countedAt - lastArrival).count();
    }

    vesk::test::ScriptedAdcHub hub;
    Core core;
    std::unique_ptr<HubModule> module;
    double countingRunSeconds = 0;
};

void BM_FirstFullUpdate(benchmark::State& state) {
    double countingRunMillis = 0;
    for (auto _ : state) {
        JoinedHub joined;
        const auto seconds = joined.runTimerUntilCounted();
        if (seconds < 0) {
            state.SkipWithError("the users were not all counted within two minutes");
            break;
        }
        state.SetIterationTime(seconds);
        countingRunMillis += joined.countingRunSeconds * 1000;
    }
    state.counters["users"] = listedUsers;
    // The mean time of the run that counted everyone, which sorts the whole list once.
    state.counters["counting_run_ms"] = benchmark::Counter(countingRunMillis, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstFullUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One update run after a burst of lines, once every change of the burst is queued.
double timeBurst(JoinedHub& joined, const std::string& lines, size_t expectedUsers) {
    joined.hub.sendRaw(lines);
    Clock::time_point ignored;
    if (!joined.module->waitForUsers(expectedUsers, ignored))
        return -1;
    const auto start = Clock::now();
    joined.module->users.getView().runUpdate();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Burst(benchmark::State& state, bool join) {
    JoinedHub joined;
    if (joined.runTimerUntilCounted() < 0) {
        state.SkipWithError("the hub was not joined");
        return;
    }
    const uint32_t first = hubUsers + 100;
    const auto joinBurst = [&] { return timeBurst(joined, vesk::test::adcUserList(burstUsers, first), listedUsers + burstUsers); };
    const auto partBurst = [&] { return timeBurst(joined, partLines(burstUsers, first), listedUsers); };
    for (auto _ : state) {
        // The users of a part burst join first; those of a join burst leave again afterwards. Only
        // the measured burst's run is counted.
        const auto seconds = join ? joinBurst() : (joinBurst() < 0 ? -1 : partBurst());
        if (seconds < 0 || (join && partBurst() < 0)) {
            state.SkipWithError("the burst did not arrive");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK_CAPTURE(BM_Burst, ThousandJoin, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_Burst, ThousandPart, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UserUpdate(benchmark::State& state) {
    JoinedHub joined;
    if (joined.runTimerUntilCounted() < 0) {
        state.SkipWithError("the hub was not joined");
        return;
    }
    // Each line sends another share size, so that each is an update.
    size_t shareSize = 0;
    for (auto _ : state) {
        const auto expected = joined.module->updates() + 1;
        joined.hub.sendRaw("BINF " + vesk::test::adcSid(1000) + " SS" + std::to_string(++shareSize) + "\n");
        if (!joined.module->waitForUpdates(expected)) {
            state.SkipWithError("the update did not arrive");
            break;
        }
        const auto start = Clock::now();
        joined.module->users.getView().runUpdate();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_UserUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
