// Opening another user's big full list: 1,000,000 files in 10,000 directories of 100 (names of
// 25-30 bytes, some with "&amp;" or "é", random TTHs, fixed seed), written as .xml and .xml.bz2 and
// opened with openLocalFileList as a managed listing (duplicates checked, empty share and queue),
// timed until the listing reports loadingFinished.
//   LoadXml     the .xml, beside `xmllint --stream --noout` of it
//   LoadBzip2   the .xml.bz2, beside `bzip2 -dc` of it (decompression is the floor)
//               both in alternating rounds as child processes; medians and ratio are counters
//   Memory      resident growth and heap growth of one loaded listing, per list entry, from a
//               fresh baseline (run first)
//   LoadNcdc    the .xml.bz2, beside ncdc opening it from its list cache: ncdc browses a peer's
//               small list once over uhub, the cached copy in its fl/ is replaced by this list
//               (fresh mtime), the tab closed and the user browsed again from the hub tab; timed
//               until ncdc's CPU time stops growing. ncdc's resident growth per entry is taken in
//               the first round, from a fresh ncdc.
// Every load is checked: the listing holds every directory and file of the list.
#include "BenchStatistics.h"
#include "support/GeneratedFileList.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include "support/ChildProcess.h"
#include "support/NcdcProcess.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vesk::DirectoryListing;
using vesk::DirectoryListingManager;

constexpr int directoryCount = 10000;
constexpr int filesPerDirectory = 100;
constexpr int fileCount = directoryCount * filesPerDirectory;
constexpr int rounds = 5;
const std::string listCid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

void writeList(const std::string& path) {
    std::mt19937 random(36);
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
        << "<FileListing Version=\"1\" CID=\"" << listCid << "\" Base=\"/\" Generator=\"bench\">\n";
    for (int d = 0; d < directoryCount; ++d) {
        out << "<Directory Name=\"folder " << d << "\">\n";
        for (int f = 0; f < filesPerDirectory; ++f) {
            out << vesk::bench::generatedFileElement(random, d * filesPerDirectory + f);
        }
        out << "</Directory>\n";
    }
    out << "</FileListing>\n";
}

using Managers = vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager, vesk::TimerManager,
                                             vesk::SearchManager, vesk::ShareManager, vesk::ClientManager,
                                             vesk::ConnectionManager, vesk::DownloadManager, vesk::UploadManager,
                                             DirectoryListingManager, vesk::QueueManager>;

// Loads each new listing as the daemon does and tells when it has finished.
class ListingLoads : public vesk::DirectoryListingManagerListener, public vesk::DirectoryListingListener {
public:
    ListingLoads() { DirectoryListingManager::getInstance()->addListener(this); }
    ~ListingLoads() override { DirectoryListingManager::getInstance()->removeListener(this); }

    void expectOne() {
        std::lock_guard<std::mutex> l(mutex);
        finished = false;
    }
    bool waitFinished() {
        std::unique_lock<std::mutex> l(mutex);
        return arrived.wait_for(l, 600s, [this] { return finished; });
    }

private:
    void on(OpenListing, const ListingPtr& listing, const std::string& directory, const std::string&) noexcept override {
        listing->addListener(this);
        listing->addFullListTask(directory);
    }
    void on(ListingClosed, const ListingPtr& listing) noexcept override { listing->removeListener(this); }
    void on(LoadingFinished, int64_t, const std::string&, vesk::DirectoryLoadType) noexcept override {
        std::lock_guard<std::mutex> l(mutex);
        finished = true;
        arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    bool finished = true;
};

// The generated list on disk in both forms, and the core that opens it.
struct Lists {
    Lists() {
        writeList(xml);
        // bzip2 keeps the .xml beside the .xml.bz2 it writes.
        vesk::test::ChildProcess compress("bzip2", {"-k", "-f", xml});
        compressed = compress.waitForExit(1800000) == 0;
        vesk::SettingsManager::getInstance()->setBool(vesk::SettingsManager::DupesInFilelists, true);
        vesk::StartupLoader::ProgressFunction progress = [](float) {};
        vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        vesk::StartupLoader loader(nullptr, progress, message);
        vesk::QueueManager::getInstance()->loadQueue(loader);
    }

    // Opens the file as the only listing; null when it did not load whole.
    DirectoryListing::Ptr open(const std::string& path) {
        loads.expectOne();
        const auto user = vesk::ClientManager::getInstance()->getUser(vesk::CID(listCid));
        auto listing = DirectoryListingManager::getInstance()->openLocalFileList({user, "adc://127.0.0.1:1"}, path, "/",
                                                                               false);
        if (!listing || !loads.waitFinished() || !holdsWholeList(*listing)) {
            return nullptr;
        }
        return listing;
    }
    static void close(const DirectoryListing::Ptr& listing) {
        DirectoryListingManager::getInstance()->removeList(listing->getUser());
    }

    static bool holdsWholeList(const DirectoryListing& listing) {
        vesk::RLock l(listing.getTreeLock());
        const auto root = listing.getRoot();
        if (!root || root->getDirectories().size() != directoryCount) {
            return false;
        }
        size_t files = 0;
        for (const auto& [name, directory] : root->getDirectories()) {
            files += directory->getFiles().size();
        }
        return files == fileCount;
    }

    vesk::test::TempConfigDirectory config;
    Managers managers;
    ListingLoads loads;
    const std::string xml = config.path() + "big.xml";
    const std::string bz2 = xml + ".bz2";
    bool compressed = false;
};

Lists& lists() {
    static Lists generated;
    return generated;
}

bool runChild(const std::string& program, const std::vector<std::string>& arguments) {
    vesk::test::ChildProcess child(program, arguments);
    return child.waitForExit(600000) == 0;
}

// ---- The rows ----

void Memory(benchmark::State& state) {
    auto& generated = lists();
    for (auto _ : state) {
        const auto resident = vesk::bench::residentBytes();
        const auto heap = vesk::bench::heapBytesInUse();
        const auto listing = generated.open(generated.xml);
        if (!listing) {
            state.SkipWithError("the list did not load whole");
            break;
        }
        constexpr double entries = fileCount + directoryCount;
        state.counters["resident_bytes_per_entry"] = static_cast<double>(vesk::bench::residentBytes() - resident) / entries;
        state.counters["heap_bytes_per_entry"] = static_cast<double>(vesk::bench::heapBytesInUse() - heap) / entries;
        Lists::close(listing);
    }
}
BENCHMARK(Memory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The listing's load and the reference in alternating rounds; the load's times are the iterations.
void Load(benchmark::State& state, bool bzip2) {
    auto& generated = lists();
    if (!generated.compressed) {
        state.SkipWithError("bzip2 did not compress the list");
        return;
    }
    const auto& path = bzip2 ? generated.bz2 : generated.xml;
    std::vector<double> loadMillis;
    std::vector<double> referenceMillis;
    for (auto _ : state) {
        DirectoryListing::Ptr listing;
        loadMillis.push_back(vesk::bench::millisecondsOf([&] { listing = generated.open(path); }));
        if (!listing) {
            state.SkipWithError("the list did not load whole");
            break;
        }
        Lists::close(listing);
        bool referenceRan = false;
        referenceMillis.push_back(vesk::bench::millisecondsOf([&] {
            referenceRan = bzip2 ? runChild("bzip2", {"-dc", path}) : runChild("xmllint", {"--stream", "--noout", path});
        }));
        if (!referenceRan) {
            state.SkipWithError("the reference failed");
            break;
        }
        state.SetIterationTime(loadMillis.back() / 1000);
    }
    if (!loadMillis.empty() && loadMillis.size() == referenceMillis.size()) {
        const char* reference = bzip2 ? "bzip2_ms" : "xmllint_ms";
        state.counters["load_ms"] = vesk::bench::median(loadMillis);
        state.counters[reference] = vesk::bench::median(referenceMillis);
        state.counters["ratio"] = state.counters["load_ms"] / state.counters[reference];
    }
}
BENCHMARK_CAPTURE(Load, Xml, false)->Name("LoadXml")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds);
BENCHMARK_CAPTURE(Load, Bzip2, true)->Name("LoadBzip2")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds);

// An ncdc on a uhub that has browsed a sharing ncdc's small list once and can open a cached list
// of that user again.
class NcdcBrowser {
public:
    NcdcBrowser() {
        shared.write("small/readme.txt", "a small list\n");
        if (!sharer.activate(sharerNick))
            throw std::runtime_error("the sharing ncdc did not take its settings: " + sharer.screen());
        sharer.command("/set tls_policy disabled");
        sharer.command("/share small " + shared.path() + "small");
        if (!sharer.waitForLogCount("Completed hashing", 1, 60000))
            throw std::runtime_error("the sharing ncdc did not hash its file");
        sharer.command("/refresh");
        if (!waitUntil([this] { return std::filesystem::exists(sharer.file("files.xml.bz2")); }, 120s))
            throw std::runtime_error("the sharing ncdc wrote no list");
        sharer.command("/open benchhub " + uhub.url());

        if (!browser.activate("ncdcbrowser"))
            throw std::runtime_error("the browsing ncdc did not take its settings: " + browser.screen());
        browser.command("/set tls_policy disabled");
        browser.command("/open benchhub " + uhub.url());
        if (!browser.waitForScreen("2 users", 60000))
            throw std::runtime_error("the browsing ncdc did not meet the sharer: " + browser.screen());
        browser.command("/browse " + sharerNick);
        if (!browser.waitForScreen("3!/" + sharerNick, 60000) ||
            !waitUntil([this] { return !cachedList().empty(); }, 60s))
            throw std::runtime_error("the browsing ncdc got no list: " + browser.screen());
    }

    struct Opening {
        double milliseconds = 0;
        double cpuMilliseconds = 0;
        int64_t residentGrowth = 0;
        // Empty when ncdc showed the whole list.
        std::string failure;
    };

