#ifndef TORVANE_WEBAPI_SEARCHQUERYPARSER_H
#define TORVANE_WEBAPI_SEARCHQUERYPARSER_H

#include <torvane/Search.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webserver {

// The search JSON of the API ({"priority", "query", "options"}) decoded into the core's Search.
// Field problems are JsonExceptions (422); "Invalid file type", "Invalid match type" and "A valid
// pattern or file extensions must be provided" are std::domain_errors (400). Stateless; the type
// name table is a constant, so any thread may call it.
class SearchQueryParser {
public:
    using json = nlohmann::json;

    SearchQueryParser() = delete;

    // The options are read only for searches sent to one user.
    static vesk::SearchPtr parseSearch(const json& body, bool withOptions, const std::string& token);
    static void parseQuery(const json& query, vesk::Search& search);
    // Null or absent: the defaults of a direct search.
    static void parseOptions(const json& options, vesk::Search& search);
    static uint8_t parseMatchType(const std::string& text);

    // "audio" -> "1" and so on; any other text unchanged, so a client may give an id.
    static std::string fileTypeNameToId(const std::string& name);
    static std::string fileTypeIdToName(const std::string& id);

    // Absent, null, an empty object or array (and for the list an empty array): no value.
    static std::optional<int64_t> readOptionalInt64(const std::string& field, const json& holder);
    static std::optional<std::vector<std::string>> readOptionalStringList(const std::string& field,
                                                                         const json& holder);
};

} // namespace webserver

#endif
