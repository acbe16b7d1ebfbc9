#ifndef TORVANE_WEBAPI_HTTPUTIL_H
#define TORVANE_WEBAPI_HTTPUTIL_H

#include <websocketpp/http/request.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace webserver {

using HttpRequest = websocketpp::http::parser::request;
// Extra response headers, sent in the order they were added.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The web server's small HTTP routines.
class HttpUtil {
public:
    static bool isStatusOk(int status) noexcept { return status >= 200 && status <= 299; }

    // "X-Authorization" when it is not empty, else "Authorization".
    static std::string getAuthorization(const HttpRequest& request);

    // Caching for that many days; 0 forbids storing the answer.
    static void addCacheControl(HttpHeaders& headers, int days);

    static std::string formatContentRange(int64_t start, int64_t end, int64_t size);

    // Reads a single "bytes=first-last" range. start and end come in as 0 and size - 1 and are set
    // only when the range is accepted; a list of ranges, a reversed range or one outside the file
    // is refused. A missing first number asks for the last bytes (bytes=-500: the final 500).
    static bool parseRange(const std::string& header, int64_t& start, int64_t& end) noexcept;

    // Percent escapes become their bytes and "+" a blank. An escape reads as many of its two
    // characters as are hexadecimal digits ("%4g" is the byte 4); a "%" with fewer than two
    // characters after it, or with no digit at all, fails the whole text.
    static bool unescapeUrl(const std::string& url, std::string& result);

    // "HTTP/1.x CODE REASON": the code after the first blank and the text after the second; a code
    // that no int holds fails the line.
    static bool parseStatus(const std::string& statusLine, int& code, std::string& reason);
};

} // namespace webserver

#endif
