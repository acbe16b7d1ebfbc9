#ifndef TORVANE_WEBAPI_WEBSOCKET_H
#define TORVANE_WEBAPI_WEBSOCKET_H

#include "api/Session.h"
#include "server/EndpointTypes.h"
#include "server/HttpUtil.h"

#include <nlohmann/json.hpp>

#include <websocketpp/common/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace webserver {

class WebServerManager;

// One API connection over a WebSocket. Made by the server when the upgrade completes; lives while
// anyone holds it, but its connection may be gone: sends and closes then fail quietly (sends are
// logged). sendJson may be called from any thread: sends, pings and closes run on the connection's
// strand, which orders the writes of a connection and keeps them from racing its close.
// The endpoint and the manager must outlive every socket.
class WebSocket {
public:
    using json = nlohmann::json;

    struct ApiRequestMessage {
        int callbackId = -1;
        std::string method;
        std::string path;
        json data;
    };

    WebSocket(ConnectionHandle handle, const HttpRequest& upgradeRequest, PlainServer& server,
              WebServerManager& manager);
    WebSocket(ConnectionHandle handle, const HttpRequest& upgradeRequest, TlsServer& server,
              WebServerManager& manager);
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Invalid UTF-8 in the value is replaced, so no text can keep an answer or event from being sent.
    void sendJson(const json& value);
    // "callback_id" only for an identifier of 1 or more; "data" for a 2xx status with data, "error"
    // for any other status.
    void sendResponse(const json& data, const json& error, int code, int callbackId);
    // A message already written as JSON text, sent as it stands.
    void sendText(std::string text);

    // Throws on malformed input or more than maxValues values (ApiRequest::parseBody); callbackId
    // holds what was read of it so far (-1 when none).
    static ApiRequestMessage parseApiRequest(const std::string& message, int& callbackId,
                                             size_t maxValues = std::numeric_limits<size_t>::max());

    void ping();
    void close(uint16_t code, const std::string& reason);
    void logError(const std::string& text, uint32_t level);

    bool isSecure() const noexcept { return secure; }
    const ConnectionHandle& getHandle() const noexcept { return handle; }
    uint64_t getTimeCreated() const noexcept { return timeCreated; }
    // The upgrade target as sent, query included, ending with "/".
    const std::string& getUrl() const noexcept { return url; }
    const std::string& getIp() const noexcept { return ip; }

    SessionPtr getSession() const;
    void setSession(SessionPtr session);
    // Sets the session unless another one holds the socket already or the socket is gone; false then.
    bool attachSession(const SessionPtr& session);
    // Called by the server before it announces the close, so that an attachment is either seen by
    // the close's listeners or refused: a session attached afterwards would never hear of the close.
    void markDisconnected();
    bool isDisconnected() const;

private:
    template <typename Function>
    void withServer(Function&& function);
    // Runs the action with the endpoint and the connection on the connection's strand (at once when
    // called there); when the connection is gone, nothing runs and the lookup's error is returned.
    template <typename Action>
    websocketpp::lib::error_code onConnectionStrand(Action&& action);
    std::optional<uint32_t> getSessionId() const;
    // " (<session id>)", or " (no session)", for the socket's log lines.
    static std::string sessionSuffix(std::optional<uint32_t> sessionId);

    // Logs a failure to convert before it throws.
    std::string toText(const json& value);
    std::string answerText(const json& data, const json& error, int code, int callbackId);

    mutable std::mutex sessionMutex;
    SessionPtr session;
    bool disconnected = false;
    PlainServer* const plainServer;
    TlsServer* const tlsServer;
    const ConnectionHandle handle;
    WebServerManager& manager;
    const bool secure;
    const uint64_t timeCreated;
    std::string url;
    std::string ip;
};

} // namespace webserver

#endif
