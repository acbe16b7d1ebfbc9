// A selection whose menu entry has a form of many fields, each given a value, or one list field of
// many options that its value holds all of: every value is checked against the definition of its
// field, and the time must stay near linear in the number of fields or options.
#include "modules/MenuApi.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

using nlohmann::json;
using webserver::MenuApi;

namespace {

// The body is built once, ahead of the timed loop, so an iteration covers only the reading of the
// click data and a short check.
void BM_SelectionWithALargeForm(benchmark::State& state) {
    const auto fields = static_cast<size_t>(state.range(0));
    auto definitions = json::array();
    auto values = json::object();
    for (size_t i = 0; i < fields; ++i) {
        const auto key = "field-" + std::to_string(i);
        definitions.push_back({{"key", key}, {"title", "Field"}, {"type", "string"}, {"default_value", ""}});
        // json keeps object keys in text order, so the values run field-0, field-1, field-10 and
        // so on, while the definitions stay in numeric order.
        values[key] = "value-" + std::to_string(i);
    }
    const json body = {{"hook_id", "hook"}, {"menuitem_id", "entry"}, {"form_definitions", definitions},
                       {"form_value", values}};
    // The smallest size is 1024, so the subtraction cannot wrap below zero.
    const auto lastKey = "field-" + std::to_string(fields - 1);
    const auto lastValue = "value-" + std::to_string(fields - 1);

    for (auto _ : state) {
        const auto click = MenuApi::readClickData(body, {});
        // The count and one entry stand for the whole form: comparing every value here would add
        // to the measured time.
        if (click.formValues.size() != fields || click.formValues.at(lastKey) != lastValue) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("the form values were read wrongly");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Complexity() fits its curve against this N. It only reports the fit, so growth beyond linear
    // fails nothing by itself.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SelectionWithALargeForm)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();


void BM_SelectionWithALongListOfOptions(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    auto options = json::array();
    auto chosen = json::array();
    for (size_t i = 0; i < count; ++i) {
        options.push_back({{"id", "option-" + std::to_string(i)}, {"name", "Option"}});
        // The choice runs backwards: with 4 options it is option-3, option-2, option-1, option-0.
        // Every size is even, so no chosen id shares its option's index. Searching the options
        // afresh for each id would take about 2.1 billion comparisons at 65536.
        chosen.push_back("option-" + std::to_string(count - 1 - i));
    }
    const json definition = {{"key", "choices"}, {"title", "Choices"},    {"type", "list"},
                             {"item_type", "string"}, {"default_value", chosen}, {"options", options}};
    // The braces around definition make an array of one field, whereas those around the "choices"
    // pair make an object.
    const json body = {{"hook_id", "hook"}, {"menuitem_id", "entry"}, {"form_definitions", {definition}},
                       {"form_value", {{"choices", chosen}}}};

    for (auto _ : state) {
        const auto click = MenuApi::readClickData(body, {});
        // Arrays compare element by element, so the ids must also come back in the reversed order.
        if (click.formValues.size() != 1 || click.formValues.at("choices") != chosen) {
            state.SkipWithError("the form value was read wrongly");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SelectionWithALongListOfOptions)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace
