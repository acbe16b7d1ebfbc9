/*
 * Keeps a bounded queue of messages together with an index from token to highlight, both under one
 * shared lock. Additions, clearing and marking as read take the lock for writing, while lookups,
 * counts and copies take it for reading. Whatever removes messages also removes their highlights'
 * tokens, so the index follows the queue.
 */
#include "MessageCache.h"

#include <algorithm>

namespace vesk {

void MessageCache::addMessage(const Message& message) {
    WLock l(cs);
    messages.push_back(message);
    for (const auto& highlight : message.getHighlights())
        highlightIndex.emplace(highlight->getToken(), highlight);

    const int limit = SettingsManager::getInstance()->getInt(setting);
    // The size is checked after the addition: with a limit of 3, the fourth message pushes out the
    // first, and with 0 the new message itself goes at once.
    if (limit < static_cast<int64_t>(messages.size()))
        removeOldest();
}

// The caller must hold cs for writing and the queue must not be empty. Tokens are erased before
// the pop, since they are read from the front message.
void MessageCache::removeOldest() {
    for (const auto& highlight : messages.front().getHighlights())
        highlightIndex.erase(highlight->getToken());
    messages.pop_front();
}

MessageHighlightPtr MessageCache::getHighlight(uint32_t token) const {
    RLock l(cs);
    const auto found = highlightIndex.find(token);
    return found == highlightIndex.end() ? nullptr : found->second;
}

MessageCache::MessageList MessageCache::getMessages() const {
    RLock l(cs);
    // The list is copied while the lock is held, so the caller can walk it during later additions.
    return messages;
}

MessageCache::LogMessageList MessageCache::getLogMessages() const {
    RLock l(cs);
    LogMessageList logMessages;
    for (const auto& message : messages) {
        if (message.type == Message::TYPE_LOG)
            logMessages.push_back(message.logMessage);
    }
    return logMessages;
}

std::optional<MessageCache::Message> MessageCache::getMessage(MessageId id) const {
    RLock l(cs);
    auto found = std::find_if(messages.begin(), messages.end(),
        [id](const Message& message) { return message.getId() == id; });
    if (found == messages.end())
        return std::nullopt;
    return *found;
}

size_t MessageCache::size() const {
    RLock l(cs);
    return messages.size();
}

size_t MessageCache::clear() {
    // Counted under the same lock, so entries added meanwhile are neither lost from the count nor
    // counted without being removed.
    WLock l(cs);
    const size_t removed = messages.size();
    messages.clear();
    highlightIndex.clear();
    return removed;
}

// Entries already read are skipped, so a second call with nothing new in between returns two
// zeros.
std::pair<int, int> MessageCache::setRead() {
    WLock l(cs);
    int unreadLog = 0;
    int unreadChat = 0;
    for (auto& message : messages) {
        if (message.getRead())
            continue;
        if (message.type == Message::TYPE_CHAT) {
            message.chatMessage->setRead(true);
            ++unreadChat;
        } else {
            message.logMessage->setRead(true);
            ++unreadLog;
        }
    }
    return { unreadLog, unreadChat };
}

int MessageCache::countUnreadChatMessages(const ChatMessageFilter& filter) const {
    RLock l(cs);
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&filter](const Message& message) {
        return message.type == Message::TYPE_CHAT && !message.chatMessage->getRead() &&
               (!filter || filter(*message.chatMessage));
    }));
}

int MessageCache::countUnreadLogMessages(LogMessage::Severity severity) const {
    RLock l(cs);
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), [severity](const Message& message) {
        if (message.type != Message::TYPE_LOG)
            return false;
        const auto& log = message.logMessage;
        // With SEV_LAST an unread verbose entry is left out; asking for SEV_VERBOSE itself counts
        // it.
        const bool counted = severity == LogMessage::SEV_LAST ? log->getSeverity() != LogMessage::SEV_VERBOSE
                                                               : log->getSeverity() == severity;
        return counted && !log->getRead();
    }));
}

} // namespace vesk
