/*
 * Checks how ApiRequest takes in what a client sends: JSON bodies, bounded in depth and in the
 * number of values, and URLs split into version, section and path tokens. Tables of inputs run
 * through small helpers that build long texts and report the outcome. Refusals come as exceptions:
 * parseError turns those of the body parser into text, with empty standing for success, while the
 * URL tests catch std::invalid_argument and record a failure when nothing is thrown.
 */
#include "api/ApiRequest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace webserver;

namespace {

// nested(3, "1") gives "[[[1]]]".
std::string nested(int depth, const std::string& inner = "") {
    return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// The text of what parseBody throws; empty when it parses.
std::string parseError(const std::string& text, size_t maxValues = std::numeric_limits<size_t>::max()) {
    try {
        ApiRequest::parseBody(text, maxValues);
        return std::string();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ApiRequestTest, BodiesNestedUpToTheLimitParseAndDeeperOnesAreRefused) {
    // The message spells out 64 while the inputs are built from MAX_BODY_DEPTH, so a change of the
    // limit has to be made here too.
    const std::string tooDeep = "JSON nested too deeply (more than 64 levels)";
    const std::string quote = "\\\"";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {nested(ApiRequest::MAX_BODY_DEPTH - 1), ""},
        {nested(ApiRequest::MAX_BODY_DEPTH), ""},
        {nested(ApiRequest::MAX_BODY_DEPTH + 1), tooDeep},
        {"{\"a\":" + nested(ApiRequest::MAX_BODY_DEPTH) + "}", tooDeep},
        // Brackets in strings nest nothing, escaped quotes included.
        {"[\"" + std::string(500, '[') + "\"]", ""},
        {"[\"" + quote + std::string(500, '{') + quote + "\"]", ""},
        // Closing brackets that the parser refuses do not hide the depth of what follows.
        {std::string(10, ']') + nested(ApiRequest::MAX_BODY_DEPTH + 1), "[json.exception.parse_error.101"},
        {"]" + nested(ApiRequest::MAX_BODY_DEPTH + 1), "[json.exception.parse_error.101"},
        {"\"" + nested(ApiRequest::MAX_BODY_DEPTH + 1), "[json.exception.parse_error.101"},
        {"{\"a\":1", "[json.exception.parse_error.101"},
    };
    for (const auto& c : cases) {
        const auto error = parseError(c.text);
        // Only as many characters as the table gives are compared, so a row can hold just the
        // start of a longer parser message. For an empty expectation this compares "" with "" and
        // holds whatever was thrown; the next check is what tells success from failure.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text.substr(0, 80);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
    }
    // A closing bracket inside a string must neither end the array nor upset the depth count, so
    // the result has to equal that of the JSON library itself.
    EXPECT_EQ(ApiRequest::parseBody(R"({"path":"a/b","data":{"x":[1,"]"]}})"),
              nlohmann::json::parse(R"({"path":"a/b","data":{"x":[1,"]"]}})"));
}

// "[[],[],...]": the outer array and the given number of empty ones.
std::string emptyArrays(size_t count) {
    // emptyArrays(3) gives "[[],[],[]]", which is four values with the outer array. That is why 9
    // fits a bound of 10 below and 10 does not.
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? "[]" : ",[]";
    }
    return text + "]";
}

TEST(ApiRequestTest, AValueBoundCountsEveryValueAndContainerButNotTheirSize) {
    const std::string tooMany = "JSON holds too many values (more than 10)";
    // The object with the keys a to h makes exactly ten: itself, a, b with its two numbers, c with
    // its two members, g and h, so 1 + 1 + 3 + 3 + 1 + 1. The member i is the eleventh.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {emptyArrays(9), ""},
        {emptyArrays(10), tooMany},
        // Keys are not counted; each member's value is.
        {"{\"a\":1,\"b\":[2,3],\"c\":{\"d\":null,\"e\":\"f\"},\"g\":true,\"h\":0}", ""},
        {"{\"a\":1,\"b\":[2,3],\"c\":{\"d\":null,\"e\":\"f\"},\"g\":true,\"h\":0,\"i\":0}", tooMany},
        {"[\"" + std::string(100000, 'x') + "\"]", ""},
    };
    for (const auto& c : cases) {
        const auto error = parseError(c.text, 10);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text.substr(0, 80);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
    }
    // One array per level stays far below 1000 values, so this shows that the depth limit still
    // holds when a value bound is given.
    EXPECT_EQ(parseError(nested(ApiRequest::MAX_BODY_DEPTH + 1), 1000).substr(0, 22), "JSON nested too deeply");
    EXPECT_EQ(parseError(emptyArrays(100000)), "") << "unbounded unless asked";
}

