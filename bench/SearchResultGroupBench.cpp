// Every user of a big hub answering one search with the same file: each answer joins the file's
// group once, and the time per answer must not grow with the answers already grouped.
#include <torvane/CID.h>
#include <torvane/GroupedSearchResult.h>
#include <torvane/SettingsManager.h>
#include <torvane/User.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

using vesk::GroupedSearchResult;
using vesk::SearchResult;
using vesk::SearchResultPtr;

namespace {

// The answers share one TTH, path and size and differ in their user, who gets a newly generated
// CID each time. count must be at least 1, since the caller takes front() and back() of the
// vector.
std::vector<SearchResultPtr> answersOfDistinctUsers(int64_t count) {
    std::vector<SearchResultPtr> answers;
    vesk::TTHValue tth;
    for (int64_t i = 0; i < count; ++i) {
        const vesk::HintedUser user(vesk::UserPtr(new vesk::User(vesk::CID::generate())), "adc://hub.example:1511");
        answers.push_back(std::make_shared<SearchResult>(user, SearchResult::TYPE_FILE, 2, 1, 100, "/share/x.bin",
                                                         "127.0.0.9", tth, "t", 0, "100", vesk::DirectoryContentInfo()));
    }
    return answers;
}

void BM_EveryUserAnswersOneTth(benchmark::State& state) {
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager> settings;
    vesk::SettingsManager::getInstance()->setBool(vesk::SettingsManager::DupeSearch, false);
    // Built before the loop, so generating the users and their answers stays out of the measured
    // time.
    const auto answers = answersOfDistinctUsers(state.range(0));
    for (auto _ : state) {
        // The first answer founds the group, so the loop below starts at 1: for 1024 answers there
        // are 1023 additions and 1024 hits.
        GroupedSearchResult group(answers.front(), SearchResult::RelevanceInfo{0.5, 0.01});
        for (size_t i = 1; i < answers.size(); ++i) {
            if (!group.addChildResult(answers[i])) {
                state.SkipWithError("a user's first answer was refused");
                return;
            }
        }
        // Adding the last answer again must be refused, and the refusal must leave the hit count
        // alone.
        if (group.addChildResult(answers.back()) || group.getHits() != answers.size()) {
            state.SkipWithError("a user was grouped twice or lost");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Gives Complexity() the number of answers to fit the times against, over the sizes 1024,
    // 4096, 16384 and 65536.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EveryUserAnswersOneTth)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
