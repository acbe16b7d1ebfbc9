// Opening another user's big full list: 1,000,000 files in 10,000 directories of 100 (names of
// 25-30 bytes, some with "&amp;" or "é", random TTHs, fixed seed), written as .xml and .xml.bz2 and
// opened with openLocalFileList as a managed listing (duplicates checked, empty share and queue),
// timed until the listing reports loadingFinished.
//   LoadXml     the .xml, beside `xmllint --stream --noout` of it
//   LoadBzip2   the .xml.bz2, beside `bzip2 -dc` of it (decompression is the floor)
//               both in alternating rounds as child processes; medians and ratio are counters
//   Memory      resident growth and heap growth of one loaded listing, per list entry, from a
//               fresh baseline (run first)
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
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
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

} // namespace
