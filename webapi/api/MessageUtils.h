#ifndef TORVANE_WEBAPI_MESSAGEUTILS_H
#define TORVANE_WEBAPI_MESSAGEUTILS_H

#include <torvane/ActionHook.h>
#include <torvane/ChatMessage.h>
#include <torvane/LogMessage.h>
#include <torvane/MessageCache.h>
#include <torvane/MessageHighlight.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string>

namespace webserver {

class HookApiModule;
class Session;

// The one JSON form of chat and status messages, their highlights and message counts, wherever the
// API sends them. Runs on the thread that builds the answer or event; the counts take the cache's
// own lock, the messages are read without one (they do not change but for the atomic read flag).
class MessageUtils {
public:
    using json = nlohmann::json;
    using UnreadCountFunction = std::function<json(const vesk::MessageCache&)>;
    using HookHighlightReader = std::function<vesk::MessageHighlightList(
        const json& data, const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter)>;

    MessageUtils() = delete;

    // Indexed by value; the decoders read them the other way.
    static const std::array<std::string, vesk::LogMessage::SEV_LAST> severityNames;
    static const std::array<std::string, vesk::LogMessage::TYPE_SERVER + 1> messageTypeNames;
    static const std::array<std::string, vesk::MessageHighlight::TYPE_USER + 1> highlightTypeNames;

    static json chatMessageToJson(const vesk::ChatMessagePtr& message);
    // Appends the same object as text, its users taken from the shared OnlineUserJsonCache: what the
    // chat message events send. Room is made for roomAfter bytes more (Serializer::appendObjectText).
    static void appendChatMessageText(std::string& text, const vesk::ChatMessagePtr& message, size_t roomAfter);
    static json logMessageToJson(const vesk::LogMessagePtr& message);
    static json highlightToJson(const vesk::MessageHighlightPtr& highlight);
    // {"chat_message": ...} or {"log_message": ...}.
    static json messageEntryToJson(const vesk::MessageCache::Message& entry);

    static json messageCountsToJson(const vesk::MessageCache& cache, const UnreadCountFunction& unreadCounts);
    // The unread messages of a chat: mentions, users' and bots' messages, status lines but verbose, verbose ones.
    static json chatUnreadCountsToJson(const vesk::MessageCache& cache);
    // The unread messages of the event log by severity; notifications are never counted.
    static json logUnreadCountsToJson(const vesk::MessageCache& cache);

    // The empty text for a value outside the tables.
    static std::string severityToName(vesk::LogMessage::Severity severity);
    static std::string messageTypeToName(vesk::LogMessage::Type type);
    static std::string highlightTypeToName(vesk::MessageHighlight::HighlightType type);
    // By exact name; throws std::domain_error "Invalid highlight type".
    static vesk::MessageHighlight::HighlightType highlightTypeFromName(const std::string& name);

    // Reads the "highlights" a hook subscriber returns for the message text (its own copy); an
    // element without a tag is tagged with the subscriber's id. Any bad element fails the whole list.
    static HookHighlightReader getMessageHookHighlightDeserializer(const std::string& text);
    // The incoming-message hook of hubs and private chats: sends the message to the module's
    // subscriber and reads the highlights it may answer with.
    static vesk::ActionHookResult<vesk::MessageHighlightList> awaitIncomingMessageHook(
        HookApiModule& module, const std::string& hookName, const vesk::ChatMessagePtr& message,
        const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter);

    static std::string getSessionUserName(const Session& session);

private:
    static vesk::MessageHighlightPtr readHookHighlight(const json& element, const std::string& text,
                                                       const std::string& defaultTag);
};

} // namespace webserver

#endif
