/*
 * Turns the core's users, files, queue items, downloads and hook errors into the JSON objects the
 * API sends, and writes such objects out as text. The code holds no changeable state: each
 * function reads what it needs from its arguments or the core's managers at the time of the call.
 * Larger objects are put together from smaller ones; a directory download, for example, contains a
 * hinted user, whose flags join those of the account with those of its identity on one hub. A
 * value that does not exist mostly becomes null or an empty text. diffObjects then compares two
 * finished objects, so that an update can carry just the changed members.
 */
#include "api/Serializer.h"

#include "api/TextFormat.h"
#include "listview/HubUserProperties.h"

#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/Bundle.h>
#include <torvane/CoreUtil.h>
#include <torvane/DirectoryDownload.h>
#include <torvane/TrackableDownloadItem.h>
#include <torvane/GeoManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/ResourceManager.h>
#include <torvane/SearchManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Util.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>

namespace webserver {

using vesk::ClientManager;
using vesk::Identity;
using vesk::User;

namespace {

// Whether the user takes incoming TCP connections through the hub of its online user: another
// ADC user by its connect mode, the own user by the hub's incoming-connection setting, an NMDC
// user by its passive flag; IPv6 by the address and the feature it announced.
bool acceptsIncomingTcp(const vesk::OnlineUser& user) {
    const auto& identity = user.getIdentity();
    const bool self = identity.isMe();
    // Other people's ADC users are settled here, so the address checks below see only the own user
    // and NMDC users.
    if (!self && !user.getUser()->isSet(User::NMDC)) {
        return Identity::modeIsActive(identity.getTcpConnectMode());
    }
    const bool v4 = self ? user.getClient()->isActiveV4() : identity.isTcpActive();
    return v4 || identity.isTcp6Active();
}

// A NaN or a discarded value is never different from what it is compared with.
bool differs(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_discarded() || b.is_discarded()) {
        return false;
    }
    // By IEEE rules a NaN is unequal even to itself; settling the case here keeps an unchanged NaN
    // from counting as a change, whatever the JSON library's own comparison says.
    const auto isNan = [](const nlohmann::json& value) {
        return value.is_number_float() && std::isnan(value.get<double>());
    };
    // This holds only against another number: a NaN compared with null or a string goes on to the
    // last line and counts as different.
    if ((isNan(a) && b.is_number()) || (isNan(b) && a.is_number())) {
        return false;
    }
    // Numbers compare by value across their storage types, so 1 and 1.0 are equal here.
    return a != b;
}

// Written as it stands between quotes.
bool isPlainKey(std::string_view key) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes of
    // UTF-8 text can be. An empty key passes too and is written as two quotes.
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

} // namespace

