#include "modules/ChatController.h"

#include "api/DeferredAnswer.h"
#include "api/MessageUtils.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "api/WebUserManager.h"
#include "server/WebServerManager.h"

#include <torvane/MessageCache.h>

namespace webserver {

namespace {

// The label of a session as getOwnerLabel writes it, without the socket test and the suffix.
std::string sessionLabel(const Session& session) {
    if (session.getSessionType() == Session::TYPE_EXTENSION) {
        return "extension:" + session.getUser()->getUserName();
    }
    return "session:" + std::to_string(session.getId());
}

} // namespace

ChatController::ChatController(SubscribableApiModule* module, ChatPtr chat, std::string prefix, Access view,
                               Access edit, Access send)
    : module(module), chat(std::move(chat)), prefix(std::move(prefix)) {
    const auto route = [this, module](Access access, ApiRequest::Method method, ApiModule::RouteParams tokens,
                                      int (ChatController::*handler)(ApiRequest&)) {
        module->addRoute(access, method, std::move(tokens),
                         [this, handler](ApiRequest& request) { return (this->*handler)(request); });
    };
    using M = ApiModule;
    route(send, ApiRequest::METHOD_POST, {M::literal("chat_message")}, &ChatController::handlePostChatMessage);
    route(edit, ApiRequest::METHOD_POST, {M::literal("status_message")}, &ChatController::handlePostStatusMessage);
    route(view, ApiRequest::METHOD_GET, {M::literal("messages"), M::param("max_count_param", "^\\d+$")},
          &ChatController::handleGetMessages);
    route(view, ApiRequest::METHOD_POST, {M::literal("messages"), M::literal("read")}, &ChatController::handleSetRead);
    route(edit, ApiRequest::METHOD_DELETE, {M::literal("messages")}, &ChatController::handleClear);
    route(edit, ApiRequest::METHOD_GET, {M::literal("messages"), M::literal("highlights"), M::idParam()},
          &ChatController::handleGetMessageHighlight);
}

void ChatController::setChat(ChatPtr replacement) {
    std::atomic_store(&chat, std::move(replacement));
}

ChatController::ChatPtr ChatController::getChat() const {
    return std::atomic_load(&chat);
}

std::string ChatController::getOwnerLabel(const SubscribableApiModule& module, const std::string& suffix) {
    if (!module.getSocket()) {
        return std::string();
    }
    auto label = sessionLabel(*module.getSession());
    if (!suffix.empty()) {
        label += ":" + suffix;
    }
    return label;
}

// ---- Routes ----

int ChatController::handlePostChatMessage(ApiRequest& request) {
    const auto message = RequestDecoder::readChatMessage(request.getRequestBody());
    const DeferredAnswer answer(request.deferResponse());
    const Session* owner = request.getSession().get();
    module->postTask([this, message, answer, owner] {
        const vesk::OutgoingChatMessage outgoing(message.text, owner, getOwnerLabel(*module, std::string()),
                                                 message.thirdPerson);
        std::string error;
        if (!getChat()->sendMessageHooked(outgoing, error) && !error.empty()) {
            answer(500, nullptr, ApiRequest::makeErrorJson(error));
            return;
        }
        answer(204);
    });
    return 303;
}

int ChatController::handlePostStatusMessage(ApiRequest& request) {
    const auto message = RequestDecoder::readStatusMessage(request.getRequestBody());
    getChat()->statusMessage(message.text, message.severity, message.type,
                             MessageUtils::getSessionUserName(*request.getSession()), message.owner);
    return 204;
}

int ChatController::handleGetMessages(ApiRequest& request) {
    const auto messages = getChat()->getCache().getMessages();
    const auto count = request.intParam("max_count_param");
    request.setResponseData(Serializer::serializeFromEnd(count, messages, MessageUtils::messageEntryToJson));
    return 200;
}

int ChatController::handleSetRead(ApiRequest&) {
    getChat()->setRead();
    return 204;
}

int ChatController::handleClear(ApiRequest&) {
    getChat()->clearCache();
    return 204;
}

int ChatController::handleGetMessageHighlight(ApiRequest& request) {
    const auto token = request.idParam();
    const auto highlight = getChat()->getCache().getHighlight(token);
    if (!highlight) {
        request.setErrorMessage("Message highlight " + std::to_string(token) + " was not found");
        return 404;
    }
    request.setResponseData(MessageUtils::highlightToJson(highlight));
    return 200;
}

// ---- Events ----

void ChatController::sendMessageCounts(const ChatPtr& current) {
    module->sendIfSubscribed(eventName("updated"), [&current] {
        return json{{"message_counts", MessageUtils::messageCountsToJson(current->getCache(),
                                                                         MessageUtils::chatUnreadCountsToJson)}};
    });
}

void ChatController::onChatMessage(const vesk::ChatMessagePtr& message) {
    sendMessageCounts(getChat());
    const auto name = eventName("message");
    if (module->getSubscriptionState(name)) {
        module->sendEventWritten(name, [&message](std::string& text, size_t roomAfter) {
            MessageUtils::appendChatMessageText(text, message, roomAfter);
        });
    }
}

void ChatController::onStatusMessage(const vesk::LogMessagePtr& message, const std::string& ownerLabel) {
    if (!ownerLabel.empty() && ownerLabel != getOwnerLabel(*module, std::string())) {
        return;
    }
    sendMessageCounts(getChat());
    module->sendIfSubscribed(eventName("status"), [&message] { return MessageUtils::logMessageToJson(message); });
}

void ChatController::onMessagesUpdated() {
    sendMessageCounts(getChat());
}

void ChatController::onChatCommand(const vesk::OutgoingChatMessage& message) {
    const auto name = eventName("text_command");
    if (!module->getSubscriptionState(name)) {
        return;
    }
    const auto tokens = tokenizeCommand(message.text);
    if (tokens.empty() || tokens.front().size() < 2) {
        return;
    }
    module->sendEvent(name, {
                                {"command", tokens.front().substr(1)},
                                {"args", std::vector<std::string>(tokens.begin() + 1, tokens.end())},
                                {"permissions", getCommandPermissions(message, *module->getSession())},
                                {"owner", message.ownerLabel},
                            });
}

json ChatController::getCommandPermissions(const vesk::OutgoingChatMessage& message, const Session& anySession) {
    // A message of the core itself may do anything.
    if (!message.owner) {
        return WebUser::accessListToNames({Access::ADMIN});
    }
    // The owner is only compared with live sessions, and the label must name the same session, so an
    // address reused by a later session does not lend it the permissions.
    for (const auto& session : anySession.getServer().getUserManager().listSessions()) {
        if (session.get() == message.owner &&
            (message.ownerLabel.empty() || message.ownerLabel == sessionLabel(*session))) {
            return WebUser::accessListToNames(session->getUser()->getPermissionList());
        }
    }
    return json::array();
}

std::vector<std::string> ChatController::tokenizeCommand(const std::string& text) {
    std::vector<std::string> tokens;
    const auto add = [&tokens, &text](size_t from, size_t to) {
        if (to > from) {
            tokens.push_back(text.substr(from, to - from));
        }
    };
    size_t start = 0;
    bool quoted = false;
    for (auto i = text.find_first_of(" \"", start); i != std::string::npos; i = text.find_first_of(" \"", i + 1)) {
        if (text[i] == ' ') {
            if (quoted) {
                continue;
            }
        } else {
            quoted = !quoted;
        }
        add(start, i);
        start = i + 1;
    }
    add(start, text.size());
    return tokens;
}

} // namespace webserver
