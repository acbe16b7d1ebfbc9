// Converting hub text of another charset to UTF-8 when much of it cannot be converted: every bad
// byte becomes "_", and the time must stay linear in the text's length.
#include <torvane/Utf8.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

using vesk::Utf8;

namespace {

// A good byte and one that CP1252 leaves undefined, in turn.
std::string alternatingText(int64_t pairs) {
    std::string text;
    for (int64_t i = 0; i < pairs; ++i)
        text += "A\x81";
    return text;
}

void BM_ConvertAlternatingBadBytes(benchmark::State& state) {
    const std::string text = alternatingText(state.range(0));
    std::string expected;
    for (int64_t i = 0; i < state.range(0); ++i)
        expected += "A_";
    for (auto _ : state) {
        const std::string converted = Utf8::convert(text, "CP1252", "UTF-8");
        if (converted != expected) {
            state.SkipWithError("the converted text is wrong");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConvertAlternatingBadBytes)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 512 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace
