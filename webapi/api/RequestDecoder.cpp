/*
 * Reads JSON members through JsonFields, checks their text, and turns them into users, hubs,
 * profiles, hashes and message parts by way of the core's managers. The larger readers stack on
 * the smaller ones: a hinted user comes from readHintedUser, which goes through readOptionalUser
 * and userByCIDText to the lookup in userByCID. Offline users take another route, through
 * loadUser, which may add to the registry instead of only searching it. Nothing is kept between
 * calls, and a bad value leaves as an exception, so a null or empty result means that the request
 * named nothing.
 */
#include "api/RequestDecoder.h"

#include "api/JsonFields.h"
#include "api/MessageUtils.h"
#include "api/Session.h"

#include <torvane/Base32.h>
#include <torvane/ClientManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Util.h>

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

namespace webserver {

using vesk::ClientManager;

namespace {

// The two flags do different work: true makes an absent member an error, false makes an empty
// string one.
std::string requiredText(const std::string& field, const nlohmann::json& body) {
    return JsonFields::parseString(field, JsonFields::lookupField(field, body, true), false);
}

// The position found is cast straight to an enum by the callers, so a name table must list its
// names in the enum's order. The match is exact, including case.
template <typename Names>
size_t indexOfName(const Names& names, const std::string& name, const std::string& refusal) {
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        throw std::invalid_argument(refusal + name);
    return static_cast<size_t>(found - names.begin());
}

} // namespace

vesk::CID RequestDecoder::cidFromText(const std::string& text) {
    // Must come before the constructor, which gets the text only once its length and alphabet are
    // known to be right. The 39 characters carry 195 bits, enough for the 192 of the hash.
    if (!vesk::Base32::isIdentifier(text))
        throw std::invalid_argument("Invalid CID");
    return vesk::CID(text);
}

vesk::TTHValue RequestDecoder::tthFromText(const std::string& text) {
    if (!vesk::Base32::isIdentifier(text))
        throw std::invalid_argument("Invalid TTH");
    return vesk::TTHValue(text);
}

vesk::TTHValue RequestDecoder::readTTH(const json& body) {
    return tthFromText(requiredText("tth", body));
}

vesk::UserPtr RequestDecoder::userByCIDText(const std::string& text, bool allowOwnCid) {
    return userByCID(cidFromText(text), allowOwnCid);
}

vesk::UserPtr RequestDecoder::readOptionalUser(const json& body, bool allowOwnCid, bool optional) {
    const auto cid = JsonFields::readOptionalString("cid", body, !optional);
    // An unknown CID throws in userByCID, so null stands only for an absent, null or empty "cid".
    // With optional false even that is an error, which is why readHintedUser can use the result
    // without a null test.
    return cid ? userByCIDText(*cid, allowOwnCid) : nullptr;
}

// The member name is unused: errors from here name "cid" or "hub_url", not the member that held
// the object.
vesk::HintedUser RequestDecoder::readHintedUser(const json& body, const std::string&, bool allowOwnCid) {
    auto user = readOptionalUser(body, allowOwnCid, false);
    // The zero CID is every ADC hub's own entry: where we may not be the user, no hub may be either,
    // or its list, file or chat would wait for a peer that never connects.
    if (!allowOwnCid && user->getCID().isZero())
        throw std::invalid_argument("User not found");
    return vesk::HintedUser(std::move(user), requiredText("hub_url", body));
}

vesk::HintedUser RequestDecoder::readOptionalHintedUser(const json& body, bool allowOwnCid, bool optional,
                                                        const std::string& member) {
    const auto& value = JsonFields::lookupField(member, body, !optional);
    // A null written by the client gets here even when the member is required, so callers that
    // need a user must test the result or use readRequiredHintedUser.
    if (value.is_null())
        return vesk::HintedUser();
    return readHintedUser(value, member, allowOwnCid);
}

vesk::HintedUser RequestDecoder::readRequiredHintedUser(const json& body, bool allowOwnCid) {
    const auto& value = JsonFields::lookupField("user", body, true);
    // The lookup above refuses only an absent member, so a null that is present has to be caught
    // here.
    if (value.is_null())
        JsonFields::raiseFieldError("user", INVALID, "Field can't be null");
    return readHintedUser(value, "user", allowOwnCid);
}

vesk::Priority RequestDecoder::readPriority(const json& body, bool optional) {
    if (optional) {
        const auto& value = JsonFields::lookupField("priority", body, false);
        // Tested before parsing, so absent and null both give the default, the same result as an
        // explicit -1.
        if (value.is_null())
            return vesk::Priority::DEFAULT;
        const auto priority = JsonFields::parseInt("priority", value, false);
        JsonFields::checkRange("priority", priority, -1, 6);
        return static_cast<vesk::Priority>(priority);
    }
    const auto& value = JsonFields::lookupField("priority", body, true);
    // Refuses null, "3" and also 3.0, which the JSON library holds as a floating-point number.
    if (!value.is_number_integer())
        JsonFields::raiseFieldError("priority", INVALID, "Field must be an integer");
    const auto priority = JsonFields::parseInt("priority", value, false);
    // The lower bound is 0 here: -1 means the default, which is no answer where a priority must be
    // given.
    JsonFields::checkRange("priority", priority, 0, 6);
    return static_cast<vesk::Priority>(priority);
}

std::string RequestDecoder::readTargetDirectory(const json& body, const Session& session,
                                                const std::string& defaultDirectory) {
    const auto directory = JsonFields::readOptionalString("target_directory", body, false);
    // The queue would resolve it against the daemon's working directory, and its next load drops
    // such a bundle.
    if (directory && !vesk::Util::isAbsolutePath(*directory))
        JsonFields::raiseFieldError("target_directory", INVALID, "Path must be absolute");
    const vesk::ParameterMap params = {{"username", session.getUser()->getUserName()}};
    // Placeholders are filled after the check above, in the client's path and the default alike.
    // "/data/%[username]" becomes "/data/u1" for the web user u1, while "%[username]/data" has
    // already been refused as relative.
    return vesk::Util::formatParams(directory.value_or(defaultDirectory), params);
}

void RequestDecoder::readDownloadOptions(const json& body, const Session& session, std::string& targetDirectory,
                                         std::string& targetName, vesk::Priority& priority) {
    targetDirectory = readTargetDirectory(
        body, session, vesk::SettingsManager::getInstance()->getStr(vesk::SettingsManager::DownloadDirectory));
    // The name works both ways: a caller that passes "a.iso" keeps it when the body has no
    // "target_name", and one that passes an empty name makes the member required. A throw here
    // leaves the target directory already changed.
    if (auto name = JsonFields::readOptionalString("target_name", body, targetName.empty()))
        targetName = std::move(*name);
    priority = readPriority(body, true);
}

vesk::TTHValue RequestDecoder::parseTTHItem(const json& value, const std::string& field) {
    return tthFromText(JsonFields::parseString(field, value, false));
}

vesk::CID RequestDecoder::parseKnownUserCidItem(const json& value, const std::string& field) {
    // Being well formed isn't enough: the CID goes through the registry, and one it doesn't know
    // throws.
    return userByCIDText(JsonFields::parseString(field, value, false), true)->getCID();
}

vesk::HintedUser RequestDecoder::parseHintedUserItem(const json& value, const std::string& field) {
    return readHintedUser(value, field, true);
}

vesk::UserPtr RequestDecoder::userByCID(const vesk::CID& cid, bool allowOwnCid) {
    auto* registry = ClientManager::getInstance();
    if (cid == registry->getOwnCid()) {
        if (!allowOwnCid)
            throw std::invalid_argument("Own CID isn't allowed for this command");
        // We are known from the start, though the registry makes our user only when first asked.
        return registry->getOwnUser();
    }
    // Only a lookup, so a mistyped CID ends as an error and not as a new user.
    auto user = registry->findUser(cid);
    if (!user)
        throw std::invalid_argument("User not found");
    return user;
}

vesk::ClientPtr RequestDecoder::readHub(const json& body, bool optional) {
    const auto url = JsonFields::readOptionalString("hub_url", body, !optional);
    // Null means that no hub was named; a hub that was named but isn't found throws below.
    if (!url)
        return nullptr;
    // The registry opens a hub under its address without the surrounding blanks.
    auto client = ClientManager::getInstance()->findClient(boost::algorithm::trim_copy(*url));
    if (!client)
        throw std::invalid_argument("Hub " + *url + " was not found");
    return client;
}

const std::string& RequestDecoder::checkAdcDirectoryPath(const std::string& path) {
    if (!vesk::Util::isAdcDirectoryPath(path)) {
        JsonFields::raiseFieldError("Path", INVALID, "Path " + path + " isn't a valid ADC directory path");
    }
    // This is the argument itself, not a copy: a temporary passed in is gone once the calling
    // expression ends.
    return path;
}

const std::string& RequestDecoder::checkListDirectoryPath(const std::string& path) {
    checkAdcDirectoryPath(path);
    // Starts at 1 to step over the leading slash, so "/" has no names to check. For "/a/../" the
    // names are "a" from 1 to 2, then ".." from 3 to 5, which is refused.
    for (size_t begin = 1; begin < path.size();) {
        // Finds a slash each time, because the check above made sure the path ends with one.
        // Without that, end + 1 would wrap to 0.
        const auto end = path.find('/', begin);
        const auto name = path.substr(begin, end - begin);
        if (name.empty() || name == "." || name == "..") {
            JsonFields::raiseFieldError("Path", INVALID, "Path " + path + " isn't a valid ADC directory path");
        }
        begin = end + 1;
    }
    return path;
}

std::optional<int> RequestDecoder::readOptionalShareProfile(const json& body) {
    // The order matters: indexing a const JSON object by a key it lacks is undefined, so
    // contains() has to come first.
    if (!body.is_object() || !body.contains("share_profile") || body["share_profile"].is_null()) {
        return std::nullopt;
    }
    const auto token = JsonFields::parseInt<int>("share_profile", body["share_profile"], false);
    if (!vesk::ShareManager::getInstance()->getShareProfile(token)) {
        throw std::invalid_argument("Invalid share profile: " + std::to_string(token));
    }
    return token;
}

int RequestDecoder::readShareProfileToken(const json& body) {
    // Tests whether a token was given, not its value, so a profile with token 0 isn't replaced by
    // the default.
    if (const auto token = readOptionalShareProfile(body)) {
        return *token;
    }
    return vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);
}

