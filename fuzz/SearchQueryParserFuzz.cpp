// Hostile search bodies into the decoder of hub, user and share searches. The first byte picks
// whether the options are read. Every failure must be a field error or one of the decoder's three
// texts; a decoded query written as "query" JSON must decode to the same "query" JSON again.
#include "support/FuzzEnvironment.h"
#include "support/HubManagers.h"

#include "api/JsonException.h"
#include "api/SearchQueryParser.h"
#include "modules/SearchEntity.h"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using vesk::fuzz::FuzzEnvironment;
using webserver::JsonException;
using webserver::SearchEntity;
using webserver::SearchQueryParser;

const std::set<std::string> decodingErrors = {
    "Invalid file type",
    "Invalid match type",
    "A valid pattern or file extensions must be provided",
};

void checkRoundTrip(const vesk::SearchPtr& search) {
    const auto written = SearchEntity::serializeSearchQuery(search);
    const auto again = SearchQueryParser::parseSearch({{"query", written}}, false, "2");
    FuzzEnvironment::require(SearchEntity::serializeSearchQuery(again) == written, "the query JSON reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    vesk::fuzz::makeHubManagers();
    const auto body = json::parse(data + 1, data + size, nullptr, false);
    if (body.is_discarded()) {
        return 0;
    }
    try {
        checkRoundTrip(SearchQueryParser::parseSearch(body, (data[0] & 1) != 0, "1"));
    } catch (const JsonException& e) {
        const auto& error = e.getErrorJson();
        FuzzEnvironment::require(error.contains("field") && error.contains("code") && error.contains("message"),
                                 "a field error object");
    } catch (const std::domain_error& e) {
        FuzzEnvironment::require(decodingErrors.count(e.what()) != 0, "one of the decoding errors");
    }
    return 0;
}