TEST(ApiRequestTest, TheUrlGivesVersionSectionAndTheRestOfThePath) {
    nlohmann::json data;
    nlohmann::json error;
    const auto request = [&](const std::string& url, const std::string& method = "GET") {
        return ApiRequest(url, method, nullptr, nullptr, nullptr, data, error);
    };

    const auto plain = request("/api/v1/hubs/5/messages");
    EXPECT_EQ(plain.getApiVersion(), 1);
    EXPECT_EQ(plain.getSection(), "hubs");
    EXPECT_EQ(plain.getPathTokens(), (ApiRequest::PathTokens{"5", "messages"}));
    EXPECT_EQ(plain.getMethod(), ApiRequest::METHOD_GET);

    const auto slashes = request("/api//v2///system/", "DELETE");
    EXPECT_EQ(slashes.getApiVersion(), 2);
    EXPECT_EQ(slashes.getSection(), "system");
    EXPECT_TRUE(slashes.getPathTokens().empty());
    // The URL comes back as it was passed, although the empty pieces between its slashes were
    // dropped for the tokens.
    EXPECT_EQ(slashes.getUrl(), "/api//v2///system/");

    auto popped = request("/api/v1/a/b/c/d");
    // Tokens go from the front: the section is "a", so "b", "c" and "d" are left and popping two
    // keeps "d". Popping more than remain empties the list.
    popped.popParams(2);
    EXPECT_EQ(popped.getPathTokens(), (ApiRequest::PathTokens{"d"}));
    popped.popParams(5);
    EXPECT_TRUE(popped.getPathTokens().empty());

    const struct {
        std::string url;
        std::string method;
        std::string error;
    } refused[] = {
        {"/other/v1/hubs", "GET", "Invalid URL path (the path should start with /api/v1/)"},
        {"/api/v1/hubs", "FETCH", "Unsupported method"},
        {"/api/v1/hubs", "get", "Unsupported method"},
        {"/api/v1", "GET", "Not enough URL parameters"},
        {"/api//v1//", "GET", "Not enough URL parameters"},
        {"/api", "GET", "Not enough URL parameters"},
        {"/api/v/hubs", "GET", "Invalid API version format"},
    };
    for (const auto& c : refused) {
        try {
            request(c.url, c.method);
            ADD_FAILURE() << c.url << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.url;
        }
    }
}

// The URL of a request to the section "hubs" followed by that many tokens.
std::string urlWithTokens(size_t count, const std::string& separator = "/") {
    // urlWithTokens(2, "///") gives "/api/v1/hubs///t///t".
    std::string url = "/api/v1/hubs";
    for (size_t i = 0; i < count; ++i) {
        url += separator + "t";
    }
    return url;
}

TEST(ApiRequestTest, APathOfMoreTokensThanAnyRouteHasIsRefused) {
    nlohmann::json data;
    nlohmann::json error;
    const auto tokensOf = [&](const std::string& url) {
        return ApiRequest(url, "GET", nullptr, nullptr, nullptr, data, error).getPathTokens().size();
    };
    // The limit itself is still accepted, and the section does not count towards it.
    EXPECT_EQ(tokensOf(urlWithTokens(ApiRequest::MAX_PATH_TOKENS)), ApiRequest::MAX_PATH_TOKENS);
    // Empty pieces are no tokens.
    EXPECT_EQ(tokensOf(urlWithTokens(ApiRequest::MAX_PATH_TOKENS, "///")), ApiRequest::MAX_PATH_TOKENS);
    EXPECT_EQ(tokensOf(urlWithTokens(1) + std::string(1000, '/')), 1u);

    const std::string tooMany =
        "Too many URL parameters (more than " + std::to_string(ApiRequest::MAX_PATH_TOKENS) + ")";
    // The first count is one past the limit; the second has to end in the same refusal however
    // long the URL is.
    for (const auto count : {ApiRequest::MAX_PATH_TOKENS + 1, size_t{1000000}}) {
        try {
            tokensOf(urlWithTokens(count));
            ADD_FAILURE() << count << " tokens were taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), tooMany) << count;
        }
    }
}

TEST(ApiRequestTest, TheVersionIsTheNumberAfterTheTokensFirstCharacter) {
    nlohmann::json data;
    nlohmann::json error;
    // A number beyond 32 bits is no version that the router takes, whatever its low bits are.
    const struct {
        std::string token;
        int version;
    } cases[] = {
        {"v1", 1},           {"x1", 1},           {"v1abc", 1},           {"v0", 0},
        {"vv", 0},           {"v-3", -3},         {"v4294967297", -1},    {"v-4294967295", -1},
        {"v18446744073709551617", -1},            {"v2147483647", 2147483647},
    };
    for (const auto& c : cases) {
        const ApiRequest request("/api/" + c.token + "/hubs", "GET", nullptr, nullptr, nullptr, data, error);
        EXPECT_EQ(request.getApiVersion(), c.version) << c.token;
    }
}

} // namespace
