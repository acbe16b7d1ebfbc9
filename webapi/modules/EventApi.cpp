#include "modules/EventApi.h"

#include "api/MessageUtils.h"
#include "api/RequestDecoder.h"
#include "api/Serializer.h"
#include "api/Session.h"

#include <torvane/LogManager.h>

namespace webserver {

using vesk::LogManager;

namespace {

LogManager& logManager() {
    return *LogManager::getInstance();
}

} // namespace

EventApi::EventApi(Session* session)
    : SubscribableApiModule(session, Access::EVENTS_VIEW, {"event_message", "event_counts"}),
      relays(session->getServer().makeTaskStrand()) {
    addHandler(Access::EVENTS_VIEW, ApiRequest::METHOD_POST, {literal("read")}, &EventApi::handleReadMessages);
    addHandler(Access::EVENTS_VIEW, ApiRequest::METHOD_GET, {literal("counts")}, &EventApi::handleGetCounts);
    addHandler(Access::EVENTS_VIEW, ApiRequest::METHOD_GET, {param("max_count_param", "^\\d+$")},
               &EventApi::handleGetMessages);
    addHandler(Access::EVENTS_EDIT, ApiRequest::METHOD_DELETE, {}, &EventApi::handleClearMessages);
    addHandler(Access::EVENTS_EDIT, ApiRequest::METHOD_POST, {}, &EventApi::handlePostMessage);
    logManager().addListener(this);
}

EventApi::~EventApi() {
    logManager().removeListener(this);
}

json EventApi::serializeCounts() {
    return MessageUtils::messageCountsToJson(logManager().getCache(), MessageUtils::logUnreadCountsToJson);
}

int EventApi::handleReadMessages(ApiRequest&) {
    logManager().markMessagesRead();
    return 204;
}

int EventApi::handleGetCounts(ApiRequest& request) {
    request.setResponseData(serializeCounts());
    return 200;
}

int EventApi::handleGetMessages(ApiRequest& request) {
    const auto messages = logManager().getCache().getLogMessages();
    // Digits beyond the 32-bit range are refused by the reader instead of wrapping to a negative count.
    const auto count = request.intParam("max_count_param");
    request.setResponseData(Serializer::serializeFromEnd(count, messages, MessageUtils::logMessageToJson));
    return 200;
}

int EventApi::handleClearMessages(ApiRequest&) {
    logManager().clearMessages();
    return 204;
}

int EventApi::handlePostMessage(ApiRequest& request) {
    const auto message = RequestDecoder::readMessageText(request.getRequestBody());
    logManager().postMessage(message.text, message.severity, MessageUtils::getSessionUserName(*request.getSession()));
    return 204;
}

void EventApi::onMessagesChanged() {
    sendIfSubscribed("event_counts", [] { return serializeCounts(); });
}

void EventApi::on(vesk::LogManagerListener::Message, const vesk::LogMessagePtr& message) noexcept {
    session->getServer().postTask(relays, getAsyncWrapper([this, message] {
        sendIfSubscribed("event_message", [&message] { return MessageUtils::logMessageToJson(message); });
        onMessagesChanged();
    }));
}

void EventApi::on(vesk::LogManagerListener::MessagesRead) noexcept {
    onMessagesChanged();
}

void EventApi::on(vesk::LogManagerListener::MessagesCleared) noexcept {
    onMessagesChanged();
}

} // namespace webserver
