/*
 * Gives each event of a hub connection a type of its own, so that the compiler picks the matching
 * overload of on() from the first argument. The tags are empty objects made on the spot; what an
 * event has to say travels in the arguments after the tag. A listener derives from the class and
 * overrides the events it handles, and the empty bodies take the rest. ClientManager.cpp is one
 * such listener: it passes many of these events on to listeners of its own.
 */
#ifndef TORVANE_CLIENTLISTENER_H
#define TORVANE_CLIENTLISTENER_H

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// Names are enough here because the declarations below pass these types by pointer or reference. A
// source file that copies or destroys an OnlineUserPtr needs the full OnlineUser, as intrusive_ptr
// then calls its counting functions.
class ChatMessage;
class Client;
class LogMessage;
class OnlineUser;
struct OutgoingChatMessage;
struct Search;

using ChatMessagePtr = std::shared_ptr<ChatMessage>;
using ClientPtr = std::shared_ptr<Client>;
using LogMessagePtr = std::shared_ptr<LogMessage>;
using OnlineUserPtr = boost::intrusive_ptr<OnlineUser>;
using OnlineUserList = std::vector<OnlineUserPtr>;
using SearchPtr = std::shared_ptr<Search>;

// Events of one hub connection, fired on the hub's socket thread unless said otherwise.
class ClientListener {
public:
    // The number has no use but to make the types differ. Connecting and Connected take the same
    // arguments, so with one number for both, their two overloads of on() would be one function
    // defined twice and would not compile.
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Connecting = X<0>;
    using Connected = X<1>;
    using UserConnected = X<2>;
    using UserUpdated = X<3>;
    using UsersUpdated = X<4>;
    using UserRemoved = X<5>;
    using Redirect = X<6>;
    using Failed = X<7>;
    using GetPassword = X<8>;
    using HubUpdated = X<9>;
    using Message = X<10>;
    using StatusMessage = X<11>;
    using HubUserCommand = X<12>;
    using HubFull = X<13>;
    using NmdcSearch = X<14>;
    using SecondClientAttempted = X<15>;
    using Close = X<16>;
    using MessagesRead = X<17>;
    using MessagesCleared = X<18>;
    using Redirected = X<19>;
    using ConnectStateChanged = X<20>;
    using KeyprintMismatch = X<21>;
    using OutgoingSearch = X<22>;
    using PrivateMessage = X<23>;
    using ChatCommand = X<24>;
    using SettingsUpdated = X<25>;

    virtual ~ClientListener() = default;

    // An exception that leaves an override ends the program, as all of these are noexcept. The
    // client comes as a plain pointer that shares no ownership: ClientManager, for one, looks up
    // its shared pointer before it hands a connection on.
    virtual void on(Connecting, const Client*) noexcept {}
    virtual void on(Connected, const Client*) noexcept {}
    virtual void on(UserConnected, const Client*, const OnlineUserPtr&) noexcept {}
    virtual void on(UserUpdated, const Client*, const OnlineUserPtr&) noexcept {}
    virtual void on(UsersUpdated, const Client*, const OnlineUserList&) noexcept {}
    virtual void on(UserRemoved, const Client*, const OnlineUserPtr&) noexcept {}
    virtual void on(Redirect, const Client*, const std::string& /*url*/) noexcept {}
    virtual void on(Failed, const std::string& /*hubUrl*/, const std::string& /*reason*/) noexcept {}
    virtual void on(GetPassword, const Client*) noexcept {}
    virtual void on(HubUpdated, const Client*) noexcept {}
    virtual void on(Message, const Client*, const ChatMessagePtr&) noexcept {}
    // The owner is empty for the hub's own lines; a status line of another part names it.
    virtual void on(StatusMessage, const Client*, const LogMessagePtr&, const std::string& /*owner*/) noexcept {}
    // Type: 0 separator, 1 raw, 2 raw once, 3 remove; the context is the bit mask of the menus.
    virtual void on(HubUserCommand, const Client*, int /*type*/, int /*context*/, const std::string& /*name*/,
                    const std::string& /*command*/) noexcept {}
    virtual void on(HubFull, const Client*) noexcept {}
    virtual void on(NmdcSearch, const Client*, const std::string& /*seeker*/, int /*sizeMode*/, int64_t /*size*/,
                    int /*fileType*/, const std::string& /*text*/, bool /*passive*/) noexcept {}
    virtual void on(SecondClientAttempted, const Client*) noexcept {}
    virtual void on(Close, const Client*) noexcept {}
    virtual void on(MessagesRead, const Client*) noexcept {}
    virtual void on(MessagesCleared, const Client*) noexcept {}
    // The old hub is named by its URL and the new one by an owning pointer, so a listener may keep
    // the latter.
    virtual void on(Redirected, const std::string& /*oldHubUrl*/, const ClientPtr& /*newClient*/) noexcept {}
    virtual void on(ConnectStateChanged, const Client*, uint8_t /*state*/) noexcept {}
    virtual void on(KeyprintMismatch, const Client*) noexcept {}
    virtual void on(OutgoingSearch, const Client*, const SearchPtr&) noexcept {}
    virtual void on(PrivateMessage, const Client*, const ChatMessagePtr&) noexcept {}
    virtual void on(ChatCommand, const Client*, const OutgoingChatMessage&) noexcept {}
    virtual void on(SettingsUpdated, const Client*) noexcept {}
};

} // namespace vesk

#endif
