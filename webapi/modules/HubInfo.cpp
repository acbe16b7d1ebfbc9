#include "modules/HubInfo.h"

#include "api/JsonFields.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"
#include "modules/FavoriteHubApi.h"

#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/ResourceManager.h>
#include <torvane/SimpleXMLReader.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace webserver {

using vesk::Client;
using vesk::ClientPtr;
using vesk::ResourceManager;

namespace {

// The favourites file reads an address only up to its first ";" and takes back no attribute over
// its limit: such a hub would come back as another address, or fail every later save of the file.
std::string favoriteStorageRefusal(const Client& hub) {
    const auto& url = hub.getHubUrl();
    if (url.find(';') != std::string::npos || url.size() > vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE) {
        return "The hub address can't be stored in the favorites file";
    }
    if (hub.getPassword().size() > vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE) {
        return "The hub password can't be stored in the favorites file";
    }
    return std::string();
}

} // namespace

const HubInfo::SubscriptionNames HubInfo::subscriptionList = {
    "hub_updated",      "hub_counts_updated", "hub_message",      "hub_status",
    "hub_text_command", "hub_user_connected", "hub_user_updated", "hub_user_disconnected",
};

HubInfo::HubInfo(ParentType* parent, const ClientPtr& client)
    : SubApiModule(parent, client->getClientId(), subscriptionList), id(client->getClientId()),
      chat(this, client, "hub", Access::HUBS_VIEW, Access::HUBS_EDIT, Access::HUBS_SEND), client(client),
      userView(this, [this] { return HubUserView::getVisibleUsers(*getClient()); }, HubUserView::getHiddenUsers(*client)),
      countsTimer(createTimer([this] { sendCountsIfChanged(); }, 1000)) {
    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_PATCH, {}, &HubInfo::handleUpdateSettings);
    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_POST, {literal("reconnect")}, &HubInfo::handleReconnect);
    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_POST, {literal("password")}, &HubInfo::handlePassword);
    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_POST, {literal("redirect")}, &HubInfo::handleRedirect);
    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_POST, {literal("favorite")}, &HubInfo::handleFavorite);
    addHandler(Access::HUBS_VIEW, ApiRequest::METHOD_GET, {literal("counts")}, &HubInfo::handleGetCounts);
    addHandler(Access::HUBS_VIEW, ApiRequest::METHOD_GET,
               {literal("users"), param("start_pos_param", "^\\d+$"), param("max_count_param", "^\\d+$")},
               &HubInfo::handleGetUsers);
    addHandler(Access::HUBS_VIEW, ApiRequest::METHOD_GET, {literal("users"), param("cid_param", "^[0-9A-Z]{39}$")},
               &HubInfo::handleGetUserByCid);
    addHandler(Access::HUBS_VIEW, ApiRequest::METHOD_GET, {literal("users"), idParam()}, &HubInfo::handleGetUserById);
}

HubInfo::~HubInfo() {
    countsTimer->stop(true);
    leaveClient();
}

// A redirect announced meanwhile ends before the module has left its client, and may have moved the
// module to the successor: it leaves that one too.
void HubInfo::leaveClient() {
    for (auto listened = getClient();;) {
        listened->removeListener(this);
        const auto current = getClient();
        if (current == listened) {
            return;
        }
        listened = current;
    }
}

void HubInfo::init() {
    const auto listened = getClient();
    listened->addListener(this);
    // A redirect that replaced the client before the module listened was announced unheard: the
    // module follows the client that carries the hub's id now.
    const auto current = vesk::ClientManager::getInstance()->findClient(id);
    if (current && current != listened) {
        switchToClient(current);
    }
    userView.takeHiddenUsers(HubUserView::getHiddenUsers(*getClient()));
    countsTimer->start(false);
}

uint32_t HubInfo::getId() const {
    return id;
}

ClientPtr HubInfo::getClient() const {
    std::lock_guard<std::mutex> l(clientMutex);
    return client;
}

// ---- Serialisers ----

json HubInfo::serializeIdentity(const Client& client) {
    return {{"name", client.getHubName()}, {"description", client.getHubIdentity().getDescription()}};
}

json HubInfo::serializeConnectState(const Client& client) {
    const auto state = [](const std::string& id, const std::string& text) { return json{{"id", id}, {"str", text}}; };
    const auto localised = [&state](const std::string& id, ResourceManager::StringId text) {
        return state(id, ResourceManager::getString(text));
    };

    if (const auto redirect = client.getRedirectUrl(); !redirect.empty()) {
        auto result = state("redirect", "Redirect");
        result["data"] = {{"hub_url", redirect}};
        return result;
    }
    switch (client.getConnectState()) {
    case Client::STATE_NORMAL:
        return localised("connected", ResourceManager::Connected);
    case Client::STATE_CONNECTING:
        return localised("connecting", ResourceManager::Connecting);
    case Client::STATE_PROTOCOL:
    case Client::STATE_IDENTIFY:
    case Client::STATE_VERIFY:
        return client.getPassword().empty() ? state("password", "Password requested")
                                            : localised("connecting", ResourceManager::Connecting);
    case Client::STATE_DISCONNECTED:
        return client.isKeyprintMismatch() ? localised("keyprint_mismatch", ResourceManager::KeyprintMismatch)
                                           : localised("disconnected", ResourceManager::Disconnected);
    default:
        return nullptr;
    }
}

