#include "server/TrafficRedactor.h"

#include <boost/regex.hpp>

#include <array>
#include <cstring>

namespace webserver {

const std::string TrafficRedactor::hidden = "<hidden>";

namespace {

// Texts without any of these need no regular expression; that is nearly all traffic.
bool maySecret(const std::string& text) {
    static const std::array<const char*, 5> markers{"password", "refresh_token", "auth_token", "uthorization",
                                                    "UTHORIZATION"};
    for (auto marker : markers) {
        if (text.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct Rule {
    boost::regex pattern;
    std::string replacement;
};

const std::array<Rule, 3>& rules() {
    static const std::array<Rule, 3> all{{
        // A string value with its escapes, or any other value up to the next delimiter.
        {boost::regex(R"RX(("(?:password|refresh_token)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|[^,}\]\s]+))RX"),
         "$1\"<hidden>\""},
        // Up to the ": " that ends the resource in the traffic texts; a basic-auth token holds a colon.
        {boost::regex(R"RX(([?&]auth_token=)(?:[^&#\s:]|:(?!\s))*)RX"), "$1<hidden>"},
        {boost::regex(R"RX(^((?:x-)?authorization[ \t]*:[ \t]*)[^\r\n]*)RX", boost::regex::icase), "$1<hidden>"},
    }};
    return all;
}

} // namespace

std::string TrafficRedactor::redact(const std::string& text) {
    if (!maySecret(text)) {
        return text;
    }
    auto result = text;
    for (const auto& rule : rules()) {
        result = boost::regex_replace(result, rule.pattern, rule.replacement);
    }
    return result;
}

} // namespace webserver
