#ifndef TORVANE_BENCH_BENCHAPICLIENT_H
#define TORVANE_BENCH_BENCHAPICLIENT_H

#include "api/WebUser.h"

#include "support/WebSocketTestClient.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vesk::bench {

// A benchmark's API socket attached to a fresh session of the web user, on the plain endpoint of
// the running web server. One thread uses it at a time.
class BenchApiClient {
public:
    using json = nlohmann::json;

    BenchApiClient(uint16_t port, const webserver::WebUserPtr& user);

    void send(const std::string& method, const std::string& path, const json& data);
    // The answer of one request; events that come first are skipped. Throws when the socket closes.
    json ask(const std::string& method, const std::string& path, const json& data = nullptr);
    // The answer, or a runtime_error naming it when its code differs.
    static const json& require(const json& answer, int code);

    test::WebSocketTestClient socket;

private:
    int callbackId = 0;
};

} // namespace vesk::bench

#endif
