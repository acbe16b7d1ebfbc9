#ifndef TORVANE_WEBAPI_JSONEXCEPTION_H
#define TORVANE_WEBAPI_JSONEXCEPTION_H

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace webserver {

// A request field that is missing or unacceptable. The request dispatcher answers it with 422 and
// the field error object {"code", "field", "message"} as the body.
class JsonException : public std::runtime_error {
public:
    JsonException(const std::string& message, nlohmann::json error);

    const nlohmann::json& getErrorJson() const noexcept { return error; }

private:
    nlohmann::json error;
};

} // namespace webserver

#endif