std::vector<std::string> RequestDecoder::readHubUrls(const json& body) {
    std::vector<std::string> urls;
    if (const auto& listed = JsonFields::lookupField("hub_urls", body, false); !listed.is_null()) {
        // A hub named twice is one hub: it gets a search or a message once.
        std::unordered_set<std::string> seen;
        for (auto& url : JsonFields::parseStringList("hub_urls", listed, true)) {
            boost::algorithm::trim(url);
            // The set takes a copy, so the string can still be moved afterwards. Trimming comes
            // first, so " a " and "a" count as one, and the vector keeps the order of first
            // mention, which the set would lose.
            if (seen.insert(url).second)
                urls.push_back(std::move(url));
        }
    }
    // An empty list therefore means every connected hub, not none.
    if (urls.empty())
        ClientManager::getInstance()->getOnlineHubUrls(urls);
    return urls;
}

RequestDecoder::OfflineHintedUser RequestDecoder::readOfflineHintedUser(const json& body, bool allowOwnCid) {
    const auto cid = requiredText("cid", body);
    const auto hubUrl = requiredText("hub_url", body);
    auto nicks = requiredText("nicks", body);
    // Runs only after all three texts are read, so a missing field leaves the registry untouched.
    // The nicks are moved out only after this call has used them.
    auto user = loadUser(cid, nicks, hubUrl, allowOwnCid);
    return {vesk::HintedUser(std::move(user), hubUrl), std::move(nicks)};
}

