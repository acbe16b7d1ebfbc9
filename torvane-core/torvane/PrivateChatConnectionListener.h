#ifndef TORVANE_PRIVATECHATCONNECTIONLISTENER_H
#define TORVANE_PRIVATECHATCONNECTIONLISTENER_H

#include "ChatMessage.h"

namespace vesk {

class AdcCommand;
class PrivateChatConnection;

// What a direct chat connection receives, fired on its socket thread.
class PrivateChatConnectionListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using PrivateMessage = X<0>;
    using AdcPmi = X<1>;

    virtual ~PrivateChatConnectionListener() = default;

    virtual void on(PrivateMessage, PrivateChatConnection*, const ChatMessagePtr&) noexcept {}
    // A "CPMI" notice: typing, seen, automatic connection or quit.
    virtual void on(AdcPmi, PrivateChatConnection*, const AdcCommand&) noexcept {}
};

} // namespace vesk

#endif