json HubInfo::serializeSettings(const Client& client) {
    return {
        {"nick", Serializer::stringSettingText(client.getStr(vesk::HubSettings::Nick))},
        {"use_main_chat_notify", Serializer::triStateToJson(client.getBool(vesk::HubSettings::ShowChatNotify))},
        {"show_joins", Serializer::triStateToJson(client.getBool(vesk::HubSettings::ShowJoins))},
        {"fav_show_joins", Serializer::triStateToJson(client.getBool(vesk::HubSettings::FavShowJoins))},
    };
}

json HubInfo::serializeCounts(const Client& client) {
    return {{"user_count", client.getUserCount()}, {"share_size", client.getAvailableBytes()}};
}

// ---- Routes ----

int HubInfo::handleUpdateSettings(ApiRequest& request) {
    static const std::pair<const char*, vesk::HubSettings::HubBoolSetting> flags[] = {
        {"fav_show_joins", vesk::HubSettings::FavShowJoins},
        {"show_joins", vesk::HubSettings::ShowJoins},
        {"use_main_chat_notify", vesk::HubSettings::ShowChatNotify},
    };
    const auto& body = request.getRequestBody();
    if (!body.is_object()) {
        return 204;
    }
    // Every member is read before any is set: a refused body changes nothing, in the hub or its favourite.
    std::vector<std::pair<vesk::HubSettings::HubBoolSetting, vesk::HubSettings::TriState>> changes;
    for (const auto& [key, value] : body.items()) {
        for (const auto& [name, setting] : flags) {
            if (key == name) {
                const auto on = JsonFields::parseBool(key, value, false);
                changes.emplace_back(setting, on ? vesk::HubSettings::TRI_TRUE : vesk::HubSettings::TRI_FALSE);
            }
        }
    }
    const auto hub = getClient();
    for (const auto& [setting, value] : changes) {
        hub->setHubSetting(setting, value);
    }
    return 204;
}

int HubInfo::handleReconnect(ApiRequest&) {
    getClient()->reconnect();
    return 204;
}

int HubInfo::handlePassword(ApiRequest& request) {
    const auto password =
        JsonFields::parseString("password", JsonFields::lookupField("password", request.getRequestBody(), true), false);
    getClient()->password(password);
    return 204;
}

int HubInfo::handleRedirect(ApiRequest&) {
    getClient()->doRedirect();
    return 204;
}

int HubInfo::handleFavorite(ApiRequest& request) {
    const auto hub = getClient();
    if (const auto refusal = favoriteStorageRefusal(*hub); !refusal.empty()) {
        request.setErrorMessage(refusal);
        return 400;
    }
    const auto entry = hub->saveFavorite();
    if (!entry) {
        request.setErrorMessage(ResourceManager::getString(ResourceManager::FavoriteHubAlreadyExists));
        return 400;
    }
    request.setResponseData(FavoriteHubApi::serializeHub(entry));
    return 200;
}

int HubInfo::handleGetCounts(ApiRequest& request) {
    request.setResponseData(serializeCounts(*getClient()));
    return 200;
}

int HubInfo::handleGetUsers(ApiRequest& request) {
    const auto users = HubUserView::getVisibleUsers(*getClient());
    auto list = json::array();
    if (users.empty()) {
        request.setResponseData(std::move(list));
        return 200;
    }
    const auto start = request.intParam("start_pos_param");
    const auto count = request.intParam("max_count_param");
    if (start < 0 || static_cast<size_t>(start) >= users.size() || count < 1) {
        throw std::domain_error("Invalid range");
    }
    const auto end = std::min(users.size(), static_cast<size_t>(start) + static_cast<size_t>(count));
    for (auto i = static_cast<size_t>(start); i < end; ++i) {
        list.push_back(Serializer::onlineUserToJson(users[i]));
    }
    request.setResponseData(std::move(list));
    return 200;
}

int HubInfo::handleGetUserByCid(ApiRequest& request) {
    const auto user = RequestDecoder::userByCID(request.cidParam(), true);
    const auto online = vesk::ClientManager::getInstance()->findOnlineUser(user->getCID(), getClient()->getHubUrl(), false);
    if (!online) {
        request.setErrorMessage("User was not found");
        return 404;
    }
    request.setResponseData(Serializer::onlineUserToJson(online));
    return 200;
}

int HubInfo::handleGetUserById(ApiRequest& request) {
    const auto sid = request.idParam();
    const auto online = getClient()->findUser(sid);
    if (!online) {
        request.setErrorMessage("User " + std::to_string(sid) + " was not found");
        return 404;
    }
    request.setResponseData(Serializer::onlineUserToJson(online));
    return 200;
}

