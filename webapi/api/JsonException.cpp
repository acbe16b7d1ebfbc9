#include "api/JsonException.h"

#include <utility>

namespace webserver {

JsonException::JsonException(const std::string& message, nlohmann::json error)
    : std::runtime_error(message), error(std::move(error)) {}

} // namespace webserver
