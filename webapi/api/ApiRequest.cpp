#include "api/ApiRequest.h"

#include <torvane/StringTokenizer.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace webserver {

namespace {

ApiRequest::Method parseMethod(const std::string& text) {
    static const std::pair<const char*, ApiRequest::Method> methods[] = {
        {"GET", ApiRequest::METHOD_GET},       {"POST", ApiRequest::METHOD_POST},
        {"PUT", ApiRequest::METHOD_PUT},       {"DELETE", ApiRequest::METHOD_DELETE},
        {"PATCH", ApiRequest::METHOD_PATCH},
    };
    for (const auto& [name, method] : methods) {
        if (text == name) {
            return method;
        }
    }
    return ApiRequest::METHOD_UNSUPPORTED;
}

} // namespace

ApiRequest::ApiRequest(const std::string& url, const std::string& methodText, json requestJson, SessionPtr session,
                       DeferHandler deferHandler, json& responseData, json& responseError)
    : session(std::move(session)), url(url), methodText(methodText), requestJson(std::move(requestJson)),
      responseData(responseData), responseError(responseError), deferHandler(std::move(deferHandler)) {
    static const std::string prefix = "/api";
    if (url.compare(0, prefix.size(), prefix) != 0) {
        throw std::invalid_argument("Invalid URL path (the path should start with /api/v1/)");
    }
    // Empty pieces of leading, doubled or trailing slashes are dropped; nothing is decoded.
    vesk::StringTokenizer tokenizer(url.substr(prefix.size()), '/');
    for (auto& token : tokenizer.getTokens()) {
        pathTokens.push_back(std::move(token));
    }
    method = parseMethod(methodText);
    validate();
}

void ApiRequest::validate() {
    if (method == METHOD_UNSUPPORTED) {
        throw std::invalid_argument("Unsupported method");
    }
    if (pathTokens.size() < 2) {
        throw std::invalid_argument("Not enough URL parameters");
    }

    const auto versionToken = std::move(pathTokens.front());
    pathTokens.pop_front();
    section = std::move(pathTokens.front());
    pathTokens.pop_front();

    if (versionToken.size() < 2) {
        throw std::invalid_argument("Invalid API version format");
    }
    apiVersion = static_cast<int>(std::strtol(versionToken.c_str() + 1, nullptr, 10));
}

} // namespace webserver
