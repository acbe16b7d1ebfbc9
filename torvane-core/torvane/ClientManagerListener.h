#ifndef TORVANE_CLIENTMANAGERLISTENER_H
#define TORVANE_CLIENTMANAGERLISTENER_H

#include "ClientListener.h"
#include "User.h"

#include <string>

namespace vesk {

class AdcCommand;

// Events of the hub and user registry, fired on the thread that caused them and never while the
// registry's own lock is held. Listeners must not throw.
class ClientManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using UserConnected = X<0>;
    using UserUpdated = X<1>;
    using UserDisconnected = X<2>;
    using ClientCreated = X<3>;
    using ClientConnected = X<4>;
    using ClientUpdated = X<5>;
    using ClientRedirected = X<6>;
    using ClientDisconnected = X<7>;
    using ClientRemoved = X<8>;
    using IncomingSearch = X<9>;
    using IncomingADCSearch = X<10>;
    using DirectSearchEnd = X<11>;
    using OutgoingSearch = X<12>;
    using PrivateMessage = X<13>;

    virtual ~ClientManagerListener() = default;

    // wasOffline: the user was online on no other hub.
    virtual void on(UserConnected, const OnlineUser&, bool /*wasOffline*/) noexcept {}
    // wentOffline: the user is now online nowhere.
    virtual void on(UserDisconnected, const UserPtr&, bool /*wentOffline*/) noexcept {}
    virtual void on(UserUpdated, const OnlineUser&) noexcept {}
    virtual void on(ClientCreated, const ClientPtr&) noexcept {}
    virtual void on(ClientConnected, const ClientPtr&) noexcept {}
    virtual void on(ClientUpdated, const ClientPtr&) noexcept {}
    virtual void on(ClientRedirected, const ClientPtr& /*oldClient*/, const ClientPtr& /*newClient*/) noexcept {}
    virtual void on(ClientDisconnected, const std::string& /*hubUrl*/) noexcept {}
    virtual void on(ClientRemoved, const ClientPtr&) noexcept {}
    virtual void on(IncomingSearch, const std::string& /*text*/) noexcept {}
    virtual void on(IncomingADCSearch, const AdcCommand&) noexcept {}
    virtual void on(DirectSearchEnd, const std::string& /*token*/, int /*resultCount*/) noexcept {}
    virtual void on(OutgoingSearch, const std::string& /*hubUrl*/, const SearchPtr&) noexcept {}
    virtual void on(PrivateMessage, const ChatMessagePtr&) noexcept {}
};

} // namespace vesk

#endif
