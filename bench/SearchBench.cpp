// The share search over 1,000,000 files in 10,000 directories, each query set timed beside a walk
// that visits every name, and TTH queries beside a scan of a flat TTH array.
#include "support/ShareTreeEditor.h"
#include "support/TempConfigDirectory.h"

#include "BenchStatistics.h"

#include <torvane/CID.h>
#include <torvane/ClientManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchQuery.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using vesk::SearchQuery;
using vesk::ShareManager;
using vesk::test::ShareTreeEditor;

constexpr int directoryCount = 10000;
constexpr int filesPerDirectory = 100;
constexpr int rounds = 9;

// A fixed word list: common words appear in many names, rare ones in few.
const std::vector<std::string> words{
    "the",    "live",   "mix",     "remix",  "album",  "track",  "song",   "night",  "day",    "love",
    "blue",   "red",    "green",   "summer", "winter", "river",  "stone",  "light",  "dark",   "dream",
    "fire",   "water",  "city",    "road",   "heart",  "star",   "moon",   "sun",    "rain",   "wind",
    "quartz", "velvet", "harbour", "ember",  "lantern", "meadow", "cobalt", "saffron", "tundra", "zephyr"};

std::string makeName(std::mt19937& random, int count) {
    // Half of the picks come from the first ten words.
    std::uniform_int_distribution<size_t> common(0, 9), any(0, words.size() - 1), coin(0, 1);
    std::string name;
    for (int i = 0; i < count; ++i)
        name += (i ? " " : "") + words[coin(random) ? common(random) : any(random)];
    return name;
}

struct Names {
    std::vector<std::string> lower;
    std::vector<vesk::TTHValue> tths;
};

struct Share {
    Share() {
        vesk::SettingsManager::newInstance();
        vesk::TimerManager::newInstance();
        vesk::ThrottleManager::newInstance();
        vesk::ClientManager::newInstance();
        vesk::QueueManager::newInstance();
        vesk::UploadManager::newInstance();
        ShareManager::newInstance();
        auto& share = *ShareManager::getInstance();
        share.addProfile(std::make_shared<vesk::ShareProfile>("Share hidden", ShareManager::PROFILE_HIDDEN));
        share.addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
        ShareTreeEditor tree(share);

        std::mt19937 random(20261227);
        auto root = tree.addRoot("/bench/share/", "Share", {0});
        for (int d = 0; d < directoryCount; ++d) {
            const auto dirName = makeName(random, 2) + " " + std::to_string(d);
            auto directory = tree.addDirectory(root, dirName);
            names.lower.push_back(dirName);
            for (int f = 0; f < filesPerDirectory; ++f) {
                const auto fileName = makeName(random, 3) + " " + std::to_string(f) + ".mp3";
                const auto* file = tree.addFile(directory, fileName, 1000 + f, dirName + "/" + fileName);
                names.lower.push_back(file->name.lower);
                names.tths.push_back(file->tth);
            }
        }
    }
    ~Share() {
        ShareManager::deleteInstance();
        vesk::UploadManager::deleteInstance();
        vesk::QueueManager::deleteInstance();
        vesk::ClientManager::deleteInstance();
        vesk::ThrottleManager::deleteInstance();
        vesk::TimerManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
    }

    vesk::test::TempConfigDirectory config;
    Names names;
};

Share& share() {
    static Share instance;
    return instance;
}

size_t shareSearch(const std::vector<std::string>& parameters) {
    SearchQuery query(parameters, 10);
    vesk::SearchResultList results;
    ShareManager::getInstance()->search(results, query, 0, vesk::CID(), "/", false);
    return results.size();
}

// The reference: every name visited, every term looked for in it.
size_t literalWalk(const std::vector<std::string>& terms) {
    size_t matches = 0;
    for (const auto& name : share().names.lower) {
        bool all = true;
        for (const auto& term : terms)
            all = all && name.find(term) != std::string::npos;
        matches += all;
    }
    return matches;
}

void compare(benchmark::State& state, const std::vector<std::string>& terms, bool expectResults) {
    std::vector<std::string> parameters;
    for (const auto& term : terms)
        parameters.push_back("AN" + term);
    share();
    std::vector<double> ours, walk;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            size_t found = 0, walked = 0;
            ours.push_back(vesk::bench::millisecondsOf([&] { found = shareSearch(parameters); }));
            walk.push_back(vesk::bench::millisecondsOf([&] { walked = literalWalk(terms); }));
            if ((found > 0) != expectResults || (walked > 0) != expectResults) {
                state.SkipWithError("unexpected answer");
                return;
            }
        }
    }
    const auto oursMedian = vesk::bench::median(ours);
    const auto walkMedian = vesk::bench::median(walk);
    state.counters["ours_ms"] = oursMedian;
    state.counters["walk_ms"] = walkMedian;
    state.counters["ratio"] = walkMedian / oursMedian;
    // The name bloom is the one structure the search adds to the tree and the TTH index.
    state.counters["search_bytes_per_file"] =
        static_cast<double>(ShareManager::NAME_BLOOM_BITS / 8) / static_cast<double>(share().names.tths.size());
}

void BM_SelectiveTerms(benchmark::State& state) { compare(state, {"quartz", "zephyr", "ember"}, true); }
void BM_TwoSelectiveTerms(benchmark::State& state) { compare(state, {"saffron", "tundra"}, true); }
void BM_CommonTerm(benchmark::State& state) { compare(state, {"live"}, true); }
void BM_AbsentLongTerm(benchmark::State& state) { compare(state, {"xylophone"}, false); }

void BM_TthQuery(benchmark::State& state) {
    const auto& tths = share().names.tths;
    const auto wanted = tths[tths.size() * 3 / 4];
    std::vector<double> ours, scan;
    for (auto _ : state) {
        for (int round = 0; round < rounds * 10; ++round) {
            size_t found = 0;
            ours.push_back(vesk::bench::millisecondsOf([&] {
                SearchQuery query(wanted);
                vesk::SearchResultList results;
                ShareManager::getInstance()->search(results, query, 0, vesk::CID(), "/", false);
                found = results.size();
            }));
            size_t position = 0;
            scan.push_back(vesk::bench::millisecondsOf([&] {
                while (position < tths.size() && !(tths[position] == wanted))
                    ++position;
            }));
            if (found != 1 || position == tths.size()) {
                state.SkipWithError("TTH not found");
                return;
            }
        }
    }
    state.counters["ours_us"] = vesk::bench::median(ours) * 1000;
    state.counters["scan_us"] = vesk::bench::median(scan) * 1000;
    state.counters["ratio"] = vesk::bench::median(scan) / vesk::bench::median(ours);
}

BENCHMARK(BM_SelectiveTerms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoSelectiveTerms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommonTerm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbsentLongTerm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TthQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
