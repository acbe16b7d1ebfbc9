// One address, or many, connecting again and again within the flood window: every request is
// judged and recorded, and the time per request must not grow with the number already recorded.
#include <torvane/FloodCounter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using vesk::FloodCounter;

namespace {

constexpr FloodCounter::FloodLimits limits{15, 15};

void runFlood(benchmark::State& state, const std::vector<std::string>& keys) {
    for (auto _ : state) {
        // A window no run outlasts: nothing expires while the flood goes on.
        FloodCounter counter(3600);
        int64_t refused = 0;
        for (int64_t i = 0; i < state.range(0); ++i) {
            if (counter.handleRequest(keys[static_cast<size_t>(i) % keys.size()], limits).type != FloodCounter::FLOOD_TYPE_OK)
                ++refused;
        }
        const auto perKey = state.range(0) / static_cast<int64_t>(keys.size());
        if (refused != state.range(0) - static_cast<int64_t>(keys.size()) * std::min<int64_t>(perKey, 15)) {
            state.SkipWithError("a request was judged wrongly");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_FloodFromOneAddress(benchmark::State& state) {
    runFlood(state, {"203.0.113.7"});
}
BENCHMARK(BM_FloodFromOneAddress)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FloodFromManyAddresses(benchmark::State& state) {
    std::vector<std::string> keys;
    for (int64_t i = 0; i < state.range(0); ++i)
        keys.push_back("2001:db8::" + std::to_string(i));
    runFlood(state, keys);
}
BENCHMARK(BM_FloodFromManyAddresses)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
