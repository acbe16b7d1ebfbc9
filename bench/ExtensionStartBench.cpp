// Starting a ready-signalling node extension through the manager, to its ready flag, beside node
// itself running the same script and arguments against a scripted server up to its ready POST.
#include "BenchStatistics.h"

#include "extensions/ExtensionManager.h"
#include "server/WebServerManager.h"

#include "support/LoopbackPort.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempConfigDirectory.h"

#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Each round times two starts of the same script: the manager's, which ends once the extension
// object reports ready, and a bare spawn of node, which ends once a scripted server sees the ready
// POST. Environment holds the managers, the web server and the installed package, and the bare
// start takes its launch arguments from the loaded extension. A managed start ends by stopping and
// reloading the extension, so the node start after it and the next round work on a fresh object.
// The medians over all rounds become the counters.
extern char** environ;

namespace {

using vesk::bench::median;

using namespace webserver;
using Clock = std::chrono::steady_clock;

const std::string extensionName = "torvane-bench";

const std::string script = R"(const http = require('http');
const args = {};
for (const arg of process.argv.slice(2)) {
  const match = /^--([^=]+)(?:=(.*))?$/.exec(arg);
  if (match) args[match[1]] = match[2] === undefined ? true : match[2];
}
const slash = args.apiUrl.indexOf('/');
const [host, port] = args.apiUrl.slice(0, slash).split(':');
const request = http.request({host, port, method: 'POST',
  path: args.apiUrl.slice(slash) + 'extensions/' + args.name + '/ready',
  headers: {Authorization: 'Bearer ' + args.authToken, 'Content-Length': 0}}, (answer) => answer.resume());
request.on('error', () => {});
request.end();
setInterval(() => {}, 1 << 30);
)";


void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

class Environment {
public:
    Environment() {
        // The config directory is a member, so it exists before this body creates the settings.
        // The destructor deletes the three instances in the reverse order.
        vesk::SettingsManager::newInstance();
        vesk::LogManager::newInstance();
        WebServerManager::newInstance();
        set(WebServerSettings::PLAIN_PORT, vesk::test::LoopbackPort::pickFree());
        set(WebServerSettings::PLAIN_BIND_ADDRESS, "127.0.0.1");
        set(WebServerSettings::TLS_PORT, 0);
        if (!server().startServer(nullptr))
            fail("the web server did not start");

        // The package files must be on disk before loadLocalExtension() is given the root path,
        // which is the parent of package/.
        const auto packageDirectory = Extension::getRootPath(extensionName) + "package/";
        vesk::File::ensureDirectory(packageDirectory);
        const nlohmann::json package = {{"name", extensionName}, {"description", ""}, {"main", "index.js"},
                                        {"version", "1.0.0"},    {"author", ""},
                                        {"torvane", {{"apiVersion", 1}, {"signalReady", true}}}};
        vesk::File::writeFile(packageDirectory + "package.json", package.dump());
        vesk::File::writeFile(packageDirectory + "index.js", script);
        extension = manager().loadLocalExtension(Extension::getRootPath(extensionName));
        if (!extension)
            fail("the extension did not load");
    }

    ~Environment() {
        // The server is stopped while the log and settings instances still exist.
        server().stopServer();
        WebServerManager::deleteInstance();
        vesk::LogManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
    }

    WebServerManager& server() { return *WebServerManager::getInstance(); }
    ExtensionManager& manager() { return server().getExtensionManager(); }

    // The manager's start to the ready flag set by the extension's own POST.
    double startThroughManager() {
        // Fetched before the clock starts, so the engine lookup is not part of the figure.
        const auto engines = manager().getEngines();
        const auto begin = Clock::now();
        if (!manager().startExtension(extension, engines))
            fail("the extension did not start");
        // Both starts poll at the same 200 microsecond step, so the delay in noticing readiness
        // weighs alike on each.
        while (!extension->isReady())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - begin;
        // Stopping and reloading come after the elapsed time is taken and do not count.
        extension->stop();
        resetReady();
        return elapsed.count();
    }

    // The same script and arguments run by node directly, to the ready POST's arrival.
    double startNodeAlone() {
        // Declared before the server whose handler captures it by reference, so it is destroyed
        // after that server.
        std::atomic<bool> readyPosted{false};
        vesk::test::ScriptedHttpServer api([&readyPosted](const vesk::test::ScriptedHttpServer::Request& request) {
            if (request.target.find("/ready") != std::string::npos)
                readyPosted = true;
            return vesk::test::ScriptedHttpServer::answer("", "204 No Content");
        });
        auto arguments = extension->buildLaunchArguments(server(), {});
        for (auto& argument : arguments) {
            if (argument.rfind("--apiUrl=", 0) == 0)
                argument = "--apiUrl=127.0.0.1:" + std::to_string(api.port()) + "/api/v1/";
        }
        // The program name goes in before any pointer is taken, because an insertion moves the
        // strings and would leave earlier pointers stale.
        arguments.insert(arguments.begin(), "node");
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        // posix_spawnp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);

        const auto begin = Clock::now();
        pid_t child = 0;
        if (posix_spawnp(&child, "node", nullptr, nullptr, argv.data(), environ) != 0)
            fail("node did not start");
        while (!readyPosted)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Taken before the child is ended; waiting for its exit then keeps it from running on into
        // the next round.
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - begin;
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return elapsed.count();
    }

private:
    static void set(WebServerSettings::Setting setting, const nlohmann::json& value) {
        auto& settings = WebServerManager::getInstance()->getSettings();
        settings.setItemValue(settings.getSettingItems()[setting], value);
    }

    // The ready flag stays set for an object's life, so each round loads the package anew.
    void resetReady() {
        // Removed first, then loaded again from the same directory, whose files stay as the
        // constructor wrote them.
        manager().removeExtension(extension);
        extension = manager().loadLocalExtension(Extension::getRootPath(extensionName));
        if (!extension)
            fail("the extension did not load again");
    }

    vesk::test::TempConfigDirectory config;
    ExtensionPtr extension;
};

void BM_StartToReady(benchmark::State& state) {
    Environment environment;
    std::vector<double> managed;
    std::vector<double> node;
    for (auto _ : state) {
        // The two starts sit side by side in each round, so a slow spell of the machine touches
        // both. With ten figures each, the median is the mean of the fifth and sixth in sorted
        // order.
        for (int round = 0; round < 10; ++round) {
            managed.push_back(environment.startThroughManager());
            node.push_back(environment.startNodeAlone());
        }
    }
    state.counters["manager_ms"] = median(managed);
    state.counters["node_ms"] = median(node);
    state.counters["ratio"] = median(managed) / median(node);
}

// The one iteration spans all twenty starts with their stops and reloads, so the figures for a
// single start are in the counters. Real time is used because the work happens largely in child
// processes.
BENCHMARK(BM_StartToReady)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
