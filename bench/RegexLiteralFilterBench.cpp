// A share skiplist expression of thousands of names one after another, as the API may set it and
// start-up loads it: deriving its filter must take time in proportion to its length.
#include <torvane/RegexLiteralFilter.h>

#include <benchmark/benchmark.h>

#include <string>

using vesk::RegexLiteralFilter;

namespace {

// "name0\.tmp|name1\.tmp|...": every name is a literal of its own.
void BM_ManyAlternatives(benchmark::State& state) {
    std::string expression;
    for (int64_t i = 0; i < state.range(0); ++i)
        expression += (i == 0 ? "" : "|") + ("name" + std::to_string(i) + "\\.tmp");
    for (auto _ : state) {
        const auto filter = RegexLiteralFilter::fromExpression(expression);
        if (!filter || filter->getLiterals().size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the literals were not derived");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManyAlternatives)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
