#include "modules/UserApi.h"

#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"

#include <torvane/ClientManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/OnlineUser.h>

#include <limits>

namespace webserver {

using vesk::ClientManager;
using vesk::IgnoreManager;

namespace {

ApiModule::RouteParam cidToken() {
    return ApiModule::param("cid_param", "^[0-9A-Z]{39}$");
}

} // namespace

UserApi::UserApi(Session* session)
    : SubscribableApiModule(session, Access::ANY,
                            {"user_connected", "user_updated", "user_disconnected", "ignored_user_added",
                             "ignored_user_removed"}) {
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("user"), cidToken()}, &UserApi::handleGetUser);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {cidToken()}, &UserApi::handleGetUser);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("search_nicks")}, &UserApi::handleSearchNicks);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("search_hinted_user")}, &UserApi::handleSearchHintedUser);
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("ignores")}, &UserApi::handleGetIgnores);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("ignores"), cidToken()}, &UserApi::handleIgnore);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, {literal("ignores"), cidToken()},
               &UserApi::handleUnignore);
    ClientManager::getInstance()->addListener(this);
    IgnoreManager::getInstance()->addListener(this);
}

UserApi::~UserApi() {
    ClientManager::getInstance()->removeListener(this);
    IgnoreManager::getInstance()->removeListener(this);
}

vesk::UserPtr UserApi::getUser(ApiRequest& request) {
    return RequestDecoder::userByCID(request.cidParam(), true);
}

int UserApi::handleGetUser(ApiRequest& request) {
    request.setResponseData(Serializer::userToJson(getUser(request)));
    return 200;
}

int UserApi::handleSearchNicks(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto pattern = JsonFields::parseString("pattern", JsonFields::lookupField("pattern", body, true), true);
    const auto maxResults = JsonFields::parseInt("max_results", JsonFields::lookupField("max_results", body, true), true);
    JsonFields::checkRange("max_results", maxResults, 0, std::numeric_limits<int>::max());
    const auto ignorePrefixes = JsonFields::readOptionalBool("ignore_prefixes", body, false).value_or(true);
    const auto hubUrls = RequestDecoder::readHubUrls(body);

    auto users = json::array();
    for (const auto& user : ClientManager::getInstance()->searchNicks(pattern, static_cast<size_t>(maxResults),
                                                                     ignorePrefixes, hubUrls)) {
        users.push_back(Serializer::onlineUserToJson(user));
    }
    request.setResponseData(users);
    return 200;
}

int UserApi::handleSearchHintedUser(ApiRequest& request) {
    request.setResponseData(
        Serializer::hintedUserToJson(RequestDecoder::readRequiredHintedUser(request.getRequestBody(), true)));
    return 200;
}

int UserApi::handleGetIgnores(ApiRequest& request) {
    auto ignores = json::array();
    for (const auto& [user, ignoredMessages] : IgnoreManager::getInstance()->getIgnoredUsers()) {
        ignores.push_back({{"user", Serializer::userToJson(user)}, {"ignored_messages", ignoredMessages}});
    }
    request.setResponseData(ignores);
    return 200;
}

int UserApi::handleIgnore(ApiRequest& request) {
    IgnoreManager::getInstance()->storeIgnore(getUser(request));
    return 204;
}

int UserApi::handleUnignore(ApiRequest& request) {
    IgnoreManager::getInstance()->removeIgnore(getUser(request));
    return 204;
}

void UserApi::on(vesk::IgnoreManagerListener::IgnoreAdded, const vesk::UserPtr& user) noexcept {
    sendIfSubscribed("ignored_user_added", [&user] { return Serializer::userToJson(user); });
}

void UserApi::on(vesk::IgnoreManagerListener::IgnoreRemoved, const vesk::UserPtr& user) noexcept {
    sendIfSubscribed("ignored_user_removed", [&user] { return Serializer::userToJson(user); });
}

void UserApi::on(vesk::ClientManagerListener::UserConnected, const vesk::OnlineUser& user, bool wasOffline) noexcept {
    if (user.getUser()->getCID().isZero()) {
        return;
    }
    sendIfSubscribed("user_connected", [&user, wasOffline] {
        return json{{"user", Serializer::userToJson(user.getUser())}, {"was_offline", wasOffline}};
    });
}

void UserApi::on(vesk::ClientManagerListener::UserUpdated, const vesk::OnlineUser& user) noexcept {
    if (user.getUser()->getCID().isZero()) {
        return;
    }
    sendIfSubscribed("user_updated", [&user] { return Serializer::userToJson(user.getUser()); });
}

void UserApi::on(vesk::ClientManagerListener::UserDisconnected, const vesk::UserPtr& user, bool wentOffline) noexcept {
    if (user->getCID().isZero()) {
        return;
    }
    sendIfSubscribed("user_disconnected", [&user, wentOffline] {
        return json{{"user", Serializer::userToJson(user)}, {"went_offline", wentOffline}};
    });
}

} // namespace webserver
