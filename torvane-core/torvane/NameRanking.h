#pragma once

#include "SearchQuery.h"
#include "Utf8.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The items whose names match a pattern, best match first; equal scores keep the order they were
// added in. Used by one thread at a time, as its query is.
template <typename Item>
class NameRanking {
public:
    // A name holds every term of a match: a pattern of more terms than a search may have matches
    // nothing, and is not compiled, as each term takes a table of its own (a megabyte of "a a ..."
    // would take half a gigabyte, and milliseconds for each name matched against it).
    explicit NameRanking(const std::string& pattern) {
        if (!SearchQuery::hasMoreTermsThan(pattern, SearchQuery::MAX_TERMS))
            query.emplace(pattern, SearchQuery::StringList(), SearchQuery::StringList(), SearchQuery::MATCH_NAME_PARTIAL);
    }

    void add(const std::string& name, const Item& item) {
        if (query && query->matchesString(name))
            matches.emplace(query->getRelevanceScore(0, false, Utf8::toLower(name)), item);
    }

    std::vector<Item> best(size_t maxResults) const {
        std::vector<Item> found;
        for (auto match = matches.begin(); match != matches.end() && found.size() < maxResults; ++match)
            found.push_back(match->second);
        return found;
    }

private:
    std::optional<SearchQuery> query;
    std::multimap<double, Item, std::greater<double>> matches;
};

} // namespace vesk
