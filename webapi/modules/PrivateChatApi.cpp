#include "modules/PrivateChatApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/MessageUtils.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "server/WebServerManager.h"

#include <torvane/ChatMessage.h>
#include <torvane/ClientManager.h>
#include <torvane/PrivateChatManager.h>

#include <string>

namespace webserver {

using vesk::ClientManager;
using vesk::PrivateChatManager;
using vesk::PrivateChatPtr;

namespace {

const std::string incomingHookName = "private_chat_incoming_message_hook";
const std::string outgoingHookName = "private_chat_outgoing_message_hook";

} // namespace

PrivateChatApi::PrivateChatApi(Session* session)
    : ParentApiModule(ApiModule::param("cid_param", "^[0-9A-Z]{39}$"), Access::PRIVATE_CHAT_VIEW,
                      Access::PRIVATE_CHAT_EDIT, session, {"private_chat_created", "private_chat_removed"},
                      PrivateChatInfo::subscriptionList, RequestDecoder::cidFromText,
                      [](const PrivateChatInfo& chat) { return serializeChat(chat.getChat()); },
                      Access::PRIVATE_CHAT_EDIT) {
    auto* chats = PrivateChatManager::getInstance();
    chats->addListener(this);

    auto* registry = ClientManager::getInstance();
    registerCoreHook(incomingHookName, registry->incomingPrivateMessageHook, this, &PrivateChatApi::incomingMessageHook);
    registerCoreHook(outgoingHookName, registry->outgoingPrivateMessageHook, this, &PrivateChatApi::outgoingMessageHook);

    addHandler(Access::PRIVATE_CHAT_EDIT, ApiRequest::METHOD_POST, {}, &PrivateChatApi::handlePostChat);
    addHandler(Access::PRIVATE_CHAT_SEND, ApiRequest::METHOD_POST, {literal("chat_message")},
               &PrivateChatApi::handlePostMessage);

    // A chat created since the listener was added may come twice; the second stays out.
    for (const auto& [user, chat] : chats->getChats()) {
        addListedChat(chat);
    }
}

PrivateChatApi::~PrivateChatApi() {
    closeHooks();
    PrivateChatManager::getInstance()->removeListener(this);
    // Each chat's events arrive on the chat's threads until its module has left the chat.
    releaseSubModules();
}

json PrivateChatApi::serializeChat(const PrivateChatPtr& chat) {
    return {
        {"id", chat->getUser()->getCID().toBase32()},
        {"user", Serializer::hintedUserToJson(chat->getHintedUser())},
        {"ccpm_state", PrivateChatInfo::serializeCCPMState(*chat)},
        {"message_counts", MessageUtils::messageCountsToJson(chat->getCache(), MessageUtils::chatUnreadCountsToJson)},
    };
}

void PrivateChatApi::addChat(const PrivateChatPtr& chat) {
    addSubModule(chat->getUser()->getCID(), std::make_shared<PrivateChatInfo>(this, chat));
}

// A chat of the start's listing that was closed before its module was stored was announced unheard,
// and a chat opened again for its user may have found that module in its place: the module follows
// the registry's chat of the user.
void PrivateChatApi::addListedChat(PrivateChatPtr chat) {
    while (chat) {
        addChat(chat);
        const auto current = PrivateChatManager::getInstance()->getChat(chat->getUser());
        if (current == chat) {
            return;
        }
        removeSubModulesIf([&chat](const PrivateChatInfo& listed) { return listed.getChat() == chat; });
        chat = current;
    }
}

void PrivateChatApi::on(vesk::PrivateChatManagerListener::ChatCreated, const PrivateChatPtr& chat, bool) noexcept {
    addChat(chat);
    sendIfSubscribed("private_chat_created", [&chat] { return serializeChat(chat); });
}

void PrivateChatApi::on(vesk::PrivateChatManagerListener::ChatRemoved, const PrivateChatPtr& chat) noexcept {
    removeSubModule(chat->getUser()->getCID());
    sendIfSubscribed("private_chat_removed", [&chat] { return serializeChat(chat); });
}

int PrivateChatApi::deleteSubmodule(ApiRequest&, PrivateChatInfo& chat) {
    PrivateChatManager::getInstance()->removeChat(chat.getChat()->getUser());
    return 204;
}

int PrivateChatApi::handlePostChat(ApiRequest& request) {
    const auto user = RequestDecoder::readRequiredHintedUser(request.getRequestBody(), false);
    const auto [chat, isNew] = PrivateChatManager::getInstance()->addChat(user, false);
    if (!isNew) {
        request.setErrorMessage("Chat session exists");
        return 409;
    }
    request.setResponseData(serializeChat(chat));
    return 200;
}

int PrivateChatApi::handlePostMessage(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto message = RequestDecoder::readChatMessage(body);
    auto user = RequestDecoder::readRequiredHintedUser(body, false);
    const auto echo = JsonFields::readOptionalBool("echo", body, false).value_or(false);
    const DeferredAnswer answer(request.deferResponse());
    const Session* owner = request.getSession().get();
    postTask([message = std::move(message), user = std::move(user), echo, answer, owner] {
        std::string error;
        if (ClientManager::getInstance()->sendPrivateMessage(
                user, vesk::OutgoingChatMessage(message.text, owner, {}, message.thirdPerson), error, echo)) {
            answer(204);
        } else {
            // Only a chat command is held back without an error text, and here no chat announces it.
            answer(500, nullptr,
                   ApiRequest::makeErrorJson(error.empty() ? "Chat commands are not sent as private messages" : error));
        }
    });
    return 303;
}

vesk::ActionHookResult<vesk::MessageHighlightList> PrivateChatApi::incomingMessageHook(
    const vesk::ChatMessagePtr& message, const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter) {
    return MessageUtils::awaitIncomingMessageHook(*this, incomingHookName, message, getter);
}

vesk::ActionHookResult<std::nullptr_t> PrivateChatApi::outgoingMessageHook(
    const vesk::OutgoingChatMessage& message, const vesk::HintedUser& user, bool echo,
    const vesk::ActionHookDataGetter<std::nullptr_t>& getter) {
    const auto timeout = session->getServer().settingNumber(WebServerSettings::OUTGOING_CHAT_MESSAGE_HOOK_TIMEOUT);
    const auto completion = awaitHookAction(outgoingHookName, timeout, [&] {
            return json{{"text", message.text},
                        {"third_person", message.thirdPerson},
                        {"echo", echo},
                        {"user", Serializer::hintedUserToJson(user)}};
        });
    return HookCompletionData::toResult<std::nullptr_t>(completion, getter);
}

} // namespace webserver
