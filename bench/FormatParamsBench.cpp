// A hub's user command, or a target directory from the API, made of many placeholders: expanding
// it must take time in proportion to its length, known names and unknown ones alike.
#include <torvane/Util.h>

#include <benchmark/benchmark.h>

#include <string>

using vesk::Util;

namespace {

void runPlaceholders(benchmark::State& state, const std::string& name, const std::string& expected) {
    const vesk::ParameterMap params{{"nick", std::string("n")}};
    std::string format;
    std::string expanded;
    for (int64_t i = 0; i < state.range(0); ++i) {
        format += "%[" + name + "]/";
        expanded += expected + "/";
    }
    for (auto _ : state) {
        if (Util::formatParams(format, params) != expanded) {
            state.SkipWithError("the placeholders were expanded wrongly");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_KnownPlaceholders(benchmark::State& state) {
    runPlaceholders(state, "nick", "n");
}
BENCHMARK(BM_KnownPlaceholders)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Unit(benchmark::kMillisecond)->Complexity();

void BM_UnknownPlaceholders(benchmark::State& state) {
    runPlaceholders(state, "none", "");
}
BENCHMARK(BM_UnknownPlaceholders)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
