// The highlight search of one 16 KiB chat line built to make a pattern search backtrack, beside an
// ordinary 16 KiB chat line with links and release names, in the same run and in alternating
// rounds: the hostile line must cost no more than a few times the ordinary one. A hundred favourite
// users are known and one file is shared temporarily, so every line is searched for their nicks too.
#include "BenchStatistics.h"

#include <torvane/Client.h>
#include <torvane/MessageHighlight.h>

#include "support/FavoritesEnvironment.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using vesk::MessageHighlight;

namespace {

using vesk::bench::median;

constexpr size_t lineBytes = 16 * 1024;

std::string repeatedTo(const std::string& piece, size_t bytes) {
    std::string text;
    while (text.size() + piece.size() <= bytes)
        text += piece;
    return text;
}

// Two links and a release name.
const std::string ordinaryPiece =
    "hello there, see https://example.org/wiki/Page_(x)?id=42 and Some.Release.2019.1080p-GRP now, or www.example.com/a. ";

const std::string& ordinaryLine() {
    static const std::string line = repeatedTo(ordinaryPiece, lineBytes);
    return line;
}

constexpr int favoriteUsers = 100;
const std::string tempSharedTTH = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";
const std::string tempSharedMagnet = "magnet:?xt=urn:tree:tiger:" + tempSharedTTH + "&xl=10&dn=file.mkv ";

std::string cidOf(int seed) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string cid(39, 'A');
    for (size_t i = 0; seed > 0 && i < cid.size(); ++i, seed /= 32)
        cid[i] = alphabet[seed % 32];
    cid.back() = 'Q';
    return cid;
}

// Favourite users "friend0" to "friend99" and the temporary share of tempSharedMagnet's file, for
// the whole run.
struct FavoritesAndShare {
    FavoritesAndShare() : hub(vesk::ClientManager::getInstance()->createClient("adc://bench.example:1511")) {
        for (int i = 0; i < favoriteUsers; ++i) {
            const auto user = env.join(hub, cidOf(i + 1), "friend" + std::to_string(i), static_cast<uint32_t>(i + 2));
            vesk::FavoriteManager::getInstance()->addFavoriteUser(vesk::HintedUser(user->getUser(), hub->getHubUrl()));
        }
        vesk::ShareManager::getInstance()->addTempShare(vesk::TTHValue(tempSharedTTH), "file.mkv", "/tmp/file.mkv", 10,
                                                       0, nullptr);
    }
    ~FavoritesAndShare() {
        env.partAll();
        vesk::ClientManager::getInstance()->removeClient(hub);
    }

    vesk::test::FavoritesEnvironment env;
    vesk::ClientPtr hub;
};

size_t highlightCount(const std::string& text) {
    static FavoritesAndShare favoritesAndShare;
    return MessageHighlight::parseHighlights(text, "me", nullptr).size();
}

double seconds(const std::string& text, size_t expectedHighlights) {
    const auto start = std::chrono::steady_clock::now();
    const size_t found = highlightCount(text);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (found != expectedHighlights) {
        std::cerr << "unexpected highlights: " << found << " instead of " << expectedHighlights << "\n";
        std::abort();
    }
    return spent;
}


// Each iteration is one round of both lines, the order changing every round; the iteration time is
// the hostile line's, and the counters hold both medians and their ratio.
void BM_HostileBesideOrdinary(benchmark::State& state, const std::string& hostile, size_t hostileHighlights) {
    const size_t ordinaryHighlights = 3 * (ordinaryLine().size() / ordinaryPiece.size());
    std::vector<double> ordinary;
    std::vector<double> built;
    bool hostileFirst = false;
    for (auto _ : state) {
        if (hostileFirst)
            built.push_back(seconds(hostile, hostileHighlights));
        ordinary.push_back(seconds(ordinaryLine(), ordinaryHighlights));
        if (!hostileFirst)
            built.push_back(seconds(hostile, hostileHighlights));
        hostileFirst = !hostileFirst;
        state.SetIterationTime(built.back());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hostile.size()));
    state.counters["ordinary_us"] = median(ordinary) * 1e6;
    state.counters["hostile_us"] = median(built) * 1e6;
    state.counters["hostile_vs_ordinary"] = median(built) / median(ordinary);
}

} // namespace

BENCHMARK_CAPTURE(BM_HostileBesideOrdinary, LettersInAnOpenParenthesis,
                  "http://a(" + std::string(lineBytes - 9, 'b'), size_t(1))
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostileBesideOrdinary, CapitalDashRuns, repeatedTo("A-", lineBytes), size_t(0))
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostileBesideOrdinary, OneLetterRun, std::string(lineBytes, 'a'), size_t(0))
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// Every nick of a favourite begins here, and none ends.
BENCHMARK_CAPTURE(BM_HostileBesideOrdinary, FavouriteNickPrefixRuns, repeatedTo("friend", lineBytes), size_t(0))
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostileBesideOrdinary, FavouriteNicks, repeatedTo("friend42 ", lineBytes),
                  size_t(lineBytes / 9))
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HostileBesideOrdinary, TemporarilySharedMagnets, repeatedTo(tempSharedMagnet, lineBytes),
                  size_t(lineBytes / tempSharedMagnet.size()))
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
