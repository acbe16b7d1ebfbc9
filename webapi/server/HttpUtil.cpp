#include "server/HttpUtil.h"

#include <algorithm>
#include <cstdlib>

namespace webserver {

namespace {

// Leading decimal digits; none give 0.
int64_t leadingNumber(const std::string& text) noexcept {
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

std::string HttpUtil::getAuthorization(const HttpRequest& request) {
    auto authorization = request.get_header("X-Authorization");
    return authorization.empty() ? request.get_header("Authorization") : authorization;
}

void HttpUtil::addCacheControl(HttpHeaders& headers, int days) {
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
    if (dash == std::string::npos || rest.find('-', dash + 1) != std::string::npos) {
        return false;
    }

    const auto firstText = rest.substr(0, dash);
    const auto lastText = rest.substr(dash + 1);
    if (firstText.empty()) {
        // A suffix range: the last bytes of the file, all of it when the suffix is longer.
        const auto length = leadingNumber(lastText);
        if (lastText.empty() || length <= 0) {
            return false;
        }
        start = std::max<int64_t>(end + 1 - length, 0);
        return true;
    }

    const auto first = leadingNumber(firstText);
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

} // namespace webserver
