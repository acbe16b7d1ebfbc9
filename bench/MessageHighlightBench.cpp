// The highlight search of one 16 KiB chat line built to make a pattern search backtrack, beside an
// ordinary 16 KiB chat line with links and release names, in the same run and in alternating
// rounds: the hostile line must cost no more than a few times the ordinary one.
#include "BenchStatistics.h"

#include <torvane/MessageHighlight.h>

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

size_t highlightCount(const std::string& text) { return MessageHighlight::parseHighlights(text, "me", nullptr).size(); }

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
