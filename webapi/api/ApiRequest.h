#ifndef TORVANE_WEBAPI_APIREQUEST_H
#define TORVANE_WEBAPI_APIREQUEST_H

#include "api/Session.h"

#include <nlohmann/json.hpp>

#include <torvane/CID.h>
#include <torvane/MerkleTree.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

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
    using NamedParams = std::map<std::string, std::string>;
    using PathTokens = std::vector<std::string>;

    // Far deeper than any request body the API reads; deeper documents could exhaust the stack of
    // whatever walks them recursively later.
    static constexpr int MAX_BODY_DEPTH = 64;

    // Without a session only a login or a socket attachment is served, each a handful of members;
    // a bound on their values keeps a text of many small ones from costing many times its size in
    // memory before any login.
    static constexpr size_t MAX_UNAUTHENTICATED_VALUES = 1000;

    // No route has more than a handful of tokens after its section, so a longer path names nothing;
    // split whole, one socket message of "a/a/a/..." would cost many times its size, before any login.
    static constexpr size_t MAX_PATH_TOKENS = 64;

    // Parses request JSON of either transport; throws std::invalid_argument for nesting deeper than
    // MAX_BODY_DEPTH or more than maxValues values (containers included), before such a document
    // is built.
    static json parseBody(const std::string& text, size_t maxValues = std::numeric_limits<size_t>::max());

    // Throws std::invalid_argument when the URL or the method cannot be used, or when the path has
    // more than MAX_PATH_TOKENS tokens after its section.
    ApiRequest(std::string url, std::string methodText, json requestJson, SessionPtr session,
               DeferHandler deferHandler, json& responseData, json& responseError);

    const SessionPtr& getSession() const noexcept { return session; }
    const json& getRequestBody() const noexcept { return requestJson; }
    const PathTokens& getPathTokens() const noexcept { return pathTokens; }
    const std::string& getSection() const noexcept { return section; }
    int getApiVersion() const noexcept { return apiVersion; }
    Method getMethod() const noexcept { return method; }
    const std::string& getMethodText() const noexcept { return methodText; }
    const std::string& getUrl() const noexcept { return url; }

    void setNamedParams(NamedParams params) { namedParams = std::move(params); }
    // Drops the first tokens, as a module does before it hands the request to a sub-module.
    void popParams(size_t count);

    // A name that the matched route does not define throws std::out_of_range.
    const std::string& textParam(const std::string& name) const { return namedParams.at(name); }
    // Decimal digits after optional blanks and a sign; a number beyond the type's range is refused
    // (std::invalid_argument) rather than wrapped. Identifiers are unsigned 32-bit.
    uint32_t idParam(const std::string& name = "id_param") const;
    int32_t intParam(const std::string& name) const;
    int64_t int64Param(const std::string& name) const;
    vesk::TTHValue tthParam(const std::string& name = "tth_param") const;
    vesk::CID cidParam(const std::string& name = "cid_param") const;

    void setResponseData(json data) { responseData = std::move(data); }
    void setErrorJson(json error) { responseError = std::move(error); }
    void setErrorMessage(const std::string& message) { responseError = makeErrorJson(message); }
    static json makeErrorJson(const std::string& message) { return {{"message", message}}; }

    CompletionFunction deferResponse() { return deferHandler(); }

private:
    // The version and section tokens, then the rest of the path.
    void readPath();

    const SessionPtr session;
    const std::string url;
    const std::string methodText;
    PathTokens pathTokens;
    int apiVersion = -1;
    NamedParams namedParams;
    std::string section;
    Method method = METHOD_UNSUPPORTED;
    json requestJson;
    json& responseData;
    json& responseError;
    const DeferHandler deferHandler;
};

} // namespace webserver

#endif
