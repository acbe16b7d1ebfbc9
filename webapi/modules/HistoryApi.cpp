#include "modules/HistoryApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/RecentManager.h>
#include <torvane/SimpleXMLReader.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace webserver {

using vesk::RecentEntry;
using vesk::RecentManager;
using vesk::SettingsManager;

namespace {

const std::string typeParam = "history_type";

template <typename Value>
Value lookupType(const ApiRequest& request, const std::map<std::string, Value>& types, const std::string& refusal) {
    const auto& name = request.textParam(typeParam);
    const auto type = types.find(name);
    if (type == types.end()) {
        throw RequestException(400, refusal + name);
    }
    return type->second;
}

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

RecentManager& recents() {
    return *RecentManager::getInstance();
}

} // namespace

HistoryApi::HistoryApi(Session* session) : ApiModule(session) {
    const auto strings = [] { return RouteParams{literal("strings"), param(typeParam, "^\\w+$")}; };
    const auto sessions = [] { return RouteParams{literal("sessions"), param(typeParam, "^\\w+$")}; };
    addHandler(Access::ANY, ApiRequest::METHOD_GET, strings(), &HistoryApi::handleGetStrings);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, strings(), &HistoryApi::handleClearStrings);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, strings(), &HistoryApi::handleAddString);
    addHandler(Access::ANY, ApiRequest::METHOD_GET,
               {literal("sessions"), param(typeParam, "^\\w+$"), param("max_count_param", "^\\d+$")},
               &HistoryApi::handleGetSessions);
    addHandler(Access::ANY, ApiRequest::METHOD_POST,
               {literal("sessions"), param(typeParam, "^\\w+$"), literal("search")}, &HistoryApi::handleSearchSessions);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, sessions(), &HistoryApi::handleClearSessions);
}

SettingsManager::HistoryKind HistoryApi::parseStringHistoryType(const ApiRequest& request) {
    static const std::map<std::string, SettingsManager::HistoryKind> types = {
        {"search_pattern", SettingsManager::HISTORY_SEARCH},
        {"search_excluded", SettingsManager::HISTORY_EXCLUDE},
        {"download_target", SettingsManager::HISTORY_DOWNLOAD_DIR},
    };
    return lookupType(request, types, "Invalid string history type ");
}

RecentEntry::Type HistoryApi::parseRecentType(const ApiRequest& request) {
    static const std::map<std::string, RecentEntry::Type> types = {
        {"hub", RecentEntry::HUB},
        {"private_chat", RecentEntry::PRIVATE_CHAT},
        {"filelist", RecentEntry::FILELIST},
    };
    return lookupType(request, types, "Invalid entry history type ");
}

json HistoryApi::serializeRecentEntry(const vesk::RecentEntryPtr& entry) {
    return {
        {"name", entry->name},
        {"description", entry->description},
        {"hub_url", entry->url},
        {"last_opened", entry->lastOpened},
        {"user", entry->user ? Serializer::hintedUserToJson(vesk::HintedUser(entry->user, entry->url)) : json()},
    };
}

int HistoryApi::handleGetStrings(ApiRequest& request) {
    request.setResponseData(settings().getHistoryItems(parseStringHistoryType(request)));
    return 200;
}

int HistoryApi::handleClearStrings(ApiRequest& request) {
    settings().clearHistoryItems(parseStringHistoryType(request));
    return 204;
}

int HistoryApi::handleAddString(ApiRequest& request) {
    const auto kind = parseStringHistoryType(request);
    const auto text =
        JsonFields::parseString("string", JsonFields::lookupField("string", request.getRequestBody(), true), false);
    // The core keeps no text that the settings file could not take back; a 204 would claim it did.
    JsonFields::checkLength("string", text, vesk::SimpleXMLReader::MAX_TEXT_SIZE);
    settings().addHistoryItem(text, kind);
    return 204;
}

int HistoryApi::handleGetSessions(ApiRequest& request) {
    auto entries = recents().getRecents(parseRecentType(request));
    // Times count whole seconds, and hubs connected at start-up share one: among equal times the
    // list's own order, oldest first, tells which was opened last.
    std::reverse(entries.begin(), entries.end());
    std::stable_sort(entries.begin(), entries.end(), [](const vesk::RecentEntryPtr& a, const vesk::RecentEntryPtr& b) {
        return a->lastOpened > b->lastOpened;
    });
    // Digits beyond the 32-bit range are refused by the reader instead of wrapping to a negative count.
    const auto count = request.intParam("max_count_param");
    auto last = entries.end();
    if (!entries.empty()) {
        if (count < 0) {
            throw std::domain_error("Invalid range");
        }
        if (count > 0 && static_cast<size_t>(count) < entries.size()) {
            last = entries.begin() + count;
        }
    }
    request.setResponseData(Serializer::serializeRange(entries.begin(), last, serializeRecentEntry));
    return 200;
}

int HistoryApi::handleSearchSessions(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto pattern = JsonFields::parseString("pattern", JsonFields::lookupField("pattern", body, true), true);
    // A negative count becomes the largest unsigned one: no limit.
    const auto maxResults =
        static_cast<unsigned>(JsonFields::parseInt("max_results", JsonFields::lookupField("max_results", body, true), false));
    const auto found = recents().searchRecents(parseRecentType(request), pattern, maxResults);
    request.setResponseData(Serializer::serializeRange(found.begin(), found.end(), serializeRecentEntry));
    return 200;
}

int HistoryApi::handleClearSessions(ApiRequest& request) {
    recents().clearRecents(parseRecentType(request));
    return 204;
}

} // namespace webserver
