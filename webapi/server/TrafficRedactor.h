#ifndef TORVANE_WEBAPI_TRAFFICREDACTOR_H
#define TORVANE_WEBAPI_TRAFFICREDACTOR_H

#include <string>

namespace webserver {

// Hides the secrets in traffic and library texts before they leave the web server: the values of
// JSON members named "password" or ending in "_password" (password settings), "refresh_token" and
// "auth_token", "auth_token" query parameters and the values of
// Authorization and X-Authorization header lines, and the input that a JSON parser's error quotes,
// all become "<hidden>".
class TrafficRedactor {
public:
    static const std::string hidden;

    static std::string redact(const std::string& text);
};

} // namespace webserver

#endif
