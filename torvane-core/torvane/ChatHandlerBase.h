#ifndef TORVANE_CHATHANDLERBASE_H
#define TORVANE_CHATHANDLERBASE_H

#include "LogMessage.h"

#include <string>
#include <utility>

namespace vesk {

class MessageCache;
struct OutgoingChatMessage;

// What a hub's chat and a private chat share: a message cache, status lines and hooked sends.
// Called from any thread; the cache takes its own lock.
class ChatHandlerBase {
public:
    virtual ~ChatHandlerBase() = default;

    virtual const std::string& getHubUrl() const noexcept = 0;
    // The number of messages removed.
    virtual size_t clearCache() noexcept = 0;
    // The numbers of log and of chat messages that were unread.
    virtual std::pair<int, int> setRead() noexcept = 0;
    virtual const MessageCache& getCache() const noexcept = 0;
    // False when nothing was sent, with the reason in error where there is one.
    virtual bool sendMessageHooked(const OutgoingChatMessage& message, std::string& error) = 0;
    // An owner (a part that posts for itself) keeps the line out of the cache and the log.
    virtual void statusMessage(const std::string& text, LogMessage::Severity severity, LogMessage::Type type,
                               const std::string& label = {}, const std::string& owner = {}) noexcept = 0;
};

} // namespace vesk

#endif
