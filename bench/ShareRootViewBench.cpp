// The share root module under hashing: one root of 1,000,000 files in 10,000 directories, and 8
// sessions with "share_root_view" open. The sessions are made but never registered, so the modules'
// own timers stay idle and the benchmark runs their work itself.
//   HashedEvent  one file's hashed event, per event and session, beside the bare work it stands for:
//                Util::getFilePath of the file and an unordered-set insert of that directory
//   HashedRun    a session's five-second run over what the hashing of every file touched, plus its
//                view's next update run (without the view's wait), beside ShareManager::getRootInfo
//                of the root alone
#include "BenchStatistics.h"

#include "api/ApiRequest.h"
#include "api/Session.h"
#include "api/WebUser.h"
#include "modules/ShareRootApi.h"
#include "server/WebServerManager.h"

#include "support/ShareTreeEditor.h"
#include "support/TempConfigDirectory.h"

#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using nlohmann::json;
using vesk::ShareManager;

constexpr int directoryCount = 10000;
constexpr int filesPerDirectory = 100;
constexpr size_t sessionCount = 8;
constexpr int rounds = 7;
const std::string rootPath = "/bench/share/";

std::string directoryPath(int d) {
    return rootPath + "Album " + std::to_string(d) + "/";
}

// The module as a session has it, with the view's update events taken in place of a socket.
class RootModule : public webserver::ShareRootApi {
public:
    using ShareRootApi::ShareRootApi;

    bool sendEvent(const std::string& name, const json& data) override {
        if (name != "share_root_view_updated")
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        lastUpdate = data;
        return true;
    }

    void open(const webserver::SessionPtr& owner) {
        json data;
        json error;
        webserver::ApiRequest request("/api/v1/share_roots/share_root_view/settings", "POST",
                                      {{"sort_property", "virtual_name"}, {"sort_ascending", true},
                                       {"range_start", 0}, {"max_count", 10}},
                                      owner, nullptr, data, error);
        routeRequest(request);
    }

    // The update event since the last call told of the root.
    bool updatedRoot(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        const json update = std::move(lastUpdate);
        lastUpdate = nullptr;
        if (!update.is_object() || !update.contains("items"))
            return false;
        for (const auto& item : update["items"]) {
            if (item.value("id", "") == id)
                return true;
        }
        return false;
    }

private:
    std::mutex mutex;
    json lastUpdate;
};

// The share built once; the hasher comes after the share, so that the share does not take the
// benchmark's hashed events for files of its own.
struct Share {
    Share() {
        vesk::SettingsManager::newInstance();
        vesk::TimerManager::newInstance();
        vesk::QueueManager::newInstance();
        ShareManager::newInstance();
        vesk::test::ShareTreeEditor tree(*ShareManager::getInstance());
        auto root = tree.addRoot(rootPath, "Share", {0});
        for (int d = 0; d < directoryCount; ++d) {
            auto directory = tree.addDirectory(root, "Album " + std::to_string(d));
            for (int f = 0; f < filesPerDirectory; ++f) {
                tree.addFile(directory, "Track " + std::to_string(f) + ".mp3", 1000 + f);
                files.push_back(directoryPath(d) + "Track " + std::to_string(f) + ".mp3");
            }
        }
        vesk::HashManager::newInstance();
        webserver::WebServerManager::newInstance();
        rootId = ShareManager::getInstance()->getRootInfo(rootPath)->id.toBase32();

        for (size_t i = 0; i < sessionCount; ++i) {
            auto session = std::make_shared<webserver::Session>(
                std::make_shared<webserver::WebUser>("bench", "", true), "token" + std::to_string(i),
                webserver::Session::TYPE_PLAIN, *webserver::WebServerManager::getInstance(), 0, "127.0.0.1");
            auto module = std::make_unique<RootModule>(session.get());
            module->open(session);
            sessions.push_back(std::move(session));
            modules.push_back(std::move(module));
        }
    }

