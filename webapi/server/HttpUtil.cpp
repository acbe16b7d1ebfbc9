/*
 * Turns pieces of HTTP text into values and back: the authorization header, cache and range
 * headers, URL escapes and status lines. The public routines keep no state and do not call one
 * another. The three parsers return false on refusal and write their output parameters only once
 * the input is accepted, so a caller's values survive a failure. Numbers are read leniently, and
 * the range checks after each read decide what passes.
 */
#include "server/HttpUtil.h"

#include <torvane/Util.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace webserver {

namespace {

// Leading decimal digits; none give 0.
int64_t leadingNumber(const std::string& text) noexcept {
    // A number too large for 64 bits comes back as the type's limit, so the callers' upper bounds
    // still refuse it.
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The value of the leading hexadecimal digits of the two characters; -1 when the first is none.
int escapedByte(char high, char low) noexcept {
    const auto first = vesk::Util::hexDigitValue(high);
    if (first == -1) {
        return -1;
    }
    const auto second = vesk::Util::hexDigitValue(low);
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    return second == -1 ? first : first * 16 + second;
}

} // namespace

std::string HttpUtil::getAuthorization(const HttpRequest& request) {
    auto authorization = request.get_header("X-Authorization");
    return authorization.empty() ? request.get_header("Authorization") : authorization;
}

void HttpUtil::addCacheControl(HttpHeaders& headers, int days) {
    // The header counts in seconds: 7 days become max-age=604800.
    headers.emplace_back("Cache-Control", days == 0 ? "no-store" : "max-age=" + std::to_string(days * 86400));
}

std::string HttpUtil::formatContentRange(int64_t start, int64_t end, int64_t size) {
    return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
}

bool HttpUtil::parseRange(const std::string& header, int64_t& start, int64_t& end) noexcept {
    static const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }

    const auto rest = header.substr(prefix.size());
    const auto dash = rest.find('-');
    // A list such as "0-1,4-5" has a second dash and ends here, as does a negative last number.
    if (dash == std::string::npos || rest.find('-', dash + 1) != std::string::npos) {
        return false;
    }

    const auto firstText = rest.substr(0, dash);
    const auto lastText = rest.substr(dash + 1);
    if (firstText.empty()) {
        // A suffix range: the last bytes of the file, all of it when the suffix is longer. An empty
        // file has no last bytes.
        const auto length = leadingNumber(lastText);
        if (lastText.empty() || length <= 0 || end < 0) {
            return false;
        }
        // With 1000 bytes end is 999, so "-500" starts at 999 + 1 - 500 = 500 and "-2000" is
        // raised to 0; end already is the last byte.
        start = std::max<int64_t>(end + 1 - length, 0);
        return true;
    }

    const auto first = leadingNumber(firstText);
    // For an empty file end is -1, so even "bytes=0-" is refused.
    if (first < 0 || first > end) {
        return false;
    }

    // An open range runs to the end of the file; a closed one may be a single byte (first == last).
    if (!lastText.empty()) {
        const auto last = leadingNumber(lastText);
        if (last > end || last < first) {
            return false;
        }
        end = last;
    }

    start = first;
    return true;
}

bool HttpUtil::unescapeUrl(const std::string& url, std::string& result) {
    std::string unescaped;
    unescaped.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%') {
            // The count includes the "%" itself; "abc%4" has 2 left at index 3 and fails before
            // the reads below could pass the end.
            if (url.size() - i < 3) {
                return false;
            }
            const auto byte = escapedByte(url[i + 1], url[i + 2]);
            if (byte == -1) {
                return false;
            }
            unescaped += static_cast<char>(byte);
            i += 2;
        } else if (url[i] == '+') {
            unescaped += ' ';
        } else {
            unescaped += url[i];
        }
    }
    // Assigned last, so url and result may be the same string.
    result = std::move(unescaped);
    return true;
}

bool HttpUtil::parseStatus(const std::string& statusLine, int& code, std::string& reason) {
    if (statusLine.size() <= 5 || statusLine.compare(0, 6, "HTTP/1") != 0) {
        return false;
    }
    const auto first = statusLine.find(' ');
    if (first == std::string::npos) {
        return false;
    }
    const auto second = statusLine.find(' ', first + 1);
    // The second blank is required even when no reason follows it: "HTTP/1.1 200" is refused.
    if (second == std::string::npos) {
        return false;
    }
    // A code without digits reads as 0 and is accepted.
    const auto number = leadingNumber(statusLine.substr(first + 1, second - first - 1));
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return false;
    }
    code = static_cast<int>(number);
    reason = statusLine.substr(second + 1);
    return true;
}

} // namespace webserver