RequestDecoder::MessageText RequestDecoder::readMessageText(const json& body) {
    auto text = requiredText("text", body);
    const auto severity = severityFromName(requiredText("severity", body));
    return {std::move(text), severity};
}

RequestDecoder::StatusMessage RequestDecoder::readStatusMessage(const json& body) {
    auto message = readMessageText(body);
    // The default goes through the same name lookup, so "system" must stay in the table or
    // requests without a "type" would fail.
    const auto type = messageTypeFromName(JsonFields::readStringWithDefault("type", body, "system"));
    auto owner = JsonFields::readStringWithDefault("owner", body, std::string());
    return {std::move(message.text), message.severity, type, std::move(owner)};
}

RequestDecoder::ChatMessageText RequestDecoder::readChatMessage(const json& body) {
    auto text = requiredText("text", body);
    const auto thirdPerson = JsonFields::readOptionalBool("third_person", body, false).value_or(false);
    return {std::move(text), thirdPerson};
}

vesk::LogMessage::Severity RequestDecoder::severityFromName(const std::string& name) {
    return static_cast<vesk::LogMessage::Severity>(indexOfName(MessageUtils::severityNames, name, "Invalid severity: "));
}

vesk::LogMessage::Type RequestDecoder::messageTypeFromName(const std::string& name) {
    return static_cast<vesk::LogMessage::Type>(indexOfName(MessageUtils::messageTypeNames, name, "Invalid type: "));
}

vesk::UserPtr RequestDecoder::loadUser(const std::string& cid, const std::string& nick, const std::string& hubUrl,
                                       bool allowOwnCid) {
    // The registry checks only the length; a text outside the alphabet would name another user.
    cidFromText(cid);
    // The current time in seconds goes along as the time the user was last seen; 32 unsigned bits
    // hold it until 2106.
    auto user = ClientManager::getInstance()->loadUser(cid, hubUrl, nick, static_cast<uint32_t>(std::time(nullptr)));
    if (!user)
        throw std::invalid_argument("Invalid CID");
    if (!allowOwnCid && user->getCID() == ClientManager::getInstance()->getOwnCid())
        throw std::invalid_argument("Own CID isn't allowed for this command");
    return user;
}

} // namespace webserver
