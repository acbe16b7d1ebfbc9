/*
 * Lets a session tell its listeners that its socket came or went; each event has its own tag type,
 * which picks the overload of on() at compile time.
 */
#ifndef TORVANE_WEBAPI_SESSIONLISTENER_H
#define TORVANE_WEBAPI_SESSIONLISTENER_H

#include <memory>

namespace webserver {

class WebSocket;
using WebSocketPtr = std::shared_ptr<WebSocket>;

// The socket of a session came or went.
class SessionListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using SocketConnected = X<0>;
    using SocketDisconnected = X<1>;

    virtual ~SessionListener() = default;

    // The empty bodies let a listener override just the event it needs.
    virtual void on(SocketConnected, const WebSocketPtr&) noexcept {}
    virtual void on(SocketDisconnected) noexcept {}
};

} // namespace webserver

#endif
