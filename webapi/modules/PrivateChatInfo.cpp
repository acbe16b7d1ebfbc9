/*
 * Turns one private chat into API routes and events. Requests about the hub, the direct channel
 * and typing go straight to the chat object and are answered with an empty 204. What the chat
 * fires comes back through the listener overloads, which hand messages, status lines, read and
 * cleared notices and commands to the chat controller, and send user and channel changes as
 * private_chat_updated. The constructor sets up the routes, init() starts the flow of events and
 * the destructor ends it.
 */
#include "modules/PrivateChatInfo.h"

#include "api/RequestDecoder.h"
#include "api/Serializer.h"

#include <torvane/Client.h>

namespace webserver {

using vesk::PrivateChat;

const PrivateChatInfo::SubscriptionNames PrivateChatInfo::subscriptionList = {
    "private_chat_updated", "private_chat_message", "private_chat_status", "private_chat_text_command"};

namespace {

// Gives clients an id that is separate from the display text. A state outside the three cases
// yields an empty id, while serializeCCPMState still fills in "str" from the chat.
std::string ccpmStateId(uint8_t state) {
    switch (state) {
        case PrivateChat::CONNECTING:
            return "connecting";
        case PrivateChat::CONNECTED:
            return "connected";
        case PrivateChat::DISCONNECTED:
            return "disconnected";
        default:
            return std::string();
    }
}

} // namespace

// The initialisers read the parameter chat, not the member of the same name: the header declares
// chatController before chat, so the member is not built yet when the controller is.
PrivateChatInfo::PrivateChatInfo(ParentType* parent, const vesk::PrivateChatPtr& chat)
    : SubApiModule(parent, chat->getUser()->getCID().toBase32(), subscriptionList),
      chatController(this, chat, "private_chat", Access::PRIVATE_CHAT_VIEW, Access::PRIVATE_CHAT_EDIT,
                     Access::PRIVATE_CHAT_SEND),
      chat(chat) {
    addHandler(Access::PRIVATE_CHAT_VIEW, ApiRequest::METHOD_PATCH, {}, &PrivateChatInfo::handleChangeHub);
    addHandler(Access::PRIVATE_CHAT_EDIT, ApiRequest::METHOD_POST, {literal("ccpm")}, &PrivateChatInfo::handleConnectCCPM);
    addHandler(Access::PRIVATE_CHAT_EDIT, ApiRequest::METHOD_DELETE, {literal("ccpm")},
               &PrivateChatInfo::handleDisconnectCCPM);
    addHandler(Access::PRIVATE_CHAT_SEND, ApiRequest::METHOD_POST, {literal("typing")}, &PrivateChatInfo::handleStartTyping);
    addHandler(Access::PRIVATE_CHAT_SEND, ApiRequest::METHOD_DELETE, {literal("typing")}, &PrivateChatInfo::handleEndTyping);
}

PrivateChatInfo::~PrivateChatInfo() {
    // The body runs before the members are destroyed, so the chat pointer is still held here.
    chat->removeListener(this);
}

void PrivateChatInfo::init() {
    // Events may arrive on other threads as soon as the listener is added, so this is done after
    // construction.
    chat->addListener(this);
}

vesk::CID PrivateChatInfo::getId() const {
    return chat->getUser()->getCID();
}

json PrivateChatInfo::serializeCCPMState(const PrivateChat& chat) {
    const auto state = chat.getCcpmState();
    const auto [cipher, trusted] = chat.getCcpmEncryption();
    return {{"id", ccpmStateId(state)},
            {"str", PrivateChat::ccpmStateToString(state)},
            {"encryption", Serializer::encryptionToJson(cipher, trusted)}};
}

int PrivateChatInfo::handleChangeHub(ApiRequest& request) {
    // When no hub is returned the chat keeps its current URL, and the answer is 204 all the same.
    if (const auto hub = RequestDecoder::readHub(request.getRequestBody(), true)) {
        chat->setHubUrl(hub->getHubUrl());
    }
    return 204;
}

int PrivateChatInfo::handleConnectCCPM(ApiRequest&) {
    chat->startCC();
    return 204;
}

int PrivateChatInfo::handleDisconnectCCPM(ApiRequest&) {
    chat->closeCC(false, true);
    return 204;
}

int PrivateChatInfo::handleStartTyping(ApiRequest&) {
    chat->sendPmInfo(PrivateChat::TYPING_ON);
    return 204;
}

int PrivateChatInfo::handleEndTyping(ApiRequest&) {
    chat->sendPmInfo(PrivateChat::TYPING_OFF);
    return 204;
}

void PrivateChatInfo::sendChatUpdate(const json& data) {
    if (getSubscriptionState("private_chat_updated")) {
        sendEvent("private_chat_updated", data);
    }
}

void PrivateChatInfo::on(vesk::PrivateChatListener::PrivateMessage, PrivateChat*,
                         const vesk::ChatMessagePtr& message) noexcept {
    chatController.onChatMessage(message);
}

void PrivateChatInfo::on(vesk::PrivateChatListener::UserUpdated, PrivateChat*) noexcept {
    // A user change carries the channel state too, while CCPMStatusUpdated sends the state alone:
    // a client can't count on "user" being in an update.
    sendChatUpdate({{"user", Serializer::hintedUserToJson(chat->getHintedUser())}, {"ccpm_state", serializeCCPMState(*chat)}});
}

void PrivateChatInfo::on(vesk::PrivateChatListener::StatusMessage, PrivateChat*, const vesk::LogMessagePtr& message,
                         const std::string& owner) noexcept {
    chatController.onStatusMessage(message, owner);
}

void PrivateChatInfo::on(vesk::PrivateChatListener::CCPMStatusUpdated, PrivateChat*) noexcept {
    sendChatUpdate({{"ccpm_state", serializeCCPMState(*chat)}});
}

void PrivateChatInfo::on(vesk::PrivateChatListener::MessagesRead, PrivateChat*) noexcept {
    chatController.onMessagesUpdated();
}

void PrivateChatInfo::on(vesk::PrivateChatListener::MessagesCleared, PrivateChat*) noexcept {
    chatController.onMessagesUpdated();
}

void PrivateChatInfo::on(vesk::PrivateChatListener::ChatCommand, PrivateChat*,
                         const vesk::OutgoingChatMessage& message) noexcept {
    chatController.onChatCommand(message);
}

} // namespace webserver
