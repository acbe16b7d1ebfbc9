// The queued-file view of a big queue: a real queue of 100 directory bundles of 1,000 files in a
// temporary configuration directory, a session's queue module, and its "queue_file_view" with a
// window of 100, each row beside the naive form (every item stable-sorted by the same getters and
// the whole window serialised) in alternating rounds of the same run:
//   OpenByName        opening the view sorted by "name" to the first update that counts every file
//   OpenByTarget      the same sorted by "target", a text order whose keys are read once
//   TickByTarget      one update run after 1,000 files' downloaded bytes change (their tick events),
//                     sorted by "target"
//   TickByDownloaded  the same sorted by "downloaded_bytes", each read taking the queue's lock
#include "BenchStatistics.h"

#include "api/ApiRequest.h"
#include "api/ApiRouter.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "api/WebUser.h"
#include "modules/QueueApi.h"
#include "server/WebServerManager.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;

namespace {

// 100 bundles of 1,000 files make 100,000. fileCount is a size_t because it is compared with
// container sizes.
constexpr int bundleCount = 100;
constexpr int filesPerBundle = 1000;
constexpr size_t fileCount = static_cast<size_t>(bundleCount) * filesPerBundle;
constexpr int windowSize = 100;
// Has to divide fileCount evenly, as fireTicks spreads the ticked files with a fixed stride.
constexpr int tickedFiles = 1000;
constexpr int rounds = 5;

// Writes the number with its lowest byte first whatever the byte order of the machine, so 258
// gives the bytes 2, 1, 0, 0. Different numbers therefore always give different roots.
vesk::TTHValue tthOf(uint32_t number) {
    uint8_t bytes[vesk::TTHValue::BYTES] = {};
    for (size_t i = 0; i < sizeof(number); ++i) {
        bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    }
    bytes[vesk::TTHValue::BYTES - 1] = 1;
    return vesk::TTHValue(bytes);
}

// The queue's managers in a configuration directory of their own, filled once.
struct Environment {
    // The order is fixed by what each step needs: the directory before Util is initialised with
    // it, the managers after that, the web server manager before the session that refers to it,
    // and the filling last.
    Environment() {
        char pattern[] = "/tmp/queueview-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and not a string literal.
        directory = std::string(mkdtemp(pattern)) + "/";
        vesk::Util::initialize(directory);
        vesk::SettingsManager::newInstance();
        vesk::LogManager::newInstance();
        vesk::TimerManager::newInstance();
        vesk::SearchManager::newInstance();
        vesk::ShareManager::newInstance();
        vesk::ClientManager::newInstance();
        vesk::ConnectionManager::newInstance();
        vesk::DownloadManager::newInstance();
        vesk::UploadManager::newInstance();
        vesk::DirectoryListingManager::newInstance();
        vesk::QueueManager::newInstance();
        WebServerManager::newInstance();
        session = std::make_shared<Session>(std::make_shared<WebUser>("bench", "", true), "token", Session::TYPE_PLAIN,
                                            *WebServerManager::getInstance(), 0, "127.0.0.1");
        fill();
    }

    ~Environment() {
        // The session refers to the web server manager, so it is released first. The managers then
        // go in the exact reverse of the order in which they were made.
        session.reset();
        WebServerManager::deleteInstance();
        vesk::QueueManager::deleteInstance();
        vesk::DirectoryListingManager::deleteInstance();
        vesk::UploadManager::deleteInstance();
        vesk::DownloadManager::deleteInstance();
        vesk::ConnectionManager::deleteInstance();
        vesk::ClientManager::deleteInstance();
        vesk::ShareManager::deleteInstance();
        vesk::SearchManager::deleteInstance();
        vesk::TimerManager::deleteInstance();
        vesk::LogManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not let happen.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    void fill() {
        vesk::QueueManager::getInstance()->setMatchers();
        uint32_t number = 0;
        for (int bundle = 0; bundle < bundleCount; ++bundle) {
            vesk::BundleFileAddDataList files;
            for (int file = 0; file < filesPerBundle; ++file) {
                // File 123 becomes "Part 3/file123.bin" with size 1048699. The same names come
                // back in all 100 bundles, so sorting by name meets many ties, while every target
                // is different. The number runs on across the bundles, which keeps the roots
                // unique.
                files.emplace_back("Part " + std::to_string(file % 10) + "/file" + std::to_string(file) + ".bin",
                                   tthOf(++number), 1048576 + file);
            }
            vesk::BundleAddData data("Bundle " + std::to_string(bundle), vesk::Priority::DEFAULT, 0);
            std::string error;
            vesk::QueueManager::getInstance()->createDirectoryBundleHooked({directory + "dl/", {}, nullptr}, data,
                                                                           files, error);
            if (!error.empty()) {
                throw std::runtime_error("the queue was not filled: " + error);
            }
        }
        // The error text is checked for each bundle above; this total also catches files that were
        // left out without an error.
        if (vesk::QueueManager::getInstance()->getQueuedFiles().size() != fileCount) {
            throw std::runtime_error("the queue was not filled");
        }
    }

    std::string directory;
    SessionPtr session;
};

// Built when the first benchmark asks for it and then shared by all of them, so the queue is
// filled once. Changes made by one benchmark, such as downloaded segments, are still there for the
// next.
Environment& environment() {
    static Environment instance;
    return instance;
}

// The module with its update events caught in place of a socket; the benchmark runs the updates.
class BenchQueueApi : public QueueApi {
public:
    explicit BenchQueueApi(Session* session) : QueueApi(session) {}

