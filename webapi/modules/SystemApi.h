#ifndef TORVANE_WEBAPI_SYSTEMAPI_H
#define TORVANE_WEBAPI_SYSTEMAPI_H

#include <nlohmann/json.hpp>

#include <string>

namespace webserver {

// The section "system". For now it describes the running system for the login answer; the
// section's routes come with the daemon.
class SystemApi {
public:
    SystemApi() = delete;

    // Reads only process-wide services; callable from any thread.
    static nlohmann::json getSystemInfo();
    static std::string getHostname();
    static std::string getPlatform() { return "linux"; }
};

} // namespace webserver

#endif
