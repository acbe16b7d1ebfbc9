#ifndef TORVANE_WEBAPI_APIREQUEST_H
#define TORVANE_WEBAPI_APIREQUEST_H

#include "api/Session.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <string>

namespace webserver {

using json = nlohmann::json;

// One call of the web API, whatever transport carried it: the version, section and remaining path
// tokens of its URL, its method and body, and references to the answer that the transport sends.
// Built, dispatched and destroyed on one server thread.
class ApiRequest {
public:
    enum Method {
        METHOD_POST,
        METHOD_GET,
        METHOD_PUT,
        METHOD_DELETE,
        METHOD_PATCH,
        METHOD_ANY_PREFIX,
        METHOD_UNSUPPORTED,
    };

    // Sends the answer of a deferred call; owns what it needs, so it may be called from any thread.
    using CompletionFunction = std::function<void(int status, const json& data, const json& error)>;
    using DeferHandler = std::function<CompletionFunction()>;

    // Throws std::invalid_argument when the URL or the method cannot be used.
    ApiRequest(const std::string& url, const std::string& methodText, json requestJson, SessionPtr session,
               DeferHandler deferHandler, json& responseData, json& responseError);

    const SessionPtr& getSession() const noexcept { return session; }
    const json& getRequestBody() const noexcept { return requestJson; }
    const std::deque<std::string>& getPathTokens() const noexcept { return pathTokens; }
    const std::string& getSection() const noexcept { return section; }
    int getApiVersion() const noexcept { return apiVersion; }
    Method getMethod() const noexcept { return method; }
    const std::string& getMethodText() const noexcept { return methodText; }
    const std::string& getUrl() const noexcept { return url; }

    void setResponseData(json data) { responseData = std::move(data); }
    void setErrorJson(json error) { responseError = std::move(error); }
    void setErrorMessage(const std::string& message) { responseError = makeErrorJson(message); }
    static json makeErrorJson(const std::string& message) { return {{"message", message}}; }

    CompletionFunction deferResponse() { return deferHandler(); }

private:
    void validate();

    const SessionPtr session;
    const std::string url;
    const std::string methodText;
    std::deque<std::string> pathTokens;
    int apiVersion = -1;
    std::string section;
    Method method = METHOD_UNSUPPORTED;
    json requestJson;
    json& responseData;
    json& responseError;
    const DeferHandler deferHandler;
};

} // namespace webserver

#endif
