#ifndef TORVANE_SEARCHQUERY_H
#define TORVANE_SEARCHQUERY_H

#include <string>
#include <vector>

namespace vesk {

// A compiled search, as far as the hubs need it until searching is built: the splitting of a query.
class SearchQuery {
public:
    // The terms of a query: split at blanks, a double-quoted phrase kept as one term, empty terms dropped.
    static std::vector<std::string> parseSearchString(const std::string& query);
};

} // namespace vesk

#endif