    // Returns true as if the event had been delivered. The total is stored only when an update
    // carries one, so a caller that sets lastTotal to 0 first can tell whether it was sent. Items
    // are added up over all updates since the last reset.
    bool sendEvent(const std::string& name, const json& data) override {
        if (name == "queue_file_view_updated") {
            const auto total = data.find("total_items");
            if (total != data.end()) {
                lastTotal = total->get<size_t>();
            }
            const auto items = data.find("items");
            sentItems += items != data.end() ? items->size() : 0;
        }
        return true;
    }

    // Goes through the module's own routing, as a real request would, but drops the answer and the
    // error. A failed call therefore shows only in the counts the benchmarks check.
    void call(const std::string& method, const std::string& path, const json& body) {
        json data;
        json error;
        ApiRequest request("/api/v1/queue/queue_file_view" + path, method, body, environment().session, nullptr,
                           data, error);
        ApiRouter::runGuarded(request, [&] { return routeRequest(request); });
    }

    // The settings request sets up the view, and runUpdate then produces the first update at once,
    // in this thread, so that it falls inside the timed call.
    void open(const std::string& property) {
        call("POST", "/settings",
             {{"sort_property", property}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", windowSize}});
        getFileView().runUpdate();
    }

    void close() { call("DELETE", "", nullptr); }

    size_t lastTotal = 0;
    size_t sentItems = 0;
};

// ---- The naive form ----

using FileList = vesk::QueueItemList;

json naiveWindow(const FileList& files) {
    auto window = json::array();
    // The smaller of the two sizes keeps the loop inside a list shorter than the window.
    for (size_t i = 0; i < std::min(files.size(), static_cast<size_t>(windowSize)); ++i) {
        window.push_back(Serializer::serializeItem(files[i], queueFilePropertyHandler));
    }
    return window;
}

// Sorted as the view orders each method of the property, reading the getters on every comparison.
size_t naiveSortAndSend(int property) {
    // A list of its own for each call, so every round sorts from the queue's order and not from an
    // already sorted result.
    auto files = QueueApi::getFileList();
    // The property number serves as the index into the table, so both have to keep the same order.
    const auto method = queueFileProperties[static_cast<size_t>(property)].sortMethod;
    std::stable_sort(files.begin(), files.end(), [&](const vesk::QueueItemPtr& a, const vesk::QueueItemPtr& b) {
        switch (method) {
            case SortMethod::TEXT:
                return vesk::Util::naturalCompare(getFileString(a, property), getFileString(b, property)) < 0;
            case SortMethod::NUMERIC:
                return getFileNumber(a, property) < getFileNumber(b, property);
            default:
                return compareFiles(a, b, property) < 0;
        }
    });
    const auto window = naiveWindow(files);
    // An incomplete list is reported as 0, so the caller's single comparison with the window size
    // covers both the list and the window.
    return files.size() == fileCount ? window.size() : 0;
}

// Each call the ticked files gain another downloaded block, as running downloads would report them.
// Nothing else runs in the bench, so the files are written without the queue's lock.
void fireTicks() {
    constexpr int64_t blockSize = 64 * 1024;
    // Kept between calls and between benchmarks, so each call adds the block after the last one.
    // The smallest file has 1,048,576 bytes, or 16 blocks, and two tick benchmarks of five rounds
    // use 10 of them. More than 16 calls would go past the end of that file.
    static int64_t round = 0;
    const auto files = QueueApi::getFileList();
    auto* queue = vesk::QueueManager::getInstance();
    for (int i = 0; i < tickedFiles; ++i) {
        // The stride is 100, so the files at 0, 100, 200 and so on up to 99,900 are ticked, spread
        // over the whole queue.
        const auto& file = files[static_cast<size_t>(i) * (fileCount / tickedFiles)];
        file->addFinishedSegment(vesk::Segment(round * blockSize, blockSize));
        queue->fire(vesk::QueueManagerListener::ItemTick(), file);
    }
    ++round;
}

// A ratio below 1 means that the view is faster than the naive form. It is set to 0 when the naive
// time is too small to divide by.
void report(benchmark::State& state, const std::vector<double>& view, const std::vector<double>& naive) {
    const auto viewMedian = vesk::bench::median(view);
    const auto naiveMedian = vesk::bench::median(naive);
    state.counters["view_ms"] = viewMedian;
    state.counters["naive_ms"] = naiveMedian;
    state.counters["ratio"] = naiveMedian > 0 ? viewMedian / naiveMedian : 0;
}

void runOpen(benchmark::State& state, const std::string& property, int propertyId) {
    auto& env = environment();
    BenchQueueApi module(env.session.get());
    std::vector<double> view;
    std::vector<double> naive;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // Reset before each opening, so that counts left from the round before cannot pass the
            // check below.
            module.lastTotal = 0;
            module.sentItems = 0;
            view.push_back(vesk::bench::millisecondsOf([&] { module.open(property); }));
            if (module.lastTotal != fileCount || module.sentItems != windowSize) {
                state.SkipWithError("the first update did not count every file");
                return;
            }
            // Closed outside the timed part, so that the next round opens the view from nothing
            // again.
            module.close();
            size_t sent = 0;
            naive.push_back(vesk::bench::millisecondsOf([&] { sent = naiveSortAndSend(propertyId); }));
            if (sent != windowSize) {
                state.SkipWithError("the naive window is wrong");
                return;
            }
        }
    }
    report(state, view, naive);
}

void runTicks(benchmark::State& state, const std::string& property, int propertyId) {
    auto& env = environment();
    BenchQueueApi module(env.session.get());
    // Opened once and not timed: the rounds measure only the updates of a view that is already
    // sorted.
    module.open(property);
    std::vector<double> view;
    std::vector<double> naive;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The ticks are fired before the clock starts, so the time covers handling the changes
            // and not making them.
            fireTicks();
            module.lastTotal = 0;
            view.push_back(vesk::bench::millisecondsOf([&] { module.getFileView().runUpdate(); }));
            // A total of 0 means that the update carried none, which is accepted here; only a
            // total that differs from the number of files is an error.
            if (module.lastTotal != 0 && module.lastTotal != fileCount) {
                state.SkipWithError("the update lost files");
                return;
            }
            size_t sent = 0;
            // The naive form sorts all 100,000 files again although only 1,000 of them changed.
            naive.push_back(vesk::bench::millisecondsOf([&] { sent = naiveSortAndSend(propertyId); }));
            if (sent != windowSize) {
                state.SkipWithError("the naive window is wrong");
                return;
            }
        }
    }
    module.close();
    report(state, view, naive);
}

// The view gets the property by name and the naive form by number, so each pair passed here and
// below must mean the same property.
void OpenByName(benchmark::State& state) {
    runOpen(state, "name", FILE_PROP_NAME);
}
void OpenByTarget(benchmark::State& state) {
    runOpen(state, "target", FILE_PROP_TARGET);
}
void TickByTarget(benchmark::State& state) {
    runTicks(state, "target", FILE_PROP_TARGET);
}
void TickByDownloaded(benchmark::State& state) {
    runTicks(state, "downloaded_bytes", FILE_PROP_BYTES_DOWNLOADED);
}

// One iteration each, as the rounds are inside. The fixed count also bounds how many blocks
// fireTicks adds to the shared files.
BENCHMARK(OpenByName)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenByTarget)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TickByTarget)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TickByDownloaded)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
