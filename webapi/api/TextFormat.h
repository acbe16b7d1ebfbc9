#ifndef TORVANE_WEBAPI_TEXTFORMAT_H
#define TORVANE_WEBAPI_TEXTFORMAT_H

#include <torvane/HintedUser.h>

#include <string>

namespace webserver {

// The short texts that the JSON of hub users, transfers and search results show beside their
// values. Runs on any thread: the registry and the country database take their own locks.
class TextFormat {
public:
    TextFormat() = delete;

    // "outer (inner)", or the inner text alone when the outer one is empty.
    static std::string joinWithParens(const std::string& inner, const std::string& outer);
    // "COUNTRY (IP)", or the address alone when no country is known for it.
    static std::string formatIpWithCountry(const std::string& ip);
    // One nick alone, several as "[a, b]"; "{CID}" for a user whose nick is not known.
    static std::string formatNicks(const vesk::HintedUser& user);
};

} // namespace webserver

#endif