    ~Share() {
        modules.clear();
        sessions.clear();
        webserver::WebServerManager::deleteInstance();
        vesk::HashManager::deleteInstance();
        ShareManager::deleteInstance();
        vesk::QueueManager::deleteInstance();
        vesk::TimerManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
    }

    void fireHashedEvents() const {
        auto& hasher = *vesk::HashManager::getInstance();
        for (const auto& file : files)
            hasher.fire(vesk::HashManagerListener::FileHashed(), file, vesk::HashedFile());
    }

    // One module's hashed-roots run and its view's next update, which must tell of the root.
    bool runUpdates(RootModule& module) const {
        module.updateHashedRoots();
        module.getRootView().runUpdate();
        return module.updatedRoot(rootId);
    }

    vesk::test::TempConfigDirectory config;
    std::vector<std::string> files;
    std::string rootId;
    std::vector<webserver::SessionPtr> sessions;
    std::vector<std::unique_ptr<RootModule>> modules;
};

Share& share() {
    static Share built;
    return built;
}

double bareInsertMillis(const std::vector<std::string>& files) {
    std::unordered_set<std::string> directories;
    const auto millis = vesk::bench::millisecondsOf([&] {
        for (const auto& file : files)
            directories.insert(vesk::Util::getFilePath(file));
    });
    benchmark::DoNotOptimize(directories);
    return directories.size() == static_cast<size_t>(directoryCount) ? millis : -1;
}

void BM_HashedEvent(benchmark::State& state) {
    auto& built = share();
    const double events = static_cast<double>(built.files.size());
    std::vector<double> bare;
    std::vector<double> perSession;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto bareMillis = bareInsertMillis(built.files);
            const auto eventMillis = vesk::bench::millisecondsOf([&] { built.fireHashedEvents(); });
            for (auto& module : built.modules) {
                if (bareMillis < 0 || !built.runUpdates(*module)) {
                    state.SkipWithError("a hashed root was not reported");
                    return;
                }
            }
            bare.push_back(bareMillis * 1e6 / events);
            perSession.push_back(eventMillis * 1e6 / events / static_cast<double>(sessionCount));
        }
    }
    const auto bareNs = vesk::bench::median(bare);
    const auto eventNs = vesk::bench::median(perSession);
    state.counters["bare_ns"] = bareNs;
    state.counters["event_per_session_ns"] = eventNs;
    state.counters["ratio"] = eventNs / bareNs;
    state.counters["sessions"] = sessionCount;
}
BENCHMARK(BM_HashedEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HashedRun(benchmark::State& state) {
    auto& built = share();
    auto& measured = *built.modules.front();
    std::vector<double> rootInfo;
    std::vector<double> hashedRun;
    std::vector<double> viewUpdate;
    std::vector<double> run;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            built.fireHashedEvents();
            for (size_t i = 1; i < built.modules.size(); ++i)
                built.runUpdates(*built.modules[i]);

            std::string described;
            rootInfo.push_back(vesk::bench::millisecondsOf(
                [&] { described = ShareManager::getInstance()->getRootInfo(rootPath)->id.toBase32(); }));
            hashedRun.push_back(vesk::bench::millisecondsOf([&] { measured.updateHashedRoots(); }));
            viewUpdate.push_back(vesk::bench::millisecondsOf([&] { measured.getRootView().runUpdate(); }));
            run.push_back(hashedRun.back() + viewUpdate.back());
            if (!measured.updatedRoot(built.rootId) || described != built.rootId) {
                state.SkipWithError("the run did not report the root");
                return;
            }
        }
    }
    const auto rootInfoMs = vesk::bench::median(rootInfo);
    const auto runMs = vesk::bench::median(run);
    state.counters["get_root_info_ms"] = rootInfoMs;
    state.counters["hashed_run_ms"] = vesk::bench::median(hashedRun);
    state.counters["view_update_ms"] = vesk::bench::median(viewUpdate);
    state.counters["run_and_update_ms"] = runMs;
    state.counters["excess_ms"] = runMs - rootInfoMs;
    state.counters["touched_directories"] = directoryCount;
}
BENCHMARK(BM_HashedRun)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