std::string Serializer::toJsonText(const json& value) {
    // The indent of -1 puts everything on one line without padding; the false leaves non-ASCII
    // characters as UTF-8 instead of escaping them.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Works in two passes: the field values are first turned into text so that the size is known, then
// fields and text members are merged like two sorted lists. The fields must be a JSON object or
// null. The views in textMembers must stay valid during the call and must not point into text,
// whose buffer may move when room is made.
void Serializer::appendObjectText(std::string& text, const json& fields, std::vector<TextMember> textMembers,
                                  size_t roomAfter) {
    std::vector<std::string> fieldTexts;
    fieldTexts.reserve(fields.size());
    // Keys, quotes, colons and commas, and the braces.
    size_t size = 2 + 4 * (fields.size() + textMembers.size());
    for (const auto& field : fields.items()) {
        fieldTexts.push_back(toJsonText(field.value()));
        size += field.key().size() + fieldTexts.back().size();
    }
    // Pairs sort by key first. The merge below relies on this order being the one in which the
    // JSON object keeps its own keys.
    std::sort(textMembers.begin(), textMembers.end());
    for (const auto& [key, valueText] : textMembers) {
        size += key.size() + valueText.size();
    }
    // For a field a of 1 and a text member b of 2 the sum is 2 + 4 * 2 + 2 + 2 = 14, one above the
    // 13 characters written, as the last member has no comma. Escaped keys may exceed the sum; the
    // string then simply grows.
    text.reserve(text.size() + size + roomAfter);

    bool first = true;
    const auto append = [&text, &first](std::string_view key, std::string_view valueText) {
        if (!first) {
            text += ',';
        }
        first = false;
        // The keys are nearly always plain words, which need no writer.
        if (isPlainKey(key)) {
            text.append(1, '"').append(key).append("\":");
        } else {
            // The JSON writer escapes the key and adds the quotes itself, so only the colon is
            // left to append.
            text.append(toJsonText(std::string(key))).append(1, ':');
        }
        text.append(valueText);
    };
    text += '{';
    auto member = textMembers.begin();
    auto fieldText = fieldTexts.begin();
    // fieldText moves in step with field, as the texts were made in the same key order. With
    // fields a and d and text members b and e, this loop writes a, b and d, and the loop after it
    // writes e.
    for (auto field = fields.begin(); field != fields.end(); ++field, ++fieldText) {
        for (; member != textMembers.end() && member->first < field.key(); ++member) {
            append(member->first, member->second);
        }
        append(field.key(), *fieldText);
    }
    for (; member != textMembers.end(); ++member) {
        append(member->first, member->second);
    }
    text += '}';
}

// Describes the user without regard to a particular hub: names are looked up by CID alone, and
// flags that depend on a hub, such as "op" or "passive", are left out.
Serializer::json Serializer::userToJson(const vesk::UserPtr& user) {
    const auto& registry = *ClientManager::getInstance();
    const auto& cid = user->getCID();
    const auto cidText = cid.toBase32();
    return {
        {"id", cidText},
        {"cid", cidText},
        {"nicks", vesk::Util::listToString(registry.getNicks(cid, true), false, true)},
        {"hub_names", vesk::Util::listToString(registry.getHubNames(cid), false, true)},
        {"hub_urls", registry.getHubUrls(cid)},
        {"flags", getUserFlags(user)},
    };
}

Serializer::json Serializer::hintedUserToJson(const vesk::HintedUser& user) {
    const auto& registry = *ClientManager::getInstance();
    auto flags = getUserFlags(user.user);
    if (user.user->isSet(User::ONLINE)) {
        // The lookup may find nothing even though the user was marked online a moment ago; the
        // object then carries the account's flags alone.
        if (const auto online = registry.findOnlineUser(user, true)) {
            addOnlineUserFlags(*online, flags);
        }
    }
    return {
        {"cid", user.user->getCID().toBase32()},
        {"nicks", registry.getNicksText(user)},
        {"hub_url", user.hint},
        {"hub_names", registry.getHubNamesText(user)},
        {"hub_urls", registry.getHubUrls(user.user->getCID())},
        {"flags", flags},
    };
}

Serializer::json Serializer::onlineUserToJson(const vesk::OnlineUserPtr& user) {
    // serializeItem fetches every property of the hub user handler and then sets "id", so a
    // property added to that handler appears here as well.
    return serializeItem(user, hubUserPropertyHandler);
}

Serializer::FlagSet Serializer::getUserFlags(const vesk::UserPtr& user) {
    static const std::pair<User::UserFlags, const char*> flagNames[] = {
        {User::BOT, "bot"}, {User::FAVORITE, "favorite"}, {User::IGNORED, "ignored"},
        {User::NMDC, "nmdc"}, {User::ASCH, "asch"},       {User::CCPM, "ccpm"},
    };
    FlagSet flags;
    for (const auto& [flag, name] : flagNames) {
        if (user->isSet(flag)) {
            flags.insert(name);
        }
    }
    // This flag is no bit of the user, unlike those in the table; it comes from comparing with the
    // own user.
    if (user == ClientManager::getInstance()->getOwnUser()) {
        flags.insert("self");
    }
    // The flag stands for a bit that is missing, which is why the table above cannot express it.
    if (!user->isSet(User::ONLINE)) {
        flags.insert("offline");
    }
    return flags;
}

void Serializer::addOnlineUserFlags(const vesk::OnlineUser& user, FlagSet& flags) {
    const auto& identity = user.getIdentity();
    // Either source is enough: a bit of the status or the identity's own away state.
    if ((identity.getStatus() & 2) != 0 || identity.isAway()) {
        flags.insert("away");
    }
    if (identity.isOp()) {
        flags.insert("op");
    }
    if (isHiddenHubUser(identity)) {
        flags.insert("hidden");
    }
    // At most one of "noconnect" and "passive" is set. The own user skips the first test and can
    // therefore only be given "passive".
    if (!identity.isMe() && !Identity::modeAllowsConnection(identity.getTcpConnectMode())) {
        flags.insert("noconnect");
    } else if (!acceptsIncomingTcp(user)) {
        flags.insert("passive");
    }
}

Serializer::FlagSet Serializer::getOnlineUserFlags(const vesk::OnlineUser& user) {
    auto flags = getUserFlags(user.getUser());
    addOnlineUserFlags(user, flags);
    return flags;
}

std::string Serializer::getFileTypeName(const std::string& searchTypeId) {
    static const char* const names[] = {"audio", "compressed", "document", "executable", "picture", "video"};
    // The length is tested first, so an empty id is never indexed and "12" is not mistaken for
    // "1".
    if (searchTypeId.size() != 1 || searchTypeId[0] < '1' || searchTypeId[0] > '6') {
        return searchTypeId;
    }
    // Ids count from 1 and the table from 0: "3" gives index 2, "document".
    return names[searchTypeId[0] - '1'];
}

std::string Serializer::getFileTypeForName(const std::string& extension) {
    const auto* search = vesk::SearchManager::getInstance();
    if (!search || extension.empty()) {
        return {};
    }
    const auto id = search->getTypeIdByExtension(extension, true);
    // Only the built-in types have one-digit ids.
    return id.size() == 1 && std::isdigit(static_cast<unsigned char>(id[0])) ? getFileTypeName(id) : std::string();
}

Serializer::json Serializer::fileTypeToJson(const std::string& path) {
    const auto extension = vesk::Util::getFileExtNoDot(path);
    return {{"id", "file"}, {"content_type", getFileTypeForName(extension)}, {"str", extension}};
}

Serializer::json Serializer::fileSystemItemToJson(const vesk::FilesystemItem& item) {
    if (item.isDirectory) {
        // Counts of -1 mean unknown, which makes folderTypeToJson leave out "files" and
        // "directories".
        return {{"name", item.name}, {"type", folderTypeToJson(vesk::DirectoryContentInfo(-1, -1))}};
    }
    return {{"name", item.name}, {"type", fileTypeToJson(item.name)}, {"size", item.size}};
}

Serializer::json Serializer::ipToJson(const std::string& ip, const std::string& country) {
    return {
        {"str", TextFormat::joinWithParens(ip, country)},
        {"country", country},
        {"ip", ip},
    };
}

Serializer::json Serializer::ipWithCountryToJson(const std::string& ip) {
    const auto* geo = vesk::GeoManager::getInstance();
    return ipToJson(ip, geo ? geo->lookupCountry(ip) : std::string());
}

Serializer::json Serializer::encryptionToJson(const std::string& cipher, bool trusted) {
    if (cipher.empty()) {
        return nullptr;
    }
    return {{"str", cipher}, {"trusted", trusted}};
}

Serializer::json Serializer::shareProfileInfoToJson(int token) {
    const auto profile = vesk::ShareManager::getInstance()->getShareProfile(token);
    if (!profile) {
        return nullptr;
    }
    return {{"id", profile->token}, {"str", profile->getName()}};
}

Serializer::json Serializer::groupedPathsToJson(const std::map<std::string, std::set<std::string>>& groups) {
    // Starting from an array makes an empty map give [] and not null.
    auto result = json::array();
    for (const auto& [name, paths] : groups) {
        result.push_back({{"name", name}, {"paths", paths}});
    }
    return result;
}

Serializer::json Serializer::slotsToJson(int free, int total) {
    return {
        {"str", std::to_string(static_cast<unsigned>(free)) + "/" + std::to_string(static_cast<unsigned>(total))},
        {"free", free},
        {"total", total},
    };
}

Serializer::json Serializer::triStateToJson(int value) {
    if (value == vesk::HubSettings::TRI_UNSET) {
        return nullptr;
    }
    // Any value other than unset and false counts as true.
    return value != vesk::HubSettings::TRI_FALSE;
}

Serializer::json Serializer::intSettingToJson(int value) {
    // INT_MIN alone marks an unset number, so 0 and -1 are passed on as real settings.
    if (value == INT_MIN) {
        return nullptr;
    }
    return value;
}

std::string Serializer::stringSettingText(const std::string& value) {
    return value;
}

Serializer::json Serializer::permissionsToJson(const WebUser::AccessList& permissions) {
    return WebUser::accessListToNames(permissions);
}

// Compares top-level members only: a nested object with one changed field is returned whole.
// Members that exist only in the previous object are not reported. From {"a":1,"b":2} to
// {"a":1,"b":3} the result is {"b":3}.
Serializer::json Serializer::diffObjects(const json& newValue, const json& previousValue) {
    if (previousValue.is_null()) {
        return newValue;
    }
    // A fresh json is null and turns into an object at the first assignment, which is how "nothing
    // differs" comes out as null.
    json result;
    for (const auto& [name, value] : newValue.items()) {
        const auto previous = previousValue.find(name);
        // The test for a missing member has to come first, since the end iterator must not be
        // dereferenced.
        if (previous == previousValue.end() || differs(value, *previous)) {
            result[name] = value;
        }
    }
    return result;
}

// ---- Files and the queue ----

Serializer::json Serializer::folderTypeToJson(const vesk::DirectoryContentInfo& content) {
    json result = {{"id", "directory"}, {"str", vesk::Util::formatDirectoryContent(content)}};
    // One unknown count drops both members. Zero is a known count, so an empty directory still
    // reports 0 and 0.
    if (content.directories >= 0 && content.files >= 0) {
        result["files"] = content.files;
        result["directories"] = content.directories;
    }
    return result;
}

Serializer::json Serializer::intOrNullToJson(int value) {
    // Both branches are wrapped in json because a null pointer and an int have no common type for
    // the conditional.
    return value == -1 ? json(nullptr) : json(value);
}

Serializer::json Serializer::priorityToJson(const vesk::QueueItemBase& item) {
    const auto priority = static_cast<int>(item.getPriority());
    return {
        {"id", intOrNullToJson(priority)},
        {"str", vesk::CoreUtil::getPriorityText(priority)},
        {"auto", item.getAutoPriority()},
    };
}

Serializer::json Serializer::sourceCountToJson(size_t online, size_t total) {
    return {{"online", online}, {"total", total}, {"str", vesk::QueueItemBase::formatSourceCount(online, total)}};
}

// Needs an outcome that holds a bundle, whose token becomes the "id".
Serializer::json Serializer::bundleAddInfoToJson(const vesk::BundleAddOutcome& info) {
    return {{"id", info.bundle->getToken()}, {"merged", info.merged}};
}

Serializer::json Serializer::bundleAddResultToJson(const vesk::DirectoryAddOutcome& result, const std::string& error) {
    return {
        {"files_queued", result.filesQueued},
        {"files_updated", result.filesUpdated},
        {"files_failed", result.filesFailed},
        {"error", error},
        {"bundle", bundleAddInfoToJson(result.bundleOutcome)},
    };
}

std::string Serializer::getDupeTypeName(vesk::DupeType type) {
    // The enum's value is the index, so the names must stay in the order of DupeType: 3 gives
    // "queue_partial", 8 lies past the end and gives an empty text.
    static const char* const names[] = {"",           "share_partial",    "share_full",    "queue_partial",
                                        "queue_full", "finished_partial", "finished_full", "share_queue"};
    return type < std::size(names) ? names[type] : "";
}

Serializer::json Serializer::dupeToJson(vesk::DupeType type, const std::vector<std::string>& paths) {
    if (type == vesk::DUPE_NONE) {
        return nullptr;
    }
    return {{"id", getDupeTypeName(type)}, {"paths", paths}};
}

Serializer::json Serializer::fileDupeToJson(vesk::DupeType type, const vesk::TTHValue& tth) {
    // dupeToJson would return null as well; testing here spares the path lookup.
    if (type == vesk::DUPE_NONE) {
        return nullptr;
    }
    return dupeToJson(type, vesk::CoreUtil::getDupePaths(type, tth));
}

Serializer::json Serializer::directoryDupeToJson(vesk::DupeType type, const std::string& adcPath) {
    if (type == vesk::DUPE_NONE) {
        return nullptr;
    }
    return dupeToJson(type, vesk::CoreUtil::getDirDupePaths(type, adcPath));
}

std::string Serializer::getDownloadStateName(int state) {
    static const char* const names[] = {"download_pending", "downloading", "downloaded", "download_failed"};
    // The state is a plain int, so both ends are checked: 2 gives "downloaded", while -1 and 4
    // give an empty text.
    return state >= 0 && static_cast<size_t>(state) < std::size(names) ? names[state] : "";
}

Serializer::json Serializer::downloadStateToJson(const vesk::TrackableDownloadItem& item) {
    // Read once, so that the id, the text and the finish time all describe the same state.
    const auto status = item.getStatusInfo();
    return {
        {"id", getDownloadStateName(status.state)},
        {"str", status.str},
        {"time_finished", status.state == vesk::TrackableDownloadItem::STATE_DOWNLOADED ? item.getLastTimeFinished() : 0},
    };
}

std::string Serializer::getDirectoryDownloadStateName(int state) {
    static const char* const names[] = {"pending", "queued", "failed"};
    return state >= 0 && static_cast<size_t>(state) < std::size(names) ? names[state] : "";
}

Serializer::json Serializer::directoryDownloadToJson(const vesk::DirectoryDownloadPtr& download) {
    // Null when there is no queue result, and "queue_info" is then null too. The error is also
    // written at the top level, so it can be seen even in that case.
    const auto queueInfo = download->getQueueInfo();
    const auto error = download->getError();
    return {
        {"id", download->getId()},
        {"user", hintedUserToJson(download->getListData().user)},
        {"target_name", download->getBundleName()},
        {"target_directory", download->getTargetDirectory()},
        {"priority", intOrNullToJson(static_cast<int>(download->getPriority()))},
        {"list_path", download->getListData().listPath},
        {"state", getDirectoryDownloadStateName(download->getState())},
        {"queue_info", queueInfo ? bundleAddResultToJson(*queueInfo, error) : json(nullptr)},
        {"error", error},
    };
}

Serializer::json Serializer::actionHookErrorToJson(const vesk::ActionHookRejectionPtr& rejection) {
    if (!rejection) {
        return nullptr;
    }
    return {
        {"hook_id", rejection->hookId},
        {"hook_name", rejection->hookName},
        {"error_id", rejection->rejectId},
        {"str", rejection->message},
    };
}

} // namespace webserver
