/*
 * Sends API requests over a WebSocket and sorts what arrives: a message with a "code" is an
 * answer, and other messages met on the way are kept as events. request and waitFor both add to
 * that list, waitFor searches it before it reads from the socket, and takeEvents empties it.
 */
#include "webapi/api/ApiSocket.h"

#include "webapi/api/ApiTestEnvironment.h"

#include <utility>

namespace webserver::test {

ApiSocket::ApiSocket(std::unique_ptr<vesk::test::WebSocketTestClient> client) : client(std::move(client)) {}

ApiSocket::json ApiSocket::request(const std::string& method, const std::string& path, const json& data) {
    json message = {{"method", method}, {"path", path}, {"callback_id", ++callbackId}};
    if (!data.is_null()) {
        message["data"] = data;
    }
    client->send(message.dump());
    for (;;) {
        // The answer is told by its "code" and not matched by callback_id, so one request has to
        // be answered before the next is sent.
        auto answer = ApiTestEnvironment::readJson(*client);
        if (answer.is_null() || answer.contains("code")) {
            return answer;
        }
        events.push_back(std::move(answer));
    }
}

std::optional<ApiSocket::json> ApiSocket::waitFor(const std::function<bool(const json& event)>& accepted) {
    for (auto kept = events.begin(); kept != events.end(); ++kept) {
        if (accepted(*kept)) {
            // Moved out first, because erase invalidates the iterator.
            auto event = std::move(*kept);
            events.erase(kept);
            return event;
        }
    }
    for (;;) {
        auto next = ApiTestEnvironment::readJson(*client);
        if (next.is_null()) {
            return std::nullopt;
        }
        if (accepted(next)) {
            return next;
        }
        events.push_back(std::move(next));
    }
}

std::optional<ApiSocket::json> ApiSocket::waitForEvent(const std::string& name) {
    return waitFor([&name](const json& event) { return event.value("event", "") == name; });
}

std::vector<ApiSocket::json> ApiSocket::takeEvents() {
    return std::exchange(events, {});
}

} // namespace webserver::test
