// Search parameters of an ADC SCH and NMDC search texts, compiled, then matched and scored against
// the names and the path that follow them: nothing may crash, and scores stay finite.
#include <torvane/SearchQuery.h>
#include <torvane/StringTokenizer.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void exercise(vesk::SearchQuery& query, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (query.matchesFileLower(name, static_cast<int64_t>(name.size()), 0) ||
            query.matchesAnyDirectoryLower(name)) {
            if (!std::isfinite(query.getRelevanceScore(static_cast<int>(name.size() % 4), name.size() % 2, name)))
                std::abort();
        }
        query.matchesDirectory(name);
        query.matchesString(name);
    }
    if (!names.empty()) {
        vesk::SearchQuery::Recursion recursion;
        if (query.matchesAdcPath(names.back(), recursion) &&
            !std::isfinite(query.getRelevanceScore(0, false, names.back())))
            std::abort();
        query.recursion = nullptr;
    }
}

} // namespace

// The first line: ADC parameters separated by blanks; the second: an NMDC search text; the rest: names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const vesk::StringTokenizer lines(input, '\n', true);
    const auto& parts = lines.getTokens();
    if (parts.size() < 2)
        return 0;
    const std::vector<std::string> names(parts.begin() + 2, parts.end());

    const vesk::StringTokenizer parameters(parts[0], ' ');
    vesk::SearchQuery adc(parameters.getTokens(), 10);
    exercise(adc, names);

    const int fileType = parts[1].empty() ? 0 : static_cast<uint8_t>(parts[1][0]) % 10;
    auto nmdc = vesk::SearchQuery::fromNmdc(parts[1], fileType % 3, static_cast<int64_t>(parts[1].size()), fileType, 5);
    exercise(nmdc, names);

    vesk::SearchQuery plain(parts[1], names, names, static_cast<uint8_t>(fileType % 3));
    exercise(plain, names);
    return 0;
}
