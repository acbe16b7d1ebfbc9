#ifndef TORVANE_MESSAGECACHE_H
#define TORVANE_MESSAGECACHE_H

#include "ChatMessage.h"
#include "CriticalSection.h"
#include "LogMessage.h"
#include "SettingsManager.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

// The recent messages of one chat, oldest first, bounded by an integer setting read at every addition.
class MessageCache {
public:
    // One cached entry.
    struct Message {
        enum Type {
            TYPE_CHAT,
            TYPE_LOG
        };

        explicit Message(LogMessagePtr logMessage) noexcept : logMessage(std::move(logMessage)), type(TYPE_LOG) {}
        explicit Message(ChatMessagePtr chatMessage) noexcept : chatMessage(std::move(chatMessage)), type(TYPE_CHAT) {}

        MessageId getId() const noexcept { return type == TYPE_CHAT ? chatMessage->getId() : logMessage->getId(); }
        bool getRead() const noexcept { return type == TYPE_CHAT ? chatMessage->getRead() : logMessage->getRead(); }
        const MessageHighlightList& getHighlights() const noexcept {
            return type == TYPE_CHAT ? chatMessage->getHighlights() : logMessage->getHighlights();
        }

        // One of them, by the type.
        ChatMessagePtr chatMessage;
        LogMessagePtr logMessage;
        Type type;
    };

    using MessageList = std::deque<Message>;
    using LogMessageList = std::vector<LogMessagePtr>;
    using ChatMessageFilter = std::function<bool(const ChatMessage&)>;

    explicit MessageCache(SettingsManager::IntSetting setting) noexcept : setting(setting) {}

    // Drops the oldest entry when the cache then holds more than the limit: one per addition, so a
    // lowered limit takes effect gradually.
    void addMessage(const Message& message);

    MessageList getMessages() const;
    LogMessageList getLogMessages() const;
    std::optional<Message> getMessage(MessageId id) const;
    // A highlight of a cached message by its token; empty when no cached message carries it.
    MessageHighlightPtr getHighlight(uint32_t token) const;
    size_t size() const;

    // Returns the number of entries removed.
    size_t clear();

    // Marks every entry read; returns the numbers of log and of chat messages that were unread.
    std::pair<int, int> setRead();

    // Unread chat messages that the filter accepts; all of them without a filter.
    int countUnreadChatMessages(const ChatMessageFilter& filter = nullptr) const;
    // SEV_LAST counts every severity but verbose.
    int countUnreadLogMessages(LogMessage::Severity severity) const;

private:
    void removeOldest();

    const SettingsManager::IntSetting setting;
    // cs guards both.
    MessageList messages;
    std::map<uint32_t, MessageHighlightPtr> highlightIndex;
    mutable SharedMutex cs;
};

} // namespace vesk

#endif
