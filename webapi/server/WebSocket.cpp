#include "server/WebSocket.h"

#include "api/ApiRequest.h"
#include "api/JsonFields.h"
#include "server/Endpoints.h"
#include "server/PreparedTextFrame.h"
#include "server/WebServerManager.h"

#include <torvane/TimerManager.h>

#include <boost/asio/dispatch.hpp>

namespace webserver {

namespace {

template <typename Server>
std::string peerAddressOf(Server& server, const ConnectionHandle& handle) {
    try {
        return remoteAddress(server.get_con_from_hdl(handle));
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string socketUrl(const HttpRequest& request) {
    auto url = request.get_uri();
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    return url;
}

// Events go out whether or not the peer reads; one that reads nothing would have them pile up in
// memory without end. No client that reads leaves this much waiting.
constexpr size_t unsentLimit = 64 << 20;

} // namespace

WebSocket::WebSocket(ConnectionHandle handle, const HttpRequest& upgradeRequest, PlainServer& server,
                     WebServerManager& manager)
    : plainServer(&server), tlsServer(nullptr), handle(std::move(handle)), manager(manager), secure(false),
      timeCreated(vesk::TimerManager::getTick()), url(socketUrl(upgradeRequest)),
      ip(peerAddressOf(server, this->handle)) {}

WebSocket::WebSocket(ConnectionHandle handle, const HttpRequest& upgradeRequest, TlsServer& server,
                     WebServerManager& manager)
    : plainServer(nullptr), tlsServer(&server), handle(std::move(handle)), manager(manager), secure(true),
      timeCreated(vesk::TimerManager::getTick()), url(socketUrl(upgradeRequest)),
      ip(peerAddressOf(server, this->handle)) {}

template <typename Function>
void WebSocket::withServer(Function&& function) {
    if (secure) {
        function(*tlsServer);
    } else {
        function(*plainServer);
    }
}

SessionPtr WebSocket::getSession() const {
    std::lock_guard<std::mutex> l(sessionMutex);
    return session;
}

void WebSocket::setSession(SessionPtr newSession) {
    std::lock_guard<std::mutex> l(sessionMutex);
    session = std::move(newSession);
}

bool WebSocket::attachSession(const SessionPtr& newSession) {
    std::lock_guard<std::mutex> l(sessionMutex);
    if (disconnected || (session && session != newSession)) {
        return false;
    }
    session = newSession;
    return true;
}

void WebSocket::markDisconnected() {
    std::lock_guard<std::mutex> l(sessionMutex);
    disconnected = true;
}

bool WebSocket::isDisconnected() const {
    std::lock_guard<std::mutex> l(sessionMutex);
    return disconnected;
}

std::string WebSocket::toText(const json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        logError(std::string("Failed to convert data to JSON: ") + e.what(), websocketpp::log::elevel::fatal);
        throw;
    }
}

void WebSocket::sendJson(const json& value) {
    sendText(toText(value));
}

void WebSocket::sendText(std::string text) {
    manager.onData(text, TransportType::TYPE_SOCKET, Direction::OUTGOING, ip);
    // The send keeps the session's id for its log line, not the session: a send that the stopped I/O
    // threads never ran would hold the session for ever, and the server waits for every holder of its
    // sessions to let go when it stops.
    const auto failed = onConnectionStrand([text = std::move(text), sessionId = getSessionId()](auto& server,
                                                                                              auto& connection) mutable {
        if (connection.get_state() == websocketpp::session::state::open &&
            connection.get_buffered_amount() > unsentLimit) {
            server.get_elog().write(websocketpp::log::elevel::rerror,
                                    "Websocket: Closing a socket that left more than " +
                                        std::to_string(unsentLimit >> 20) + " MiB unread" + sessionSuffix(sessionId));
            websocketpp::lib::error_code ignored;
            connection.close(websocketpp::close::status::policy_violation, "Too much unread data", ignored);
            return;
        }
        // The text moves into the library's message instead of being copied there, and goes out as a
        // frame made here; text that is not valid UTF-8 is left to the library, which refuses it.
        auto message = connection.get_message(websocketpp::frame::opcode::text, 0);
        message->get_raw_payload().swap(text);
        PreparedTextFrame::prepare(*message);
        if (const auto error = connection.send(message)) {
            // A closing connection refuses every send until it is gone. Those lines go to the
            // rate-limited channel: the event log relays each of them to the same socket, and as
            // fatal lines they would feed each other for as long as the close takes.
            const auto level = error == websocketpp::error::invalid_state ? websocketpp::log::elevel::rerror
                                                                          : websocketpp::log::elevel::fatal;
            server.get_elog().write(level,
                                    "Websocket: Failed to send data: " + error.message() + sessionSuffix(sessionId));
        }
    });
    if (failed) {
        // The connection is gone: its peer left, which any client can do at will (a login answered
        // after it closed), so this goes to the rate-limited channel too.
        logError("Failed to send data: " + failed.message(), websocketpp::log::elevel::rerror);
    }
}

// The fields in the order the JSON library writes an object's keys, around the text of the value, so
// that a large result is not copied into an answer document before it is written.
std::string WebSocket::answerText(const json& data, const json& error, int code, int callbackId) {
    std::string text;
    text.reserve(64);
    text += '{';
    if (callbackId > 0) {
        text += "\"callback_id\":";
        text += std::to_string(callbackId);
        text += ',';
    }
    text += "\"code\":";
    text += std::to_string(code);
    const bool failed = !HttpUtil::isStatusOk(code);
    if (failed || !data.is_null()) {
        text += failed ? ",\"error\":" : ",\"data\":";
        text += toText(failed ? error : data);
    }
    text += '}';
    return text;
}

void WebSocket::sendResponse(const json& data, const json& error, int code, int callbackId) {
    std::string text;
    try {
        text = answerText(data, error, code, callbackId);
    } catch (const std::exception& e) {
        const json failure = {{"message", std::string("Failed to convert data to JSON: ") + e.what()}};
        text = answerText(nullptr, failure, 500, callbackId);
    }
    sendText(std::move(text));
}

WebSocket::ApiRequestMessage WebSocket::parseApiRequest(const std::string& message, int& callbackId,
                                                        size_t maxValues) {
    auto request = ApiRequest::parseBody(message, maxValues);
    ApiRequestMessage parsed;
    if (request.is_object()) {
        const auto id = request.find("callback_id");
        if (id != request.end() && !id->is_null()) {
            callbackId = JsonFields::parseInt<int>("callback_id", *id, false);
        }
    }
    parsed.callbackId = callbackId;
    parsed.path = request.at("path").get<std::string>();
    const auto data = request.find("data");
    if (data != request.end()) {
        parsed.data = std::move(*data);
    }
    parsed.method = request.at("method").get<std::string>();
    return parsed;
}

template <typename Action>
websocketpp::lib::error_code WebSocket::onConnectionStrand(Action&& action) {
    websocketpp::lib::error_code error;
    withServer([&](auto& server) {
        auto connection = server.get_con_from_hdl(handle, error);
        if (!connection) {
            return;
        }
        // The library's send, close and ping read state that the connection's handlers change on its
        // strand (a closing connection among them), so they run there too.
        boost::asio::dispatch(*connection->get_strand(),
                              [&server, connection, action = std::forward<Action>(action)]() mutable {
                                  action(server, *connection);
                              });
    });
    return error;
}

void WebSocket::ping() {
    onConnectionStrand([](auto&, auto& connection) {
        websocketpp::lib::error_code ignored;
        connection.ping(std::string(), ignored);
    });
}

void WebSocket::close(uint16_t code, const std::string& reason) {
    onConnectionStrand([code, reason](auto&, auto& connection) {
        websocketpp::lib::error_code ignored;
        connection.close(code, reason, ignored);
    });
}

std::optional<uint32_t> WebSocket::getSessionId() const {
    std::lock_guard<std::mutex> l(sessionMutex);
    return session ? std::optional<uint32_t>(session->getId()) : std::nullopt;
}

std::string WebSocket::sessionSuffix(std::optional<uint32_t> sessionId) {
    return " (" + (sessionId ? std::to_string(*sessionId) : std::string("no session")) + ")";
}

void WebSocket::logError(const std::string& text, uint32_t level) {
    const auto line = "Websocket: " + text + sessionSuffix(getSessionId());
    withServer([&](auto& server) { server.get_elog().write(level, line); });
}

} // namespace webserver
