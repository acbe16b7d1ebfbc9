#include "SearchQuery.h"

namespace vesk {

std::vector<std::string> SearchQuery::parseSearchString(const std::string& query) {
    std::vector<std::string> terms;
    std::string term;
    bool quoted = false;
    auto finish = [&] {
        if (!term.empty())
            terms.push_back(term);
        term.clear();
    };
    for (char c : query) {
        if (c == '"') {
            finish();
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            finish();
        } else {
            term += c;
        }
    }
    finish();
    return terms;
}

} // namespace vesk
