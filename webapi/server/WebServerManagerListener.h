#ifndef TORVANE_WEBAPI_WEBSERVERMANAGERLISTENER_H
#define TORVANE_WEBAPI_WEBSERVERMANAGERLISTENER_H

#include <functional>
#include <memory>
#include <string>

namespace vesk {
class SimpleXML;
}

namespace webserver {

class WebSocket;
using WebSocketPtr = std::shared_ptr<WebSocket>;

// Receives a finished, user-readable message; an empty function drops it.
using ErrorFunction = std::function<void(const std::string& message)>;

enum class TransportType {
    TYPE_SOCKET,    // API over a WebSocket
    TYPE_HTTP_API,  // API over HTTP
    TYPE_HTTP_FILE, // a file request
};

enum class Direction {
    INCOMING,
    OUTGOING,
};

// Events of the web server. The life-cycle events come on the thread that starts or stops the server,
// the settings events on the caller of load or save, the socket events on I/O threads and the traffic
// event on a task thread; none is fired under the socket lock.
class WebServerManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Started = X<0>;
    using Stopping = X<1>;
    using Stopped = X<2>;
    using LoadSettings = X<3>;
    using SaveSettings = X<4>;
    using LoadLegacySettings = X<5>;
    using SocketConnected = X<6>;
    using SocketData = X<7>;
    using SocketDisconnected = X<8>;

    virtual ~WebServerManagerListener() = default;

    virtual void on(Started) noexcept {}
    virtual void on(Stopping) noexcept {}
    virtual void on(Stopped) noexcept {}
    virtual void on(LoadSettings, const ErrorFunction&) noexcept {}
    virtual void on(SaveSettings, const ErrorFunction&) noexcept {}
    // The document stands inside the "WebServer" element.
    virtual void on(LoadLegacySettings, vesk::SimpleXML&) noexcept {}
    virtual void on(SocketConnected, const WebSocketPtr&) noexcept {}
    // The traffic text has its secrets (passwords, tokens, authorization headers) hidden already.
    virtual void on(SocketData, const std::string& /*data*/, TransportType, Direction,
                    const std::string& /*ip*/) noexcept {}
    // Fired while the socket is still in the server's table.
    virtual void on(SocketDisconnected, const WebSocketPtr&) noexcept {}
};

} // namespace webserver

#endif
