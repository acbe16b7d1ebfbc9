#ifndef TORVANE_WEBAPI_REQUESTDECODER_H
#define TORVANE_WEBAPI_REQUESTDECODER_H

#include <torvane/ClientListener.h>
#include <torvane/HintedUser.h>
#include <torvane/LogMessage.h>
#include <torvane/MerkleTree.h>
#include <torvane/QueueItemBase.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace webserver {

class Session;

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

    // A message that an API client posts.
    struct MessageText {
        std::string text;
        vesk::LogMessage::Severity severity;
    };

    // A status line an API client posts into a chat; the owner, when set, keeps it to one session.
    struct StatusMessage {
        std::string text;
        vesk::LogMessage::Severity severity;
        vesk::LogMessage::Type type;
        std::string owner;
    };

    struct ChatMessageText {
        std::string text;
        bool thirdPerson;
    };

    RequestDecoder() = delete;

    // The required non-empty "text" and "severity"; an unknown severity name is refused.
    static MessageText readMessageText(const json& body);
    // As readMessageText, with the optional "type" (default "system") and "owner".
    static StatusMessage readStatusMessage(const json& body);
    // The required non-empty "text" and the optional "third_person" (default false).
    static ChatMessageText readChatMessage(const json& body);
    // By exact name; throws std::invalid_argument "Invalid severity: " and the name.
    static vesk::LogMessage::Severity severityFromName(const std::string& name);
    // By exact name; throws std::invalid_argument "Invalid type: " and the name.
    static vesk::LogMessage::Type messageTypeFromName(const std::string& name);

    // Exactly 39 base32 characters; throws std::invalid_argument "Invalid CID".
    static vesk::CID cidFromText(const std::string& text);
    // Exactly 39 base32 characters; throws std::invalid_argument "Invalid TTH".
    static vesk::TTHValue tthFromText(const std::string& text);
    // The required "tth".
    static vesk::TTHValue readTTH(const json& body);

    // The registry's user of the CID, online or remembered; never created, but for our own (where allowed).
    static vesk::UserPtr userByCID(const vesk::CID& cid, bool allowOwnCid);
    static vesk::UserPtr userByCIDText(const std::string& text, bool allowOwnCid);
    // The user of "cid"; none when optional and absent, null or empty.
    static vesk::UserPtr readOptionalUser(const json& body, bool allowOwnCid, bool optional);
    // The object member of that name read by readHintedUser; empty when it holds null or is
    // absent and optional.
    static vesk::HintedUser readOptionalHintedUser(const json& body, bool allowOwnCid, bool optional,
                                                   const std::string& member = "user");
    // The required member "user"; null is refused as a field error rather than read as no user.
    static vesk::HintedUser readRequiredHintedUser(const json& body, bool allowOwnCid);

    // "priority": optional, -1 to 6 and -1 when absent or null; required, 0 to 6.
    static vesk::Priority readPriority(const json& body, bool optional);
    // "target_directory" (absent, null or empty: the default; else it must be absolute) with
    // %[username] filled from the session's web user.
    static std::string readTargetDirectory(const json& body, const Session& session,
                                           const std::string& defaultDirectory);
    // The target directory (default: the download directory setting), "target_name" (required
    // when the name passed in is empty) and the optional priority.
    static void readDownloadOptions(const json& body, const Session& session, std::string& targetDirectory,
                                    std::string& targetName, vesk::Priority& priority);
    // The user of the required "cid" and the required "hub_url", which is taken as it is. Where the
    // own CID is refused, so is the hubs' zero CID.
    static vesk::HintedUser readHintedUser(const json& body, const std::string& member, bool allowOwnCid);

    // Readers of one element of an identifier list; the field names the list in errors.
    static vesk::TTHValue parseTTHItem(const json& value, const std::string& field);
    // The CID of a known user, the own one included.
    static vesk::CID parseKnownUserCidItem(const json& value, const std::string& field);
    static vesk::HintedUser parseHintedUserItem(const json& value, const std::string& field);
    // The hub of "hub_url", blanks around it aside; empty when the member is optional and absent,
    // null or empty.
    static vesk::ClientPtr readHub(const json& body, bool optional);
    // "hub_urls" without blanks around each, each URL once; when absent, null or empty, every
    // connected hub.
    static std::vector<std::string> readHubUrls(const json& body);

    // The path unchanged when it begins and ends with '/' ("/" is one); a field error otherwise.
    static const std::string& checkAdcDirectoryPath(const std::string& path);
    // The same, and no name empty, "." or "..": no file list holds such a name, and a listing opened
    // at one would show a directory that nothing fills and no later change can reach.
    static const std::string& checkListDirectoryPath(const std::string& path);
    // "share_profile" of an existing profile; empty when absent or null. Throws
    // std::invalid_argument "Invalid share profile: " and the token.
    static std::optional<int> readOptionalShareProfile(const json& body);
    // The same, with the default profile setting when absent.
    static int readShareProfileToken(const json& body);

    // Reads the required "cid", "hub_url" and "nicks"; the user is created when unknown.
    static OfflineHintedUser readOfflineHintedUser(const json& body, bool allowOwnCid);
    // The registry's user of the CID, which keeps the nick and hub URL as its offline record.
    static vesk::UserPtr loadUser(const std::string& cid, const std::string& nick, const std::string& hubUrl,
                                  bool allowOwnCid);
};

} // namespace webserver

#endif
