// Loading and saving a download queue of one bundle of 100,000 files in 1,000 directories with one
// source, each beside its reference run in alternating rounds: the load beside the XML reader
// parsing the same file with an empty callback, the save beside a plain buffered write, sync and
// rename of the same bytes.
#include "BenchStatistics.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vesk::bench::median;
using vesk::bench::millisecondsOf;

using namespace vesk;

const int DIRECTORIES = 1000;
const int FILES_PER_DIRECTORY = 100;
const int FILES = DIRECTORIES * FILES_PER_DIRECTORY;
const uint32_t TOKEN = 1234567;
const int ROUNDS = 5;

using QueueManagers =
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ClientManager, ConnectionManager, QueueManager>;

// A distinct root per file: its number in the first bytes.
std::string fakeTTH(uint32_t number) {
    uint8_t bytes[TTHValue::BYTES] = {};
    std::memcpy(bytes, &number, sizeof(number));
    return TTHValue(bytes).toBase32();
}

std::string makeBundleFile(const std::string& root) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                      "<Bundle Version=\"2\" Target=\"" + root + "\" Token=\"" + std::to_string(TOKEN) +
                      "\" Added=\"1700000000\" Date=\"1690000000\" AddedByAutoSearch=\"0\" Priority=\"4\">\r\n";
    for (int f = 0; f < FILES; ++f) {
        xml += "\t<Download\t Target=\"" + root + "Dir" + std::to_string(f / FILES_PER_DIRECTORY) + "/file" +
               std::to_string(f) + ".bin\" Size=\"" + std::to_string(1000000 + f) +
               "\" Added=\"1700000000\" TTH=\"" + fakeTTH(static_cast<uint32_t>(f)) +
               "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n"
               "\t\t<Source CID=\"KR5ZXHEJF3U2N3T4YSEWTW7B3V7PEJMBQDB2EDQ\" Nick=\"source\" HubHint=\"adc://hub:1511\"/>\r\n"
               "\t</Download>\r\n";
    }
    return xml + "</Bundle>\r\n";
}

class EmptyReceiver : public SimpleXMLReader::CallBack {
public:
    void startTag(const std::string&, StringPairList&, bool) override { ++tags; }
    void endTag(const std::string&) override {}
    size_t tags = 0;
};



void loadQueue() {
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    QueueManager::getInstance()->loadQueue(loader);
}

void report(benchmark::State& state, const char* name, const char* referenceName, const std::vector<double>& own,
            const std::vector<double>& reference) {
    state.counters[std::string(name) + "_ms"] = median(own);
    state.counters[std::string(referenceName) + "_ms"] = median(reference);
    state.counters["ratio"] = median(own) / median(reference);
}

void BM_LoadBesideParse(benchmark::State& state) {
    test::TempConfigDirectory config;
    const std::string document = makeBundleFile(config.path() + "dl/Big/");
    const std::string path = config.file("Bundles/Bundle" + std::to_string(TOKEN) + ".xml");
    config.write("Bundles/Bundle" + std::to_string(TOKEN) + ".xml", document);

    std::vector<double> loads, parses;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            EmptyReceiver receiver;
            parses.push_back(millisecondsOf([&] {
                File file(path, File::READ, 0, File::BUFFER_SEQUENTIAL);
                SimpleXMLReader(&receiver).parse(file);
            }));
            if (receiver.tags != 1 + 2 * FILES)
                state.SkipWithError("the reference parse missed tags");

            QueueManagers managers;
            loads.push_back(millisecondsOf(loadQueue));
            if (QueueManager::getInstance()->getBundleFileCount() != static_cast<size_t>(FILES))
                state.SkipWithError("the load missed files");
        }
    }
    report(state, "load", "parse", loads, parses);
}

void BM_SaveBesidePlainWrite(benchmark::State& state) {
    test::TempConfigDirectory config;
    config.write("Bundles/Bundle" + std::to_string(TOKEN) + ".xml", makeBundleFile(config.path() + "dl/Big/"));
    QueueManagers managers;
    loadQueue();
    const std::string path = config.file("Bundles/Bundle" + std::to_string(TOKEN) + ".xml");

    std::vector<double> saves, writes;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            saves.push_back(millisecondsOf([] { QueueManager::getInstance()->saveQueue(true); }));
            const std::string saved = config.read("Bundles/Bundle" + std::to_string(TOKEN) + ".xml");
            if (saved.find("file99999.bin") == std::string::npos)
                state.SkipWithError("the save missed files");

            writes.push_back(millisecondsOf([&] {
                {
                    File file(path + ".plain", File::WRITE, File::CREATE | File::TRUNCATE, File::BUFFER_SEQUENTIAL);
                    file.write(saved.data(), saved.size());
                    file.flush(true);
                }
                File::renameFile(path + ".plain", path + ".copy");
            }));
        }
    }
    report(state, "save", "write", saves, writes);
}

BENCHMARK(BM_LoadBesideParse)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBesidePlainWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
