#include "modules/HubApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/MessageUtils.h"
#include "api/RequestException.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "server/WebServerManager.h"

#include <torvane/ChatMessage.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace webserver {

using vesk::ClientManager;
using vesk::ClientPtr;

namespace {

const std::string incomingHookName = "hub_incoming_message_hook";
const std::string outgoingHookName = "hub_outgoing_message_hook";

} // namespace

HubApi::HubApi(Session* session)
    : ParentApiModule(ApiModule::idParam(), Access::HUBS_VIEW, Access::HUBS_EDIT, session,
                      {"hub_created", "hub_removed"}, HubInfo::subscriptionList, parseEntityId,
                      [](const HubInfo& hub) { return serializeClient(hub.getClient()); }, Access::HUBS_EDIT) {
    auto* manager = ClientManager::getInstance();
    manager->addListener(this);

    registerCoreHook(incomingHookName, manager->incomingHubMessageHook, this, &HubApi::incomingMessageHook);
    registerCoreHook(outgoingHookName, manager->outgoingHubMessageHook, this, &HubApi::outgoingMessageHook);

    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_POST, {}, &HubApi::handleConnect);
    addHandler(Access::HUBS_VIEW, ApiRequest::METHOD_GET, {literal("stats")}, &HubApi::handleGetStats);
    addHandler(Access::HUBS_VIEW, ApiRequest::METHOD_POST, {literal("find_by_url")}, &HubApi::handleFindByUrl);
    addHandler(Access::HUBS_SEND, ApiRequest::METHOD_POST, {literal("chat_message")}, &HubApi::handlePostMessage);
    addHandler(Access::HUBS_EDIT, ApiRequest::METHOD_POST, {literal("status_message")}, &HubApi::handlePostStatus);

    // A hub created since the listener was added may come twice; the second stays out.
    for (const auto& client : manager->getClients()) {
        addHub(client);
    }
}

HubApi::~HubApi() {
    closeHooks();
    ClientManager::getInstance()->removeListener(this);
    // Each hub's events arrive on its socket thread until its module has left the hub.
    releaseSubModules();
}

json HubApi::serializeClient(const ClientPtr& client) {
    return {
        {"identity", HubInfo::serializeIdentity(*client)},
        {"connect_state", HubInfo::serializeConnectState(*client)},
        {"hub_url", client->getHubUrl()},
        {"id", client->getClientId()},
        {"favorite_hub", client->getFavToken()},
        {"share_profile", Serializer::shareProfileInfoToJson(client->getInt(vesk::HubSettings::ShareProfile))},
        {"message_counts", MessageUtils::messageCountsToJson(client->getCache(), MessageUtils::chatUnreadCountsToJson)},
        {"encryption", Serializer::encryptionToJson(client->getEncryptionInfo(), client->isTrusted())},
        {"settings", HubInfo::serializeSettings(*client)},
    };
}

// The hub is the client that the registry holds under the id now: by the time a created task runs,
// a redirect may have replaced the announced client, which no longer announces anything, or the
// hub may have been removed, and its removal task follows.
ClientPtr HubApi::addHub(const ClientPtr& announced) {
    auto* registry = ClientManager::getInstance();
    const auto client = registry->findClient(announced->getClientId());
    if (!client) {
        return announced;
    }
    const auto hub = std::make_shared<HubInfo>(this, client);
    addSubModule(client->getClientId(), hub);
    // A removal announced before the entry was stored found nothing to drop: the start's listing may
    // name a hub that went meanwhile.
    if (!registry->findClient(client->getClientId())) {
        removeSubModulesIf([&hub](const HubInfo& listed) { return &listed == hub.get(); });
    }
    return client;
}

void HubApi::on(vesk::ClientManagerListener::ClientCreated, const ClientPtr& client) noexcept {
    postOrderedTask([this, client] {
        const auto hub = addHub(client);
        sendIfSubscribed("hub_created", [&hub] { return serializeClient(hub); });
    });
}

void HubApi::on(vesk::ClientManagerListener::ClientRemoved, const ClientPtr& client) noexcept {
    postOrderedTask([this, client] {
        removeSubModule(client->getClientId());
        sendIfSubscribed("hub_removed", [&client] { return serializeClient(client); });
    });
}

int HubApi::deleteSubmodule(ApiRequest&, HubInfo& hub) {
    ClientManager::getInstance()->removeClient(hub.getId());
    return 204;
}

