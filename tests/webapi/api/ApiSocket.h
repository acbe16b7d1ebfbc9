#ifndef TORVANE_TESTS_APISOCKET_H
#define TORVANE_TESTS_APISOCKET_H

#include "support/WebSocketTestClient.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webserver::test {

// A session's API socket that keeps the events arriving between the answers of its requests.
// One thread uses it at a time.
class ApiSocket {
public:
    using json = nlohmann::json;

    explicit ApiSocket(std::unique_ptr<vesk::test::WebSocketTestClient> client);

    // One request; its answer, null when none came.
    json request(const std::string& method, const std::string& path, const json& data = nullptr);
    // The first event, kept or arriving, that the test accepts; it is taken, the others stay kept.
    // Empty when no such event comes.
    std::optional<json> waitFor(const std::function<bool(const json& event)>& accepted);
    std::optional<json> waitForEvent(const std::string& name);
    // The kept events, taken.
    std::vector<json> takeEvents();

private:
    std::unique_ptr<vesk::test::WebSocketTestClient> client;
    std::vector<json> events;
    int callbackId = 0;
};

} // namespace webserver::test

#endif
