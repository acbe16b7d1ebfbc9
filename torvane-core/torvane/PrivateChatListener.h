#ifndef TORVANE_PRIVATECHATLISTENER_H
#define TORVANE_PRIVATECHATLISTENER_H

#include "ChatMessage.h"
#include "LogMessage.h"
#include "OutgoingChatMessage.h"

#include <string>

namespace vesk {

class PrivateChat;

// Events of one private chat, fired on the thread that caused them, outside the chat's own lock.
class PrivateChatListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using PrivateMessage = X<0>;
    using Close = X<1>;
    using UserUpdated = X<2>;
    using PMStatus = X<3>;
    using StatusMessage = X<4>;
    using CCPMStatusUpdated = X<5>;
    using MessagesRead = X<6>;
    using MessagesCleared = X<7>;
    using ChatCommand = X<8>;

    virtual ~PrivateChatListener() = default;

    virtual void on(PrivateMessage, PrivateChat*, const ChatMessagePtr&) noexcept {}
    virtual void on(Close, PrivateChat*) noexcept {}
    virtual void on(UserUpdated, PrivateChat*) noexcept {}
    // The PMInfo value the peer sent.
    virtual void on(PMStatus, PrivateChat*, uint8_t) noexcept {}
    virtual void on(StatusMessage, PrivateChat*, const LogMessagePtr&, const std::string& /*owner*/) noexcept {}
    virtual void on(CCPMStatusUpdated, PrivateChat*) noexcept {}
    virtual void on(MessagesRead, PrivateChat*) noexcept {}
    virtual void on(MessagesCleared, PrivateChat*) noexcept {}
    virtual void on(ChatCommand, PrivateChat*, const OutgoingChatMessage&) noexcept {}
};

} // namespace vesk

#endif