    // Replaces the cached list with the one at the path and opens it again.
    Opening open(const std::string& list) {
        Opening opening;
        std::error_code error;
        const auto cached = cachedList();
        std::filesystem::copy_file(list, cached, std::filesystem::copy_options::overwrite_existing, error);
        if (!error)
            std::filesystem::last_write_time(cached, std::filesystem::file_time_type::clock::now(), error);
        if (error) {
            opening.failure = "the cached list " + cached + " was not replaced: " + error.message();
            return opening;
        }
        if (!closeListTab()) {
            opening.failure = "ncdc did not close the list tab: " + browser.screen();
            return opening;
        }
        browser.type("\x1b" "2");
        const auto pid = browser.pid();
        const auto resident = vesk::bench::residentBytesOf(pid);
        const auto cpu = vesk::bench::cpuSecondsOf(pid);
        const auto start = std::chrono::steady_clock::now();
        browser.command("/browse " + sharerNick);
        const auto busyUntil = waitForIdle(pid);
        opening.milliseconds = std::chrono::duration<double, std::milli>(busyUntil - start).count();
        opening.cpuMilliseconds = (vesk::bench::cpuSecondsOf(pid) - cpu) * 1000;
        opening.residentGrowth = vesk::bench::residentBytesOf(pid) - resident;
        // The generated list's first directory, not the sharer's.
        browser.type("\x1b" "3");
        if (!browser.waitForScreen("folder 0", 30000))
            opening.failure = "ncdc did not show the list: " + browser.screen();
        return opening;
    }

private:
    inline static const std::string sharerNick = "ncdcsharer";

    static bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return condition();
    }

    // The last moment the process used CPU time, once it has used none for a second.
    static std::chrono::steady_clock::time_point waitForIdle(pid_t pid) {
        constexpr auto step = 100ms;
        constexpr int idleSteps = 10;
        auto lastBusy = std::chrono::steady_clock::now();
        auto cpu = vesk::bench::cpuSecondsOf(pid);
        for (int idle = 0; idle < idleSteps;) {
            std::this_thread::sleep_for(step);
            const auto now = vesk::bench::cpuSecondsOf(pid);
            // A tick or two is the interface's own timer.
            if (now - cpu > 0.02) {
                lastBusy = std::chrono::steady_clock::now();
                idle = 0;
            } else {
                ++idle;
            }
            cpu = now;
        }
        return lastBusy;
    }

    std::string cachedList() const {
        std::error_code error;
        for (std::filesystem::directory_iterator it(browser.file("fl"), error), end; !error && it != end;
             it.increment(error))
            if (it->path().extension() == ".bz2")
                return it->path().string();
        return {};
    }

    bool closeListTab() {
        browser.type("\x1b" "3");
        browser.type("\x1b" "c");
        return waitUntil([this] { return browser.screen().find("3:/" + sharerNick) == std::string::npos; }, 30s);
    }

    vesk::test::UhubProcess uhub;
    vesk::test::TempDirectory shared;
    vesk::test::NcdcProcess sharer;
    vesk::test::NcdcProcess browser;
};

void LoadNcdc(benchmark::State& state) {
    auto& generated = lists();
    if (!vesk::test::NcdcProcess::available() || !vesk::test::UhubProcess::available()) {
        state.SkipWithError("ncdc, tmux or uhub is not installed");
        return;
    }
    if (!generated.compressed) {
        state.SkipWithError("bzip2 did not compress the list");
        return;
    }
    std::unique_ptr<NcdcBrowser> ncdc;
    try {
        ncdc = std::make_unique<NcdcBrowser>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> loadMillis;
    std::vector<double> ncdcMillis;
    std::vector<double> ncdcCpuMillis;
    for (auto _ : state) {
        DirectoryListing::Ptr listing;
        loadMillis.push_back(vesk::bench::millisecondsOf([&] { listing = generated.open(generated.bz2); }));
        if (!listing) {
            state.SkipWithError("the list did not load whole");
            break;
        }
        Lists::close(listing);
        const auto opening = ncdc->open(generated.bz2);
        if (!opening.failure.empty()) {
            state.SkipWithError(opening.failure.c_str());
            break;
        }
        if (ncdcMillis.empty())
            state.counters["ncdc_resident_bytes_per_entry"] =
                static_cast<double>(opening.residentGrowth) / (fileCount + directoryCount);
        ncdcMillis.push_back(opening.milliseconds);
        ncdcCpuMillis.push_back(opening.cpuMilliseconds);
        state.SetIterationTime(loadMillis.back() / 1000);
    }
    if (!loadMillis.empty() && loadMillis.size() == ncdcMillis.size()) {
        state.counters["load_ms"] = vesk::bench::median(loadMillis);
        state.counters["ncdc_ms"] = vesk::bench::median(ncdcMillis);
        state.counters["ncdc_cpu_ms"] = vesk::bench::median(ncdcCpuMillis);
        state.counters["ratio"] = state.counters["load_ms"] / state.counters["ncdc_ms"];
    }
}
BENCHMARK(LoadNcdc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds);

} // namespace
