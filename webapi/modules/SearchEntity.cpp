#include "modules/SearchEntity.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/RequestException.h"
#include "api/SearchQueryParser.h"
#include "api/Serializer.h"

#include <torvane/ClientManager.h>
#include <torvane/SearchManager.h>
#include <torvane/Util.h>

#include <string>
#include <utility>

namespace webserver {

using vesk::GroupedSearchResultPtr;
using vesk::Search;

namespace {

const std::string tthPattern = "^[0-9A-Z]{39}$";

ApiModule::RouteParam results() {
    return ApiModule::literal("results");
}

ApiModule::RouteParam tthParam() {
    return ApiModule::param("tth_param", tthPattern);
}

// The properties that a further user's result changes in a group. A directory's type shows the
// counts of the first user who sent them, who may be a later one.
const SearchEntity::ResultView::PropertyIdSet groupUpdateProperties = {
    GROUPED_PROP_RELEVANCE, GROUPED_PROP_HITS,       GROUPED_PROP_USERS, GROUPED_PROP_TYPE,
    GROUPED_PROP_TIME,      GROUPED_PROP_CONNECTION, GROUPED_PROP_SLOTS,
};

std::string makeSearchToken() {
    return std::to_string(vesk::Util::rand());
}

json sizeOrNull(bool present, int64_t size) {
    return present ? json(size) : json(nullptr);
}

} // namespace

const SearchEntity::SubscriptionNames SearchEntity::subscriptionList = {
    "search_user_result", "search_result_added", "search_result_updated", "search_hub_searches_queued",
    "search_hub_searches_sent",
};

SearchEntity::SearchEntity(ParentType* parent, const vesk::SearchInstancePtr& instance)
    : SubApiModule(parent, instance->getToken(), subscriptionList), instance(instance),
      resultView("search_view", this, GroupedResultProperties::handler,
                 [instance] { return instance->getResultList(); }, VIEW_UPDATE_INTERVAL_MILLIS) {
    const auto post = ApiRequest::METHOD_POST;
    const auto get = ApiRequest::METHOD_GET;
    addHandler(Access::SEARCH, post, {literal("hub_search")}, &SearchEntity::handlePostHubSearch);
    addHandler(Access::SEARCH, post, {literal("user_search")}, &SearchEntity::handlePostUserSearch);
    addHandler(Access::SEARCH, get, {results(), param("start_pos_param", "^\\d+$"), param("max_count_param", "^\\d+$")},
               &SearchEntity::handleGetResults);
    addHandler(Access::SEARCH, get, {results(), tthParam()}, &SearchEntity::handleGetResult);
    addHandler(Access::DOWNLOAD, post, {results(), tthParam(), literal("download")}, &SearchEntity::handleDownload);
    addHandler(Access::SEARCH, get, {results(), tthParam(), literal("children")}, &SearchEntity::handleGetChildren);
}

SearchEntity::~SearchEntity() {
    instance->removeListener(this);
}

void SearchEntity::init() {
    instance->addListener(this);
}

uint32_t SearchEntity::getId() const {
    return instance->getToken();
}

std::string SearchEntity::currentSearchToken() const {
    const auto search = instance->getCurrentSearch();
    return search ? search->token : std::string();
}

json SearchEntity::serializeSearchQuery(const vesk::SearchPtr& search) {
    if (!search) {
        return nullptr;
    }
    const auto mode = search->sizeType;
    return {
        {"pattern", search->query},
        {"min_size", sizeOrNull((mode == Search::SIZE_ATLEAST && search->size != 0) || mode == Search::SIZE_EXACT,
                                search->size)},
        {"max_size", sizeOrNull(mode == Search::SIZE_ATMOST || mode == Search::SIZE_EXACT, search->size)},
        {"file_type", SearchQueryParser::fileTypeIdToName(std::to_string(static_cast<int>(search->fileType)))},
        {"extensions", search->exts},
        {"excluded", search->excluded},
    };
}

json SearchEntity::serializeSearchResult(const vesk::SearchResultPtr& result) {
    return {
        {"id", result->getId()},
        {"path", result->getPath()},
        {"ip", Serializer::ipWithCountryToJson(result->getIP())},
        {"user", Serializer::hintedUserToJson(result->getUser())},
        {"connection", result->getConnectionSpeed()},
        {"time", result->getDate()},
        {"slots", Serializer::slotsToJson(result->getFreeSlots(), result->getTotalSlots())},
    };
}

json SearchEntity::serializeQueueInfo(uint64_t queueTime, size_t queuedCount) const {
    return {
        {"queue_time", queueTime},
        {"search_id", currentSearchToken()},
        {"queued_count", queuedCount},
        {"query", serializeSearchQuery(instance->getCurrentSearch())},
    };
}

int SearchEntity::handlePostHubSearch(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto search = SearchQueryParser::parseSearch(body, false, makeSearchToken());
    const auto hubUrls = RequestDecoder::readHubUrls(body);
    // The two highest priorities go out even while the hubs' queues overflow.
    if (search->priority <= 4 && vesk::ClientManager::getInstance()->hasSearchQueueOverflow()) {
        request.setErrorMessage("Search queue overflow");
        return 503;
    }

    const auto info = instance->hubSearch(hubUrls, search);
    if (info.queuedHubUrls.empty() && !info.error.empty()) {
        request.setErrorMessage(info.error);
        return 400;
    }
    request.setResponseData(serializeQueueInfo(info.queueTime, info.queuedHubUrls.size()));
    return 200;
}

int SearchEntity::handlePostUserSearch(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto user = RequestDecoder::readOptionalHintedUser(body, false, false);
    if (!user.user) {
        // A present null: nobody to search.
        JsonFields::raiseFieldError("user", INVALID, "Field can't be null");
    }
    const auto search = SearchQueryParser::parseSearch(body, true, makeSearchToken());
    std::string error;
    if (!instance->userSearch(user, search, error)) {
        request.setErrorMessage(error);
        return 400;
    }
    return 204;
}

int SearchEntity::handleGetResults(ApiRequest& request) {
    const auto start = request.intParam("start_pos_param");
    const auto count = request.intParam("max_count_param");
    request.setResponseData(
        Serializer::serializeItemRange(start, count, instance->getResultSet(), GroupedResultProperties::handler));
    return 200;
}

GroupedSearchResultPtr SearchEntity::requireResult(const ApiRequest& request) const {
    const auto tth = request.tthParam();
    if (auto group = instance->getResult(tth)) {
        return group;
    }
    throw RequestException(404, "Result " + tth.toBase32() + " was not found");
}

int SearchEntity::handleGetResult(ApiRequest& request) {
    request.setResponseData(Serializer::serializeItem(requireResult(request), GroupedResultProperties::handler));
    return 200;
}

int SearchEntity::handleGetChildren(ApiRequest& request) {
    const auto children = requireResult(request)->getChildren();
    request.setResponseData(Serializer::serializeRange(children.begin(), children.end(), serializeSearchResult));
    return 200;
}

int SearchEntity::handleDownload(ApiRequest& request) {
    const auto group = requireResult(request);
    std::string directory;
    auto name = group->getBaseResult()->getFileName();
    auto priority = vesk::Priority::DEFAULT;
    RequestDecoder::readDownloadOptions(request.getRequestBody(), *request.getSession(), directory, name, priority);

    const DeferredAnswer answer(request.deferResponse());
    const void* caller = request.getSession().get();
    postTask([group, directory = std::move(directory), name = std::move(name), priority, caller, answer] {
        answer.answerFailures([&] {
            if (group->getBaseResult()->getType() == vesk::SearchResult::TYPE_FILE) {
                const auto added = group->downloadFile(directory, name, priority, caller);
                answer(200, {{"bundle_info", Serializer::bundleAddInfoToJson(added)}});
                return;
            }
            const auto downloads = group->downloadDirectory(directory, name, priority, caller);
            answer(200, {{"directory_download_ids", Serializer::serializeRange(downloads.begin(), downloads.end(),
                                                                               Serializer::directoryDownloadToJson)}});
        });
    });
    return 303;
}

std::optional<std::string> SearchEntity::searchTokenOf(const GroupedSearchResultPtr& group) const {
    // The token first: the reset that replaces it drops the group too, so a group still held
    // belongs to the search read before.
    auto token = currentSearchToken();
    if (instance->getResult(group->getTTH()) != group) {
        return std::nullopt;
    }
    return token;
}

void SearchEntity::sendResultEvent(const std::string& name, const std::string& searchToken,
                                   const GroupedSearchResultPtr& group) {
    sendIfSubscribed(name, [&] {
        return json{{"search_id", searchToken},
                    {"result", Serializer::serializeItem(group, GroupedResultProperties::handler)}};
    });
}

// The instance announces a result after its lock is released, so a reset may come between; the
// reset's own event is delivered after this one, and clears the view again.
void SearchEntity::on(vesk::SearchInstanceListener::GroupedResultAdded, const GroupPtr& group) noexcept {
    const auto token = searchTokenOf(group);
    if (!token) {
        return;
    }
    if (resultView.isActive()) {
        resultView.onItemAdded(group);
    }
    sendResultEvent("search_result_added", *token, group);
}

void SearchEntity::on(vesk::SearchInstanceListener::GroupedResultUpdated, const GroupPtr& group,
                      const ResultPtr&) noexcept {
    const auto token = searchTokenOf(group);
    if (!token) {
        return;
    }
    if (resultView.isActive()) {
        resultView.onItemUpdated(group, groupUpdateProperties);
    }
    sendResultEvent("search_result_updated", *token, group);
}

void SearchEntity::on(vesk::SearchInstanceListener::ChildResultAdded, const ResultPtr& result,
                      const GroupPtr& group) noexcept {
    const auto token = searchTokenOf(group);
    if (!token) {
        return;
    }
    sendIfSubscribed("search_user_result", [&] {
        return json{{"search_id", *token},
                    {"parent_id", group->getTTH().toBase32()},
                    {"result", serializeSearchResult(result)}};
    });
}

void SearchEntity::on(vesk::SearchInstanceListener::Reset) noexcept {
    if (resultView.isActive()) {
        resultView.resetItems();
    }
}

void SearchEntity::on(vesk::SearchInstanceListener::HubSearchQueued, const std::string&, uint64_t queueTime,
                      size_t queuedCount) noexcept {
    sendIfSubscribed("search_hub_searches_queued", [&] { return serializeQueueInfo(queueTime, queuedCount); });
}

void SearchEntity::on(vesk::SearchInstanceListener::HubSearchSent, const std::string& token, int sent) noexcept {
    sendIfSubscribed("search_hub_searches_sent", [&] {
        return json{{"search_id", token},
                    {"query", serializeSearchQuery(instance->getCurrentSearch())},
                    {"sent", sent}};
    });
}

} // namespace webserver
