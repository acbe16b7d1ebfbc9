#ifndef TORVANE_WEBAPI_REQUESTDECODER_H
#define TORVANE_WEBAPI_REQUESTDECODER_H

#include <torvane/HintedUser.h>

#include <nlohmann/json.hpp>

#include <string>

namespace webserver {

// Decoders of core objects from request bodies. Field problems are field errors (JsonException);
// a value that names nothing usable is a std::invalid_argument, answered with 400.
class RequestDecoder {
public:
    using json = nlohmann::json;

    // A user given by CID that need not be online, with the nicks and hub it was last seen with.
    struct OfflineHintedUser {
        vesk::HintedUser user;
        std::string nicks;
    };

    RequestDecoder() = delete;

    // Reads the required "cid", "hub_url" and "nicks"; the user is created when unknown.
    static OfflineHintedUser readOfflineHintedUser(const json& body, bool allowOwnCid);
    // The registry's user of the CID, which keeps the nick and hub URL as its offline record.
    static vesk::UserPtr loadUser(const std::string& cid, const std::string& nick, const std::string& hubUrl,
                                  bool allowOwnCid);
};

} // namespace webserver

#endif
