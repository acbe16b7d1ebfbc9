#ifndef TORVANE_WEBAPI_MESSAGEUTILS_H
#define TORVANE_WEBAPI_MESSAGEUTILS_H

#include <torvane/LogMessage.h>
#include <torvane/MessageCache.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string>

namespace webserver {

class Session;

// The one JSON form of status messages and message counts, wherever the API sends them. Runs on
// the thread that builds the answer or event; the counts take the cache's own lock.
class MessageUtils {
public:
    using json = nlohmann::json;
    using UnreadCountFunction = std::function<json(const vesk::MessageCache&)>;

    MessageUtils() = delete;

    // Indexed by value; the decoders read them the other way.
    static const std::array<std::string, vesk::LogMessage::SEV_LAST> severityNames;
    static const std::array<std::string, vesk::LogMessage::TYPE_SERVER + 1> messageTypeNames;

    static json logMessageToJson(const vesk::LogMessagePtr& message);
    static json messageCountsToJson(const vesk::MessageCache& cache, const UnreadCountFunction& unreadCounts);
    // The unread messages of the event log by severity; notifications are never counted.
    static json logUnreadCountsToJson(const vesk::MessageCache& cache);

    // The empty text for a value outside the tables.
    static std::string severityToName(vesk::LogMessage::Severity severity);
    static std::string messageTypeToName(vesk::LogMessage::Type type);

    static std::string getSessionUserName(const Session& session);
};

} // namespace webserver

#endif
