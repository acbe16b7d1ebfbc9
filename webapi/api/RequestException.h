#ifndef TORVANE_WEBAPI_REQUESTEXCEPTION_H
#define TORVANE_WEBAPI_REQUESTEXCEPTION_H

#include <stdexcept>
#include <string>

namespace webserver {

// Ends an API call or file request with an HTTP status and a message.
class RequestException : public std::runtime_error {
public:
    RequestException(int code, const std::string& message) : std::runtime_error(message), code(code) {}

    int getCode() const noexcept { return code; }

private:
    int code;
};

} // namespace webserver

#endif
