/*
 * Turns chat messages, log lines, their highlights and unread counts into JSON, and reads the
 * highlights a hook subscriber sends back. A chat message has two ways out that share
 * chatMessageFields: chatMessageToJson builds a JSON value, while appendChatMessageText writes
 * text and takes its users from the shared cache. A plain member added to chatMessageFields
 * reaches both, but one that names a user has to be added in each. The hook runs both ways:
 * awaitIncomingMessageHook sends the message out, and the reader it passes along checks the
 * returned ranges against that message's text.
 */
#include "api/MessageUtils.h"

#include "api/HookApiModule.h"
#include "api/JsonFields.h"
#include "api/OnlineUserJsonCache.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "server/WebServerManager.h"

#include <torvane/OnlineUser.h>

#include <stdexcept>
#include <vector>

namespace webserver {

using vesk::ChatMessage;
using vesk::LogMessage;
using vesk::MessageHighlight;

// The position is the enum value, so a new severity needs its name at the matching index. The size
// comes from the enum, and a name left out at the end does not stop the build: its slot holds an
// empty string.
const std::array<std::string, LogMessage::SEV_LAST> MessageUtils::severityNames = {
    "notify", "verbose", "info", "warning", "error",
};

const std::array<std::string, LogMessage::TYPE_SERVER + 1> MessageUtils::messageTypeNames = {
    "system", "private", "history", "spam", "server",
};

const std::array<std::string, MessageHighlight::TYPE_USER + 1> MessageUtils::highlightTypeNames = {
    "link_url", "link_text", "bold", "user",
};

namespace {

// The value arrives as size_t, so a negative enum value would turn into a huge one and the single
// comparison covers both ends of the table.
template <typename Names>
std::string nameOf(const Names& names, size_t value) {
    return value < names.size() ? names[value] : std::string();
}

MessageUtils::json highlightsToJson(const vesk::MessageHighlightList& highlights) {
    // Starts as an array, so a message without highlights gives [] and not null.
    auto list = MessageUtils::json::array();
    for (const auto& highlight : highlights) {
        list.push_back(MessageUtils::highlightToJson(highlight));
    }
    return list;
}

// Negative offsets read as huge ones and so fail the range check.
uint32_t readOffset(const std::string& field, const MessageUtils::json& element) {
    // A start of -1 becomes 4294967295, and no 32-bit end is greater, so the start >= end check
    // refuses it; an end of -1 fails against the text's size.
    return static_cast<uint32_t>(JsonFields::parseInt<int32_t>(field, JsonFields::lookupField(field, element, true), false));
}

// A highlight without a magnet names a directory; an unset TTH would match the queued file lists.
MessageUtils::json highlightDupeToJson(const MessageHighlight& highlight) {
    if (const auto& magnet = highlight.getMagnet()) {
        return Serializer::fileDupeToJson(highlight.getDupe(), magnet->getTTH());
    }
    return Serializer::directoryDupeToJson(highlight.getDupe(), highlight.getText());
}

// The members of a chat message but its users.
MessageUtils::json chatMessageFields(const ChatMessage& message) {
    // Pairs that begin with a string make nlohmann::json build an object from the braces. The
    // mentioned nick itself is not sent, only whether there is one.
    return {
        {"id", message.getId()},
        {"text", message.getText()},
        {"time", message.getTime()},
        {"is_read", message.getRead()},
        {"third_person", message.getThirdPerson()},
        {"highlights", highlightsToJson(message.getHighlights())},
        {"has_mention", !message.getMentionedNick().empty()},
    };
}

// A message without a sender is not bot-like, so chatUnreadCountsToJson counts it under "user".
// Hubs and hidden users are counted with the bots.
bool isBotLike(const ChatMessage& message) {
    const auto& from = message.getFrom();
    if (!from) {
        return false;
    }
    const auto& identity = from->getIdentity();
    return identity.isBot() || identity.isHub() || identity.isHidden();
}

} // namespace

std::string MessageUtils::severityToName(LogMessage::Severity severity) {
    return nameOf(severityNames, severity);
}

std::string MessageUtils::messageTypeToName(LogMessage::Type type) {
    return nameOf(messageTypeNames, type);
}

std::string MessageUtils::highlightTypeToName(MessageHighlight::HighlightType type) {
    return nameOf(highlightTypeNames, type);
}

// The inverse of highlightTypeToName: the index found is the enum value, so "bold" stops at i = 2
// and returns the type with value 2. This holds only while the table keeps the enum's order.
MessageHighlight::HighlightType MessageUtils::highlightTypeFromName(const std::string& name) {
    for (size_t i = 0; i < highlightTypeNames.size(); ++i) {
        if (highlightTypeNames[i] == name) {
            return static_cast<MessageHighlight::HighlightType>(i);
        }
    }
    throw std::domain_error("Invalid highlight type");
}

MessageUtils::json MessageUtils::chatMessageToJson(const vesk::ChatMessagePtr& message) {
    auto result = chatMessageFields(*message);
    result["from"] = Serializer::onlineUserToJson(message->getFrom());
    // "to" and "reply_to" are left out when the message has no such user; they are not sent as
    // null. appendChatMessageText must keep to the same rule for both forms to agree.
    if (message->getTo()) {
        result["to"] = Serializer::onlineUserToJson(message->getTo());
    }
    if (const auto& replyTo = message->getReplyTo()) {
        // A private message names its sender twice: the copy costs less than a second serialisation.
        result["reply_to"] = replyTo == message->getFrom() ? result["from"] : Serializer::onlineUserToJson(replyTo);
    }
    return result;
}

void MessageUtils::appendChatMessageText(std::string& text, const vesk::ChatMessagePtr& message, size_t roomAfter) {
    auto& cache = OnlineUserJsonCache::shared();
    // The texts are held here while the object is written; the members only point at them.
    const auto from = cache.getText(message->getFrom());
    // Declared outside the blocks that fill them, because the texts must live until
    // appendObjectText has read them. Another thread may replace or drop the cache entries
    // meanwhile.
    OnlineUserJsonCache::Text to;
    OnlineUserJsonCache::Text replyTo;
    std::vector<Serializer::TextMember> users = {{"from", *from}};
    if (message->getTo()) {
        to = cache.getText(message->getTo());
        users.emplace_back("to", *to);
    }
    if (const auto& replyUser = message->getReplyTo()) {
        // The comparison is by pointer: when the sender is also the reply target, its text is
        // shared and the cache is not asked again.
        replyTo = replyUser == message->getFrom() ? from : cache.getText(replyUser);
        users.emplace_back("reply_to", *replyTo);
    }
    Serializer::appendObjectText(text, chatMessageFields(*message), std::move(users), roomAfter);
}

// Severity and type go out as names from the tables above, and a value outside them gives an empty
// string, not an error.
MessageUtils::json MessageUtils::logMessageToJson(const vesk::LogMessagePtr& message) {
    return {
        {"id", message->getId()},
        {"text", message->getText()},
        {"time", static_cast<int64_t>(message->getTime())},
        {"severity", severityToName(message->getSeverity())},
        {"label", message->getLabel()},
        {"is_read", message->getRead()},
        {"highlights", highlightsToJson(message->getHighlights())},
        {"type", messageTypeToName(message->getType())},
    };
}

// "content_type" comes from the extension of the magnet's file name, not from the highlighted
// text, and is null without a magnet. "dupe" splits on the same condition, as a file by its TTH or
// as a directory by the text.
MessageUtils::json MessageUtils::highlightToJson(const vesk::MessageHighlightPtr& highlight) {
    const auto& magnet = highlight->getMagnet();
    return {
        {"id", highlight->getToken()},
        {"text", highlight->getText()},
        {"type", highlightTypeToName(highlight->getType())},
        {"tag", highlight->getTag()},
        {"position", {{"start", highlight->getStart()}, {"end", highlight->getEnd()}}},
        {"dupe", highlightDupeToJson(*highlight)},
        {"content_type", magnet ? json(Serializer::getFileTypeForName(vesk::Util::getFileExtNoDot(magnet->getName())))
                                : json(nullptr)},
    };
}

// An entry that is not TYPE_CHAT is taken as a log message, so a further entry type needs its own
// branch here.
MessageUtils::json MessageUtils::messageEntryToJson(const vesk::MessageCache::Message& entry) {
    if (entry.type == vesk::MessageCache::Message::TYPE_CHAT) {
        return {{"chat_message", chatMessageToJson(entry.chatMessage)}};
    }
    return {{"log_message", logMessageToJson(entry.logMessage)}};
}

// The caller chooses how unread messages are split up; chatUnreadCountsToJson and
// logUnreadCountsToJson both fit the parameter.
MessageUtils::json MessageUtils::messageCountsToJson(const vesk::MessageCache& cache,
                                                     const UnreadCountFunction& unreadCounts) {
    return {
        {"total", cache.size()},
        {"unread", unreadCounts(cache)},
    };
}

// "user" and "bot" split the unread chat messages between them, while "mention" overlaps both and
// must not be added to them. Two unread messages from users, one with a mention, and one from a
// bot give mention 1, user 2, bot 1.
MessageUtils::json MessageUtils::chatUnreadCountsToJson(const vesk::MessageCache& cache) {
    return {
        {"mention", cache.countUnreadChatMessages(
                        [](const ChatMessage& message) { return !message.getMentionedNick().empty(); })},
        {"user", cache.countUnreadChatMessages([](const ChatMessage& message) { return !isBotLike(message); })},
        {"bot", cache.countUnreadChatMessages(isBotLike)},
        {"status", cache.countUnreadLogMessages(LogMessage::SEV_LAST)},
        {"verbose", cache.countUnreadLogMessages(LogMessage::SEV_VERBOSE)},
    };
}

// Each listed severity gets a member even when its count is zero. The keys come from
// severityToName, so they match the "severity" of the log messages themselves.
MessageUtils::json MessageUtils::logUnreadCountsToJson(const vesk::MessageCache& cache) {
    json counts = json::object();
    for (const auto severity : {LogMessage::SEV_VERBOSE, LogMessage::SEV_INFO, LogMessage::SEV_WARNING,
                                LogMessage::SEV_ERROR}) {
        counts[severityToName(severity)] = cache.countUnreadLogMessages(severity);
    }
    return counts;
}

// Offsets count bytes of the std::string, with the end exclusive. An unknown type name leaves as
// std::domain_error, a bad range as a RequestException with code 400.
vesk::MessageHighlightPtr MessageUtils::readHookHighlight(const json& element, const std::string& text,
                                                          const std::string& defaultTag) {
    const auto type = highlightTypeFromName(
        JsonFields::parseString("type", JsonFields::lookupField("type", element, true), false));
    const auto start = readOffset("start", element);
    const auto end = readOffset("end", element);
    const auto tag = JsonFields::readOptionalString("tag", element, false);
    // With the text "hello", 1 to 4 passes and gives "ell", 0 to 5 covers it all, and 2 to 2 is
    // refused as empty. Past this check the subtraction below cannot wrap and substr cannot throw.
    if (start >= end || end > text.size()) {
        throw RequestException(400, "Invalid range");
    }
    // An empty tag counts as a missing one and also gets the default.
    return std::make_shared<MessageHighlight>(start, text.substr(start, end - start), type,
                                              tag && !tag->empty() ? *tag : defaultTag);
}

MessageUtils::HookHighlightReader MessageUtils::getMessageHookHighlightDeserializer(const std::string& text) {
    // The text is captured by value because the returned reader may outlive the caller's string.
    return [text](const json& data, const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter) {
        vesk::MessageHighlightList highlights;
        // A reply that is no object, or has null "highlights", means that the subscriber adds
        // nothing; only a value of another kind than an array is an error.
        if (!data.is_object()) {
            return highlights;
        }
        const auto& list = JsonFields::lookupField("highlights", data, false);
        if (list.is_null()) {
            return highlights;
        }
        if (!list.is_array()) {
            JsonFields::raiseFieldError("highlights", INVALID, "Field must be an array");
        }
        for (const auto& element : list) {
            highlights.push_back(readHookHighlight(element, text, getter.getSubscriber().id));
        }
        return highlights;
    };
}

// The highlights are checked against the text of the same message that was sent, so the
// subscriber's offsets must refer to its "text" member.
vesk::ActionHookResult<vesk::MessageHighlightList> MessageUtils::awaitIncomingMessageHook(
    HookApiModule& module, const std::string& hookName, const vesk::ChatMessagePtr& message,
    const vesk::ActionHookDataGetter<vesk::MessageHighlightList>& getter) {
    const auto timeout =
        module.getSession()->getServer().settingNumber(WebServerSettings::INCOMING_CHAT_MESSAGE_HOOK_TIMEOUT);
    // The message goes in as a function that builds its JSON when called. It holds the pointer by
    // reference, so it must not be kept beyond this call.
    const auto completion =
        module.awaitHookAction(hookName, timeout, [&message] { return chatMessageToJson(message); });
    return HookApiModule::HookCompletionData::toResult<vesk::MessageHighlightList>(
        completion, getter, getMessageHookHighlightDeserializer(message->getText()));
}

std::string MessageUtils::getSessionUserName(const Session& session) {
    return session.getUser()->getUserName();
}

} // namespace webserver
