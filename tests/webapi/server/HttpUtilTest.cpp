/*
 * Checks the helpers of HttpUtil on their own, with no server running: the choice of the
 * authorization header, byte ranges, cache and status helpers, URL unescaping and the parsing of
 * status lines. The parsers return whether they accept the input and write their results through
 * reference arguments. The tables for ranges and unescaping therefore check both, including that
 * refused input leaves the arguments as they were.
 */
#include "server/HttpUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace webserver;

namespace {

TEST(HttpUtil, AuthorizationPrefersANonEmptyXAuthorization) {
    HttpRequest request;
    EXPECT_EQ(HttpUtil::getAuthorization(request), "");
    request.append_header("Authorization", "Bearer plain");
    EXPECT_EQ(HttpUtil::getAuthorization(request), "Bearer plain");
    // A header that is present but empty must not hide the filled Authorization.
    request.append_header("X-Authorization", "");
    EXPECT_EQ(HttpUtil::getAuthorization(request), "Bearer plain");
    request.replace_header("X-Authorization", "Bearer extra");
    EXPECT_EQ(HttpUtil::getAuthorization(request), "Bearer extra");
}

// One Range header with the expected result; both offsets are inclusive. Refused headers expect 0
// and 999, the values passed in.
struct RangeCase {
    const char* header;
    bool accepted;
    int64_t start;
    int64_t end;
};

// Each header against a file of 1000 bytes.
void expectRanges(const std::vector<RangeCase>& cases) {
    for (const auto& c : cases) {
        // Both arguments go in as the whole file and come out narrowed. The incoming end tells
        // parseRange where the file stops: "bytes=100-" keeps 999.
        int64_t start = 0;
        int64_t end = 999;
        EXPECT_EQ(HttpUtil::parseRange(c.header, start, end), c.accepted) << c.header;
        EXPECT_EQ(start, c.start) << c.header;
        EXPECT_EQ(end, c.end) << c.header;
    }
}

// Offset 999 is the last byte and 1000 is one too many. A range reaching past the end is refused,
// not shortened, and so are lists of ranges and units other than bytes.
TEST(HttpUtil, FirstToLastRanges) {
    expectRanges({
        {"bytes=0-99", true, 0, 99},
        {"bytes=100-", true, 100, 999},
        {"bytes=0-", true, 0, 999},
        {"bytes=5-5", true, 5, 5},
        {"bytes=0-0", true, 0, 0},
        {"bytes=999-999", true, 999, 999},
        {"bytes=999-", true, 999, 999},
        {"bytes=0-999", true, 0, 999},
        {"bytes=9-3", false, 0, 999},
        {"bytes=0-1000", false, 0, 999},
        {"bytes=1000-", false, 0, 999},
        {"bytes=1000-1000", false, 0, 999},
        {"bytes=0-1,5-9", false, 0, 999},
        {"items=0-5", false, 0, 999},
        {"", false, 0, 999},
    });
}

// The number counts back from the end: 100 of 1000 bytes start at 1000 - 100 = 900. A suffix
// longer than the file is cut to the whole file, unlike an end past the file above. A length of
// zero or none is refused.
TEST(HttpUtil, SuffixRangesAreTheLastBytes) {
    expectRanges({
        {"bytes=-100", true, 900, 999},
        {"bytes=-1", true, 999, 999},
        {"bytes=-1000", true, 0, 999},
        {"bytes=-5000", true, 0, 999},
        {"bytes=-0", false, 0, 999},
        {"bytes=-", false, 0, 999},
    });
}

TEST(HttpUtil, StatusAndCacheHelpers) {
    EXPECT_TRUE(HttpUtil::isStatusOk(200));
    EXPECT_TRUE(HttpUtil::isStatusOk(299));
    EXPECT_FALSE(HttpUtil::isStatusOk(300));
    EXPECT_FALSE(HttpUtil::isStatusOk(199));

    HttpHeaders headers;
    // The argument counts days, and one day gives 86400 seconds, while zero forbids storing. Each
    // call adds a header and leaves earlier ones in place.
    HttpUtil::addCacheControl(headers, 1);
    HttpUtil::addCacheControl(headers, 0);
    EXPECT_EQ(headers, (HttpHeaders{{"Cache-Control", "max-age=86400"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(HttpUtil::formatContentRange(0, 99, 1000), "bytes 0-99/1000");
}

} // namespace

namespace {

TEST(HttpUtil, UnescapeUrl) {
    struct Case {
        std::string escaped;
        bool ok;
        std::string result;
    };
    // A plus sign becomes a space. An escaped NUL stays in the result, hence the string built with
    // an explicit length. In "%4g" the g is consumed with the escape although it adds nothing to
    // the value.
    const Case cases[] = {
        {"http://h/a%20b+c", true, "http://h/a b c"},
        {"%41%4a%4A", true, "AJJ"},
        {"%00x", true, std::string("\0x", 2)},
        // Only as many of the two characters as are hexadecimal digits count.
        {"%4g", true, "\x04"},
        {"plain", true, "plain"},
        {"", true, ""},
        {"abc%4", false, ""},
        {"abc%", false, ""},
        {"%zz", false, ""},
    };
    for (const auto& c : cases) {
        // The marker shows whether a failed call wrote to its output, and that a successful one on
        // an empty string clears it.
        std::string result = "unchanged";
        EXPECT_EQ(HttpUtil::unescapeUrl(c.escaped, result), c.ok) << c.escaped;
        EXPECT_EQ(result, c.ok ? c.result : "unchanged") << c.escaped;
    }
}

TEST(HttpUtil, ParseStatus) {
    int code = 0;
    std::string reason;
    ASSERT_TRUE(HttpUtil::parseStatus("HTTP/1.1 404 Not Found", code, reason));
    EXPECT_EQ(code, 404);
    EXPECT_EQ(reason, "Not Found");
    // The reason is the whole rest of the line, with its spaces and brackets.
    ASSERT_TRUE(HttpUtil::parseStatus("HTTP/1.0 500 Internal Server Error (http://h/x)", code, reason));
    EXPECT_EQ(code, 500);
    EXPECT_EQ(reason, "Internal Server Error (http://h/x)");

    // A code no int holds is no code: cut to 32 bits, 2^32 + 404 would read as 404.
    for (const auto* line : {"", "HTTP/", "HTTP/1.1", "HTTP/1.1 404", "HTTP/2 404 Not Found", "Connection refused",
                             "HTTP/1.1 4294967700 Odd", "HTTP/1.1 -4294966892 Odd", "HTTP/1.1 99999999999999999999 Odd"}) {
        // The negative number is the same trap from below: -4294966892 is 404 - 2^32. A line that
        // ends after its code is refused too, as is a version without a minor number.
        EXPECT_FALSE(HttpUtil::parseStatus(line, code, reason)) << line;
    }
}

} // namespace
