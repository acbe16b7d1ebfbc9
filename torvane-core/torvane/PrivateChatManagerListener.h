#ifndef TORVANE_PRIVATECHATMANAGERLISTENER_H
#define TORVANE_PRIVATECHATMANAGERLISTENER_H

#include <memory>

namespace vesk {

class PrivateChat;
using PrivateChatPtr = std::shared_ptr<PrivateChat>;

// Fired after the manager's lock is released, on the thread that made or removed the chat.
class PrivateChatManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using ChatCreated = X<0>;
    using ChatRemoved = X<1>;

    virtual ~PrivateChatManagerListener() = default;

    // receivedMessage: an incoming message opened the chat.
    virtual void on(ChatCreated, const PrivateChatPtr&, bool /*receivedMessage*/) noexcept {}
    virtual void on(ChatRemoved, const PrivateChatPtr&) noexcept {}
};

} // namespace vesk

#endif
