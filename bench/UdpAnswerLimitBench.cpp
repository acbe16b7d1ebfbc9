// Searches naming a new seeker address each time, all within one answer window: every one is
// judged, and the time per judgement must not grow with the addresses already counted.
#include <torvane/UdpAnswerLimit.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using vesk::UdpAnswerLimit;

namespace {

void BM_NewAddressEverySearch(benchmark::State& state) {
    std::vector<std::string> addresses;
    for (int64_t i = 0; i < state.range(0); ++i)
        addresses.push_back("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                            std::to_string(i & 255));
    for (auto _ : state) {
        UdpAnswerLimit limit;
        for (const auto& address : addresses) {
            if (!limit.allow(address, 1000)) {
                state.SkipWithError("a first answer to an address was refused");
                return;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NewAddressEverySearch)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
