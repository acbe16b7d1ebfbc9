#ifndef TORVANE_BENCH_PEERBENCHMARK_H
#define TORVANE_BENCH_PEERBENCHMARK_H

#include "support/NcdcProcess.h"
#include "support/UhubProcess.h"

#include <benchmark/benchmark.h>

#include <exception>

namespace vesk::bench {

// Runs a measurement against uhub and ncdc, or skips it where they are not installed. Its errors are
// caught here, so that every peer process it started is stopped on the way out.
template <typename Measure>
void runWithUhubAndNcdc(benchmark::State& state, Measure measure) {
    if (!test::UhubProcess::available() || !test::NcdcProcess::available()) {
        state.SkipWithError("uhub, ncdc or tmux is not installed");
        return;
    }
    try {
        measure(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

} // namespace vesk::bench

#endif
