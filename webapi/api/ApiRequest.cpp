#include "api/ApiRequest.h"

#include <torvane/Base32.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace webserver {

namespace {

const std::string_view apiPrefix = "/api";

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

// Blanks, an optional sign, then digits up to the first other character; no digits give 0. False
// when the number does not fit between min and max.
bool readDecimal(const std::string& text, int64_t min, int64_t max, int64_t& result) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    // Accumulated as a negative number, which reaches one step further than the positive range.
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            return false;
        }
        value = value * 10 - digit;
    }
    if (!negative && value == std::numeric_limits<int64_t>::min()) {
        return false;
    }
    result = negative ? value : -value;
    return result >= min && result <= max;
}

bool opensContainer(json::parse_event_t event) {
    return event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
}

// The deepest nesting of arrays and objects, as far as the parser can read the text: brackets inside
// strings do not count, so this is never less than the depth the parser reaches.
int maxNesting(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

int64_t numberParam(const std::string& text, int64_t min, int64_t max) {
    int64_t result = 0;
    if (!readDecimal(text, min, max, result)) {
        throw std::invalid_argument("Invalid number URL parameter");
    }
    return result;
}

} // namespace

json ApiRequest::parseBody(const std::string& text, size_t maxValues) {
    // The plain parser is much cheaper than the one that calls back on every value; only a text that
    // may nest too deeply or hold too many values takes the guarded one.
    if (maxValues == std::numeric_limits<size_t>::max() && maxNesting(text) < MAX_BODY_DEPTH) {
        return json::parse(text);
    }
    size_t values = 0;
    return json::parse(text, [maxValues, &values](int depth, json::parse_event_t event, const json&) {
        if (depth >= MAX_BODY_DEPTH && opensContainer(event)) {
            throw std::invalid_argument("JSON nested too deeply (more than " + std::to_string(MAX_BODY_DEPTH) +
                                        " levels)");
        }
        if ((opensContainer(event) || event == json::parse_event_t::value) && ++values > maxValues) {
            throw std::invalid_argument("JSON holds too many values (more than " + std::to_string(maxValues) + ")");
        }
        return true;
    });
}

void ApiRequest::popParams(size_t count) {
    pathTokens.erase(pathTokens.begin(), pathTokens.begin() + static_cast<long>(std::min(count, pathTokens.size())));
}

uint32_t ApiRequest::idParam(const std::string& name) const {
    return static_cast<uint32_t>(numberParam(textParam(name), 0, std::numeric_limits<uint32_t>::max()));
}

int32_t ApiRequest::intParam(const std::string& name) const {
    return static_cast<int32_t>(
        numberParam(textParam(name), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t ApiRequest::int64Param(const std::string& name) const {
    return numberParam(textParam(name), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

vesk::TTHValue ApiRequest::tthParam(const std::string& name) const {
    const auto& text = textParam(name);
    if (!vesk::Base32::isValid(text)) {
        throw std::invalid_argument("Invalid TTH URL parameter");
    }
    return vesk::TTHValue(text);
}

vesk::CID ApiRequest::cidParam(const std::string& name) const {
    const auto& text = textParam(name);
    if (!vesk::Base32::isValid(text)) {
        throw std::invalid_argument("Invalid CID URL parameter");
    }
    return vesk::CID(text);
}

ApiRequest::ApiRequest(std::string url, std::string methodText, json requestJson, SessionPtr session,
                       DeferHandler deferHandler, json& responseData, json& responseError)
    : session(std::move(session)), url(std::move(url)), methodText(std::move(methodText)),
      requestJson(std::move(requestJson)), responseData(responseData), responseError(responseError),
      deferHandler(std::move(deferHandler)) {
    if (this->url.compare(0, apiPrefix.size(), apiPrefix) != 0) {
        throw std::invalid_argument("Invalid URL path (the path should start with /api/v1/)");
    }
    method = parseMethod(this->methodText);
    if (method == METHOD_UNSUPPORTED) {
        throw std::invalid_argument("Unsupported method");
    }
    readPath();
}

void ApiRequest::readPath() {
    // Empty pieces of leading, doubled or trailing slashes are dropped; nothing is decoded.
    std::string versionToken;
    const auto end = url.size();
    for (size_t start = apiPrefix.size(); start < end;) {
        auto stop = url.find('/', start);
        if (stop == std::string::npos) {
            stop = end;
        }
        if (stop > start) {
            auto token = url.substr(start, stop - start);
            if (versionToken.empty()) {
                versionToken = std::move(token);
            } else if (section.empty()) {
                section = std::move(token);
            } else if (pathTokens.size() < MAX_PATH_TOKENS) {
                pathTokens.push_back(std::move(token));
            } else {
                throw std::invalid_argument("Too many URL parameters (more than " + std::to_string(MAX_PATH_TOKENS) +
                                            ")");
            }
        }
        start = stop + 1;
    }
    if (section.empty()) {
        throw std::invalid_argument("Not enough URL parameters");
    }
    if (versionToken.size() < 2) {
        throw std::invalid_argument("Invalid API version format");
    }
    // A number beyond the version's range stays -1 instead of wrapping into a version it is not.
    int64_t version = 0;
    if (readDecimal(versionToken.substr(1), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    version)) {
        apiVersion = static_cast<int>(version);
    }
}

} // namespace webserver
