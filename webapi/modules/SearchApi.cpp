#include "modules/SearchApi.h"

#include "api/JsonFields.h"
#include "api/SearchQueryParser.h"
#include "api/Serializer.h"
#include "api/Session.h"

#include <torvane/SearchManager.h>
#include <torvane/Util.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace webserver {

using vesk::SearchManager;

namespace {

constexpr int defaultExpirationMinutes = 30;
constexpr uint64_t millisPerMinute = 60000;

ApiModule::RouteParam searchTypeParam() {
    return ApiModule::param("search_type", "^\\w+$");
}

int readExpirationMinutes(const json& body) {
    const auto& value = JsonFields::lookupField("expiration", body, false);
    if (value.is_null()) {
        return defaultExpirationMinutes;
    }
    const auto minutes = JsonFields::parseInt("expiration", value, false);
    JsonFields::checkRange("expiration", minutes, 0, std::numeric_limits<int>::max());
    return minutes;
}

// The settings file keeps a type's name as an attribute and its extensions joined into one text.
void checkStorable(const std::string& name, const std::vector<std::string>& extensions) {
    JsonFields::checkStoredAttribute("name", name);
    JsonFields::checkStoredText("extensions", vesk::Util::joinStrings(";", extensions));
}

std::string readOwnerSuffix(const json& body) {
    return JsonFields::parseString("owner_suffix", JsonFields::lookupField("owner_suffix", body, false), true);
}

} // namespace

SearchApi::SearchApi(Session* session)
    : ParentApiModule(ApiModule::param("id_param", "^\\d+$"), Access::SEARCH, Access::SEARCH, session,
                      {"search_instance_created", "search_instance_removed", "search_types_updated"},
                      SearchEntity::subscriptionList, parseEntityId,
                      [](const SearchEntity& entity) { return serializeSearchInstance(*entity.getInstance()); }) {
    const auto types = literal("types");
    addHandler(Access::SEARCH, ApiRequest::METHOD_POST, {}, &SearchApi::handleCreateInstance);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {types}, &SearchApi::handleGetTypes);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {types, searchTypeParam()}, &SearchApi::handleGetType);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {types}, &SearchApi::handlePostType);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_PATCH, {types, searchTypeParam()}, &SearchApi::handleUpdateType);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, {types, searchTypeParam()},
               &SearchApi::handleRemoveType);

    // Listening first: an instance created meanwhile comes twice, and the second stays out.
    auto* manager = SearchManager::getInstance();
    manager->addListener(this);
    for (const auto& instance : manager->getSearchInstances()) {
        addInstance(instance);
    }
}

SearchApi::~SearchApi() {
    SearchManager::getInstance()->removeListener(this);
    removeOwnInstances();
    // The instances' events reach their entities on core threads until the entities are gone.
    releaseSubModules();
}

void SearchApi::removeOwnInstances() {
    if (session->getSessionType() == Session::TYPE_BASIC_AUTH) {
        return;
    }
    const auto owner = getOwnerId(*session);
    const auto ownerPrefix = owner + ":";
    auto* manager = SearchManager::getInstance();
    for (const auto& instance : manager->getSearchInstances()) {
        const auto& id = instance->getOwnerId();
        if (id == owner || id.compare(0, ownerPrefix.size(), ownerPrefix) == 0) {
            manager->removeSearchInstance(instance->getToken());
        }
    }
}

std::string SearchApi::getOwnerId(const Session& session, const std::string& suffix) {
    std::string owner;
    switch (session.getSessionType()) {
        case Session::TYPE_BASIC_AUTH:
            owner = "basic_auth";
            break;
        case Session::TYPE_EXTENSION:
            owner = "extension:" + session.getUser()->getUserName();
            break;
        default:
            owner = "session:" + std::to_string(session.getId());
            break;
    }
    return suffix.empty() ? owner : owner + ":" + suffix;
}

