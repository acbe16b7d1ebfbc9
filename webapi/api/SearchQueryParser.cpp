#include "api/SearchQueryParser.h"

#include "api/JsonFields.h"
#include "api/RequestDecoder.h"

#include <torvane/Base32.h>
#include <torvane/Exception.h>
#include <torvane/SearchManager.h>
#include <torvane/SearchQuery.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace webserver {

using vesk::Search;

namespace {

struct FileTypeName {
    const char* name;
    const char* id;
};

constexpr std::array<FileTypeName, 10> fileTypeNames = {{
    {"any", "0"},
    {"audio", "1"},
    {"compressed", "2"},
    {"document", "3"},
    {"executable", "4"},
    {"picture", "5"},
    {"video", "6"},
    {"directory", "7"},
    {"tth", "8"},
    {"file", "9"},
}};

const char* const noPatternMessage = "A valid pattern or file extensions must be provided";

constexpr std::array<const char*, 3> matchTypeNames = {"path_partial", "name_partial", "name_exact"};

bool isAbsentValue(const nlohmann::json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

template <typename Parse>
std::optional<int64_t> readOptionalNumber(const std::string& field, const nlohmann::json& holder, const Parse& parse) {
    const auto& value = JsonFields::lookupField(field, holder, false);
    if (isAbsentValue(value)) {
        return std::nullopt;
    }
    return parse(field, value, false);
}

// Other clients read a size as unsigned, so a negative minimum finds nothing there and a negative
// maximum everything, the opposite of what it finds here.
std::optional<int64_t> readOptionalSize(const std::string& field, const nlohmann::json& query) {
    return readOptionalNumber(field, query, JsonFields::parseNonNegativeInt64);
}

void readFileType(const nlohmann::json& query, Search& search) {
    const auto name = JsonFields::readOptionalString("file_type", query, false);
    if (!name) {
        return;
    }
    std::string displayName;
    try {
        vesk::SearchManager::getInstance()->getSearchTypeInfo(SearchQueryParser::fileTypeNameToId(*name),
                                                              search.fileType, search.exts, displayName);
    } catch (const vesk::Exception&) {
        throw std::domain_error("Invalid file type");
    }
}

std::vector<std::string> withoutEmptyTexts(std::vector<std::string> texts) {
    texts.erase(std::remove(texts.begin(), texts.end(), std::string()), texts.end());
    return texts;
}

// Size and extensions mean nothing to a directory search.
void readFileLimits(const nlohmann::json& query, Search& search) {
    if (auto extensions = SearchQueryParser::readOptionalStringList("extensions", query)) {
        // An empty extension ends every name: it would let a search without terms match everything.
        // A list of nothing else counts as absent, as an empty list does.
        *extensions = withoutEmptyTexts(std::move(*extensions));
        if (!extensions->empty()) {
            search.exts = std::move(*extensions);
        }
    }
    if (const auto minimum = readOptionalSize("min_size", query)) {
        search.sizeType = Search::SIZE_ATLEAST;
        search.size = *minimum;
    }
    // One limit only: a maximum given beside a minimum wins.
    if (const auto maximum = readOptionalSize("max_size", query)) {
        search.sizeType = Search::SIZE_ATMOST;
        search.size = *maximum;
    }
}

// Every term is compiled with a table of its own, and peers answer no search of more terms: a
// megabyte of "a a ..." would take half a gigabyte here and go out to every hub.
void checkTermCount(bool tooMany) {
    if (tooMany) {
        throw std::domain_error("Too many search terms");
    }
}

void readDates(const nlohmann::json& query, Search& search) {
    if (const auto maxAge = SearchQueryParser::readOptionalInt64("max_age", query)) {
        search.maxDate = *maxAge;
        search.maxDateSet = true;
    }
    if (const auto minAge = SearchQueryParser::readOptionalInt64("min_age", query)) {
        search.minDate = *minAge;
        search.minDateSet = true;
    }
}

} // namespace

vesk::SearchPtr SearchQueryParser::parseSearch(const json& body, bool withOptions, const std::string& token) {
    auto search = std::make_shared<Search>();
    search->token = token;
    const auto priority = static_cast<int>(RequestDecoder::readPriority(body, true));
    search->priority = priority == static_cast<int>(vesk::Priority::DEFAULT) ? 3 : priority;

    const auto& query = JsonFields::lookupField("query", body, true);
    parseQuery(JsonFields::parseObject("query", query, !query.is_null()), *search);
    if (withOptions) {
        const auto& options = JsonFields::lookupField("options", body, false);
        parseOptions(JsonFields::parseObject("options", options, true), *search);
    }
    return search;
}

void SearchQueryParser::parseQuery(const json& query, Search& search) {
    search.query = JsonFields::readOptionalString("pattern", query, false).value_or(std::string());
    search.fileType = vesk::Base32::isIdentifier(search.query) ? Search::TYPE_TTH : Search::TYPE_ANY;
    readFileType(query, search);
    if (search.fileType == Search::TYPE_TTH) {
        // Any other text would go to the hubs as a malformed root that finds nothing.
        if (!vesk::Base32::isIdentifier(search.query)) {
            throw std::domain_error(noPatternMessage);
        }
        // Other clients take a TTH only in upper case, as the wire writes it.
        search.query = vesk::TTHValue(search.query).toBase32();
    }
    if (search.fileType != Search::TYPE_DIRECTORY) {
        readFileLimits(query, search);
    }

    checkTermCount(vesk::SearchQuery::hasMoreTermsThan(search.query, vesk::SearchQuery::MAX_TERMS));
    // A pattern of blanks and quotes alone holds no term, and would match everything.
    if (search.exts.empty() && !vesk::SearchQuery::hasMoreTermsThan(search.query, 0)) {
        throw std::domain_error(noPatternMessage);
    }
    readDates(query, search);
    // An empty word goes out as a bare exclusion, which other clients take to exclude every name.
    search.excluded = withoutEmptyTexts(readOptionalStringList("excluded", query).value_or(std::vector<std::string>()));
    checkTermCount(search.excluded.size() > vesk::SearchQuery::MAX_TERMS);
    const auto matchType = JsonFields::readOptionalString("match_type", query, false);
    search.matchType = parseMatchType(matchType.value_or(matchTypeNames[0]));
}

void SearchQueryParser::parseOptions(const json& options, Search& search) {
    const auto path = JsonFields::readOptionalString("path", options, false);
    search.path = RequestDecoder::checkAdcDirectoryPath(path.value_or("/"));
    const auto& maxResults = JsonFields::lookupField("max_results", options, false);
    search.maxResults = maxResults.is_null() ? 5 : JsonFields::parseInt("max_results", maxResults, false);
    search.returnParents = JsonFields::readOptionalBool("return_parents", options, false).value_or(false);
    search.requireReply = true;
}

uint8_t SearchQueryParser::parseMatchType(const std::string& text) {
    for (size_t i = 0; i < matchTypeNames.size(); ++i) {
        if (text == matchTypeNames[i]) {
            return static_cast<uint8_t>(i);
        }
    }
    throw std::domain_error("Invalid match type");
}

std::string SearchQueryParser::fileTypeNameToId(const std::string& name) {
    for (const auto& type : fileTypeNames) {
        if (name == type.name) {
            return type.id;
        }
    }
    return name;
}

std::string SearchQueryParser::fileTypeIdToName(const std::string& id) {
    for (const auto& type : fileTypeNames) {
        if (id == type.id) {
            return type.name;
        }
    }
    return id;
}

std::optional<int64_t> SearchQueryParser::readOptionalInt64(const std::string& field, const json& holder) {
    return readOptionalNumber(field, holder, JsonFields::parseInt64);
}

std::optional<std::vector<std::string>> SearchQueryParser::readOptionalStringList(const std::string& field,
                                                                                const json& holder) {
    const auto& value = JsonFields::lookupField(field, holder, false);
    if (isAbsentValue(value)) {
        return std::nullopt;
    }
    return JsonFields::parseStringList(field, value, false);
}

} // namespace webserver
