#include "api/MessageUtils.h"

#include "api/Session.h"

namespace webserver {

using vesk::LogMessage;

const std::array<std::string, LogMessage::SEV_LAST> MessageUtils::severityNames = {
    "notify", "verbose", "info", "warning", "error",
};

const std::array<std::string, LogMessage::TYPE_SERVER + 1> MessageUtils::messageTypeNames = {
    "system", "private", "history", "spam", "server",
};

namespace {

template <typename Names>
std::string nameOf(const Names& names, size_t value) {
    return value < names.size() ? names[value] : std::string();
}

} // namespace

std::string MessageUtils::severityToName(LogMessage::Severity severity) {
    return nameOf(severityNames, severity);
}

std::string MessageUtils::messageTypeToName(LogMessage::Type type) {
    return nameOf(messageTypeNames, type);
}

MessageUtils::json MessageUtils::logMessageToJson(const vesk::LogMessagePtr& message) {
    return {
        {"id", message->getId()},
        {"text", message->getText()},
        {"time", static_cast<int64_t>(message->getTime())},
        {"severity", severityToName(message->getSeverity())},
        {"label", message->getLabel()},
        {"is_read", message->getRead()},
        // The core finds no highlights in status messages yet.
        {"highlights", json::array()},
        {"type", messageTypeToName(message->getType())},
    };
}

MessageUtils::json MessageUtils::messageCountsToJson(const vesk::MessageCache& cache,
                                                     const UnreadCountFunction& unreadCounts) {
    return {
        {"total", cache.size()},
        {"unread", unreadCounts(cache)},
    };
}

MessageUtils::json MessageUtils::logUnreadCountsToJson(const vesk::MessageCache& cache) {
    json counts = json::object();
    for (const auto severity : {LogMessage::SEV_VERBOSE, LogMessage::SEV_INFO, LogMessage::SEV_WARNING,
                                LogMessage::SEV_ERROR}) {
        counts[severityToName(severity)] = cache.countUnreadLogMessages(severity);
    }
    return counts;
}

std::string MessageUtils::getSessionUserName(const Session& session) {
    return session.getUser()->getUserName();
}

} // namespace webserver