json SearchApi::serializeSearchInstance(const vesk::SearchInstance& instance) {
    const auto expiration = instance.getTimeToExpiration();
    const auto search = instance.getCurrentSearch();
    return {
        {"id", instance.getToken()},
        {"owner", instance.getOwnerId()},
        {"expires_in", expiration ? json(*expiration) : json(nullptr)},
        {"current_search_id", search ? search->token : std::string()},
        {"searches_sent_ago", instance.getTimeFromLastSearch()},
        {"queue_time", instance.getQueueTime()},
        {"queued_count", instance.getQueueCount()},
        {"result_count", instance.getResultCount()},
        {"query", SearchEntity::serializeSearchQuery(search)},
    };
}

json SearchApi::serializeSearchType(const vesk::SearchTypePtr& type) {
    const auto name = type->getDisplayName();
    return {
        {"id", Serializer::getFileTypeName(type->getId())},
        {"str", name},
        {"name", name},
        {"extensions", type->getExtensions()},
        {"default_type", type->isDefault()},
    };
}

std::string SearchApi::parseSearchTypeParam(const ApiRequest& request) {
    return SearchQueryParser::fileTypeNameToId(request.textParam("search_type"));
}

// A removal announced before the entry was stored found nothing to drop: the start's listing may
// name an instance that went meanwhile.
void SearchApi::addInstance(const vesk::SearchInstancePtr& instance) {
    const auto entity = std::make_shared<SearchEntity>(this, instance);
    addSubModule(instance->getToken(), entity);
    if (SearchManager::getInstance()->getSearchInstance(instance->getToken()) != instance) {
        removeSubModulesIf([&entity](const SearchEntity& listed) { return &listed == entity.get(); });
    }
}

int SearchApi::deleteSubmodule(ApiRequest&, SearchEntity& entity) {
    SearchManager::getInstance()->removeSearchInstance(entity.getId());
    return 204;
}

int SearchApi::handleCreateInstance(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto minutes = static_cast<uint64_t>(readExpirationMinutes(body));
    const auto owner = getOwnerId(*session, readOwnerSuffix(body));
    const auto instance = SearchManager::getInstance()->createSearchInstance(owner, minutes * millisPerMinute);
    request.setResponseData(serializeSearchInstance(*instance));
    return 200;
}

int SearchApi::handleGetTypes(ApiRequest& request) {
    const auto types = SearchManager::getInstance()->getSearchTypes();
    request.setResponseData(Serializer::serializeRange(types.begin(), types.end(), serializeSearchType));
    return 200;
}

int SearchApi::handleGetType(ApiRequest& request) {
    request.setResponseData(serializeSearchType(SearchManager::getInstance()->getSearchType(parseSearchTypeParam(request))));
    return 200;
}

int SearchApi::handlePostType(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto name = JsonFields::parseString("name", JsonFields::lookupField("name", body, true), false);
    const auto extensions =
        JsonFields::parseStringList("extensions", JsonFields::lookupField("extensions", body, true), false);
    checkStorable(name, extensions);
    request.setResponseData(serializeSearchType(SearchManager::getInstance()->addSearchType(name, extensions)));
    return 200;
}

int SearchApi::handleUpdateType(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto name = JsonFields::readOptionalString("name", body, false).value_or(std::string());
    const auto extensions =
        SearchQueryParser::readOptionalStringList("extensions", body).value_or(std::vector<std::string>());
    checkStorable(name, extensions);
    const auto type = SearchManager::getInstance()->modSearchType(parseSearchTypeParam(request), name, extensions);
    request.setResponseData(serializeSearchType(type));
    return 200;
}

int SearchApi::handleRemoveType(ApiRequest& request) {
    SearchManager::getInstance()->delSearchType(parseSearchTypeParam(request));
    return 204;
}

void SearchApi::on(vesk::SearchManagerListener::SearchTypesChanged) noexcept {
    sendIfSubscribed("search_types_updated", [] { return json(nullptr); });
}

void SearchApi::on(vesk::SearchManagerListener::SearchInstanceCreated,
                   const vesk::SearchInstancePtr& instance) noexcept {
    addInstance(instance);
    sendIfSubscribed("search_instance_created", [&instance] { return serializeSearchInstance(*instance); });
}

void SearchApi::on(vesk::SearchManagerListener::SearchInstanceRemoved,
                   const vesk::SearchInstancePtr& instance) noexcept {
    removeSubModule(instance->getToken());
    sendIfSubscribed("search_instance_removed", [&instance] { return serializeSearchInstance(*instance); });
}

} // namespace webserver