int HubApi::handleConnect(ApiRequest& request) {
    // The registry opens the address without its surrounding blanks: blanks alone are no address.
    const auto url = boost::algorithm::trim_copy(
        JsonFields::parseString("hub_url", JsonFields::lookupField("hub_url", request.getRequestBody(), true), false));
    if (url.empty()) {
        JsonFields::raiseFieldError("hub_url", INVALID, "Field can't be empty");
    }
    const auto client = ClientManager::getInstance()->createClient(url);
    if (!client) {
        request.setErrorMessage("Hub with the same URL exists already");
        return 409;
    }
    request.setResponseData(serializeClient(client));
    return 200;
}

json HubApi::serializeStatistics(const ClientManager::HubStats& statistics) {
    json result = {
        {"total_users", statistics.totalUsers},       {"total_share", statistics.totalShare},
        {"unique_users", statistics.uniqueUsers},     {"adc_users", statistics.adcUsers},
        {"nmdc_users", statistics.nmdcUsers},         {"active_users", statistics.activeUsers},
        {"adc_down_per_user", statistics.downPerUser}, {"adc_up_per_user", statistics.upPerUser},
        {"nmdc_speed_per_user", statistics.nmdcSpeedPerUser},
    };
    for (const auto& [name, count] : statistics.clients) {
        result["clients"].push_back({{"name", name}, {"count", count}});
    }
    return result;
}

int HubApi::handleGetStats(ApiRequest& request) {
    const auto statistics = ClientManager::getInstance()->getHubStatistics();
    if (!statistics) {
        return 204;
    }
    request.setResponseData(serializeStatistics(*statistics));
    return 200;
}

int HubApi::handleFindByUrl(ApiRequest& request) {
    request.setResponseData(serializeClient(RequestDecoder::readHub(request.getRequestBody(), false)));
    return 200;
}

// The registry finds a hub by its address in any letter case, so two spellings in the list would
// give it a message twice.
std::vector<ClientPtr> HubApi::findListedHubs(const std::vector<std::string>& hubUrls) {
    std::vector<ClientPtr> hubs;
    for (const auto& url : hubUrls) {
        const auto client = ClientManager::getInstance()->findClient(url);
        if (client && std::find(hubs.begin(), hubs.end(), client) == hubs.end()) {
            hubs.push_back(client);
        }
    }
    return hubs;
}

int HubApi::handlePostMessage(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto message = RequestDecoder::readChatMessage(body);
    auto hubUrls = RequestDecoder::readHubUrls(body);
    const DeferredAnswer answer(request.deferResponse());
    const Session* owner = request.getSession().get();
    postTask([message = std::move(message), hubUrls = std::move(hubUrls), answer, owner] {
        int sent = 0;
        for (const auto& client : findListedHubs(hubUrls)) {
            if (!client->isConnected()) {
                continue;
            }
            std::string error;
            if (client->sendMessageHooked(vesk::OutgoingChatMessage(message.text, owner, {}, message.thirdPerson), error)) {
                ++sent;
            }
        }
        answer(200, {{"sent", sent}});
    });
    return 303;
}

int HubApi::handlePostStatus(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto status = RequestDecoder::readStatusMessage(body);
    const auto label = MessageUtils::getSessionUserName(*request.getSession());
    const auto hubs = findListedHubs(RequestDecoder::readHubUrls(body));
    for (const auto& client : hubs) {
        client->statusMessage(status.text, status.severity, status.type, label, status.owner);
    }
    request.setResponseData({{"sent", hubs.size()}});
    return 200;
}

vesk::ActionHookResult<vesk::MessageHighlightList> HubApi::incomingMessageHook(
    const vesk::ChatMessagePtr& message, const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter) {
    return MessageUtils::awaitIncomingMessageHook(*this, incomingHookName, message, getter);
}

vesk::ActionHookResult<std::nullptr_t> HubApi::outgoingMessageHook(
    const vesk::OutgoingChatMessage& message, const vesk::Client& client,
    const vesk::ActionHookDataGetter<std::nullptr_t>& getter) {
    const auto timeout = session->getServer().settingNumber(WebServerSettings::OUTGOING_CHAT_MESSAGE_HOOK_TIMEOUT);
    const auto completion = awaitHookAction(outgoingHookName, timeout, [&] {
            return json{{"text", message.text},
                        {"third_person", message.thirdPerson},
                        {"hub_url", client.getHubUrl()},
                        {"session_id", client.getClientId()}};
        });
    return HookCompletionData::toResult<std::nullptr_t>(completion, getter);
}

} // namespace webserver
