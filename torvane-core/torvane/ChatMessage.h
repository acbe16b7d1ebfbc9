#ifndef TORVANE_CHATMESSAGE_H
#define TORVANE_CHATMESSAGE_H

#include "MessageHighlight.h"
#include "MessageId.h"

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

class Identity;
class OnlineUser;
using OnlineUserPtr = boost::intrusive_ptr<OnlineUser>;

// One line of hub chat or of a private chat written by a user. Filled by its creator before it is
// published; afterwards only the read flag changes, under the lock of the cache that holds it, while
// the API's serialisers read it without that lock.
class ChatMessage {
public:
    // The text is cleaned (see cleanText).
    ChatMessage(const std::string& text, const OnlineUserPtr& from, const OnlineUserPtr& to,
                const OnlineUserPtr& replyTo);
    ~ChatMessage();
    ChatMessage(const ChatMessage&) = delete;
    ChatMessage& operator=(const ChatMessage&) = delete;

    const std::string& getText() const noexcept { return text; }
    const OnlineUserPtr& getFrom() const noexcept { return from; }
    const OnlineUserPtr& getTo() const noexcept { return to; }
    void setTo(const OnlineUserPtr& user);
    const OnlineUserPtr& getReplyTo() const noexcept { return replyTo; }
    void setReplyTo(const OnlineUserPtr& user);
    int64_t getTime() const noexcept { return time; }
    void setTime(int64_t seconds) noexcept { time = seconds; }
    bool getThirdPerson() const noexcept { return thirdPerson; }
    void setThirdPerson(bool value) noexcept { thirdPerson = value; }
    bool getRead() const noexcept { return read; }
    void setRead(bool value) noexcept { read = value; }
    const MessageHighlightList& getHighlights() const noexcept { return highlights; }
    const std::string& getMentionedNick() const noexcept { return mentionedNick; }
    MessageId getId() const noexcept { return id; }

    // Notes the own nick when another user (no bot, hub or hidden user) writes it.
    void checkMentions(const Identity& ownIdentity);
    // The hook subscribers' highlights first, in their order, then what the search finds in the text;
    // one that conflicts with a highlight already taken is left out.
    void parseHighlights(const Identity& ownIdentity, const MessageHighlightList& hookHighlights);
    // The line of a chat log: "<nick> text", or "* nick text" in the third person; cleaned as a text
    // is, so that no nick starts a line of its own.
    std::string format() const;

    // No line after the first may begin with "[" or "<", so no one can fake a line of another user;
    // carriage returns and bytes that are no UTF-8 are cleaned as in a status line.
    static std::string cleanText(const std::string& text);

private:
    OnlineUserPtr from;
    OnlineUserPtr to;
    OnlineUserPtr replyTo;
    int64_t time;
    bool thirdPerson = false;
    std::atomic<bool> read;
    MessageHighlightList highlights;
    std::string mentionedNick;
    const std::string text;
    const MessageId id;
};

using ChatMessagePtr = std::shared_ptr<ChatMessage>;

} // namespace vesk

#endif