// ---- Events ----

void HubInfo::sendUserEvent(const std::string& name, const vesk::OnlineUserPtr& user) {
    sendIfSubscribed(name, [&user] { return Serializer::onlineUserToJson(user); });
}

void HubInfo::onUserUpdated(const vesk::OnlineUserPtr& user) {
    userView.onUserUpdated(user);
    sendUserEvent("hub_user_updated", user);
}

void HubInfo::on(vesk::ClientListener::UserConnected, const Client*, const vesk::OnlineUserPtr& user) noexcept {
    userView.onUserConnected(user);
    sendUserEvent("hub_user_connected", user);
}

void HubInfo::on(vesk::ClientListener::UserUpdated, const Client*, const vesk::OnlineUserPtr& user) noexcept {
    onUserUpdated(user);
}

void HubInfo::on(vesk::ClientListener::UsersUpdated, const Client*, const vesk::OnlineUserList& users) noexcept {
    for (const auto& user : users) {
        onUserUpdated(user);
    }
}

void HubInfo::on(vesk::ClientListener::UserRemoved, const Client*, const vesk::OnlineUserPtr& user) noexcept {
    userView.onUserRemoved(user);
    sendUserEvent("hub_user_disconnected", user);
}

void HubInfo::sendCountsIfChanged() {
    if (!getSubscriptionState("hub_counts_updated")) {
        return;
    }
    const auto socket = getSocket();
    auto counts = serializeCounts(*getClient());
    if ((counts != previousCounts || socket != countsSocket.lock()) && sendEvent("hub_counts_updated", counts)) {
        previousCounts = std::move(counts);
        countsSocket = socket;
    }
}

void HubInfo::sendConnectState() {
    sendIfSubscribed("hub_updated", [this] {
        const auto hub = getClient();
        return json{{"connect_state", serializeConnectState(*hub)},
                    {"encryption", Serializer::encryptionToJson(hub->getEncryptionInfo(), hub->isTrusted())}};
    });
}

void HubInfo::switchToClient(const ClientPtr& newClient) {
    const auto oldClient = getClient();
    // The start and the redirect's announcement may both follow it; the second must not leave it.
    if (oldClient == newClient) {
        return;
    }
    oldClient->removeListener(this);
    {
        std::lock_guard<std::mutex> l(clientMutex);
        client = newClient;
    }
    chat.setChat(newClient);
    // Before listening: the new client has no users until it connects.
    userView.onClientReplaced();
    newClient->addListener(this);
}

void HubInfo::on(vesk::ClientListener::Redirect, const Client*, const std::string&) noexcept {
    sendConnectState();
}

void HubInfo::on(vesk::ClientListener::Failed, const std::string&, const std::string&) noexcept {
    sendConnectState();
    userView.onConnectionFailed();
}

void HubInfo::on(vesk::ClientListener::GetPassword, const Client*) noexcept {
    sendConnectState();
}

void HubInfo::on(vesk::ClientListener::HubUpdated, const Client*) noexcept {
    userView.onHubUpdated();
    sendIfSubscribed("hub_updated", [this] { return json{{"identity", serializeIdentity(*getClient())}}; });
}

void HubInfo::on(vesk::ClientListener::ConnectStateChanged, const Client*, uint8_t state) noexcept {
    // The first login steps pass too quickly to be worth an event each.
    if (state != Client::STATE_PROTOCOL && state != Client::STATE_IDENTIFY) {
        sendConnectState();
    }
}

void HubInfo::on(vesk::ClientListener::SettingsUpdated, const Client*) noexcept {
    sendIfSubscribed("hub_updated", [this] { return json{{"settings", serializeSettings(*getClient())}}; });
}

void HubInfo::on(vesk::ClientListener::Redirected, const std::string&, const ClientPtr& newClient) noexcept {
    // Without a new client the registry has dropped this hub, and its removal follows.
    if (newClient) {
        switchToClient(newClient);
        sendConnectState();
    }
}

void HubInfo::on(vesk::ClientListener::Message, const Client*, const vesk::ChatMessagePtr& message) noexcept {
    chat.onChatMessage(message);
}

void HubInfo::on(vesk::ClientListener::StatusMessage, const Client*, const vesk::LogMessagePtr& message,
                 const std::string& owner) noexcept {
    chat.onStatusMessage(message, owner);
}

void HubInfo::on(vesk::ClientListener::MessagesRead, const Client*) noexcept {
    chat.onMessagesUpdated();
}

void HubInfo::on(vesk::ClientListener::MessagesCleared, const Client*) noexcept {
    chat.onMessagesUpdated();
}

void HubInfo::on(vesk::ClientListener::ChatCommand, const Client*, const vesk::OutgoingChatMessage& message) noexcept {
    chat.onChatCommand(message);
}

} // namespace webserver
