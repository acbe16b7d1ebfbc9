#include "modules/FavoriteHubApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/CoreUtil.h>
#include <torvane/FavoriteManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Utf8.h>

#include <boost/algorithm/string/trim.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace webserver {

using vesk::FavoriteHubEntry;
using vesk::FavoriteHubEntryPtr;
using vesk::FavoriteManager;
using vesk::HubSettings;

namespace {

FavoriteManager& favorites() {
    return *FavoriteManager::getInstance();
}

[[noreturn]] void raiseAddressTaken() {
    JsonFields::raiseFieldError("hub_url", ALREADY_EXISTS,
                                vesk::ResourceManager::getString(vesk::ResourceManager::FavoriteHubAlreadyExists));
}

std::set<int> allFavoriteHubProperties() {
    std::set<int> ids;
    for (const auto& property : favoriteHubProperties) {
        ids.insert(property.id);
    }
    return ids;
}

// Every text of an entry is an attribute of the favourites file.
std::string parseStoredText(const std::string& name, const nlohmann::json& value) {
    auto text = JsonFields::parseString(name, value, true);
    JsonFields::checkStoredAttribute(name, text);
    return text;
}

// The hub registry connects the address trimmed; stored otherwise it would never meet its hub.
std::optional<std::string> readHubUrl(const nlohmann::json& body, bool isNew) {
    auto hubUrl = JsonFields::readOptionalString("hub_url", body, isNew);
    if (!hubUrl) {
        return hubUrl;
    }
    boost::algorithm::trim(*hubUrl);
    // The favourites file reads an address only up to its first ";".
    if (hubUrl->find(';') != std::string::npos) {
        JsonFields::raiseFieldError("hub_url", INVALID, "The hub address can't contain ;");
    }
    if (!hubUrl->empty()) {
        return hubUrl;
    }
    if (isNew) {
        JsonFields::raiseFieldError("hub_url", INVALID, "Field can't be empty");
    }
    return std::nullopt;
}

using MemberWriter = std::function<void(FavoriteHubApi::HubFields&, const std::string&, const nlohmann::json&)>;

MemberWriter textField(std::string FavoriteHubApi::HubFields::*field) {
    return [field](FavoriteHubApi::HubFields& fields, const std::string& name, const nlohmann::json& value) {
        fields.*field = parseStoredText(name, value);
    };
}

MemberWriter hubText(HubSettings::HubStrSetting setting) {
    return [setting](FavoriteHubApi::HubFields& fields, const std::string& name, const nlohmann::json& value) {
        fields.settings.getStr(setting) = parseStoredText(name, value);
    };
}

// Every line to the hub goes through its charset: one the converter cannot open would empty them all.
// An empty text leaves the hub on the global charset.
void writeHubCharset(FavoriteHubApi::HubFields& fields, const std::string& name, const nlohmann::json& value) {
    auto charset = parseStoredText(name, value);
    if (!charset.empty() && !vesk::Utf8::isSupportedCharset(charset))
        JsonFields::raiseFieldError(name, INVALID, "Character set not supported");
    fields.settings.getStr(HubSettings::Encoding) = std::move(charset);
}

MemberWriter connectionMode(HubSettings::HubIntSetting setting) {
    return [setting](FavoriteHubApi::HubFields& fields, const std::string& name, const nlohmann::json& value) {
        if (value.is_null()) {
            fields.settings.getInt(setting) = HubSettings::INT_UNSET;
            return;
        }
        const auto mode = JsonFields::parseInt(name, value, false);
        JsonFields::checkRange(name, mode, -1, 2);
        fields.settings.getInt(setting) = mode;
    };
}

MemberWriter triState(HubSettings::HubBoolSetting setting) {
    return [setting](FavoriteHubApi::HubFields& fields, const std::string& name, const nlohmann::json& value) {
        fields.settings.getBool(setting) = value.is_null()
                                               ? HubSettings::TRI_UNSET
                                               : (JsonFields::parseBool(name, value, false) ? HubSettings::TRI_TRUE
                                                                                             : HubSettings::TRI_FALSE);
    };
}

// The members besides "name" and "hub_url"; others ("id", "connect_state", "has_password",
// unknown names) are ignored.
const std::map<std::string, MemberWriter>& memberWriters() {
    using Fields = FavoriteHubApi::HubFields;
    static const std::map<std::string, MemberWriter> writers = {
        {"hub_description", textField(&Fields::description)},
        {"password", textField(&Fields::password)},
        {"auto_connect",
         [](Fields& fields, const std::string& name, const nlohmann::json& value) {
             fields.autoConnect = JsonFields::parseBool(name, value, false);
         }},
        {"nick", hubText(HubSettings::Nick)},
        {"user_description", hubText(HubSettings::UserDescription)},
        {"nmdc_encoding", writeHubCharset},
        {"away_message", hubText(HubSettings::AwayMessage)},
        {"connection_ip_v4", hubText(HubSettings::UserIp)},
        {"connection_ip_v6", hubText(HubSettings::UserIp6)},
        {"connection_mode_v4", connectionMode(HubSettings::IncomingConnections)},
        {"connection_mode_v6", connectionMode(HubSettings::IncomingConnections6)},
        {"show_joins", triState(HubSettings::ShowJoins)},
        {"fav_show_joins", triState(HubSettings::FavShowJoins)},
        {"use_main_chat_notify", triState(HubSettings::ShowChatNotify)},
        {"log_main", triState(HubSettings::LogMainChat)},
    };
    return writers;
}

} // namespace

FavoriteHubApi::FavoriteHubApi(Session* session)
    : SubscribableApiModule(session, Access::FAVORITE_HUBS_VIEW,
                            {"favorite_hub_created", "favorite_hub_updated", "favorite_hub_removed"}),
      view("favorite_hub_view", this, favoriteHubPropertyHandler, [] { return favorites().getFavoriteHubs(); }, 200) {
    addHandler(Access::FAVORITE_HUBS_VIEW, ApiRequest::METHOD_GET,
               {param("start_pos_param", "^\\d+$"), param("max_count_param", "^\\d+$")}, &FavoriteHubApi::handleGetHubs);
    addHandler(Access::FAVORITE_HUBS_EDIT, ApiRequest::METHOD_POST, {}, &FavoriteHubApi::handleAddHub);
    addHandler(Access::FAVORITE_HUBS_EDIT, ApiRequest::METHOD_DELETE, {idParam()}, &FavoriteHubApi::handleRemoveHub);
    addHandler(Access::FAVORITE_HUBS_EDIT, ApiRequest::METHOD_PATCH, {idParam()}, &FavoriteHubApi::handleUpdateHub);
    addHandler(Access::FAVORITE_HUBS_VIEW, ApiRequest::METHOD_GET, {idParam()}, &FavoriteHubApi::handleGetHub);
    favorites().addListener(this);
}

FavoriteHubApi::~FavoriteHubApi() {
    favorites().removeListener(this);
}

json FavoriteHubApi::serializeHub(const FavoriteHubEntryPtr& entry) {
    return Serializer::serializeItem(entry, favoriteHubPropertyHandler);
}

FavoriteHubApi::HubFields FavoriteHubApi::HubFields::readFrom(const FavoriteHubEntry& entry) {
    return {entry.getName(),     entry.getServer(),      entry.getDescription(),
            entry.getPassword(), entry.getAutoConnect(), static_cast<const HubSettings&>(entry)};
}

void FavoriteHubApi::HubFields::writeTo(FavoriteHubEntry& entry) const {
    entry.setName(name);
    entry.setServer(hubUrl);
    entry.setDescription(description);
    entry.setPassword(password);
    entry.setAutoConnect(autoConnect);
    static_cast<HubSettings&>(entry) = settings;
}

void FavoriteHubApi::updateProperties(HubFields& fields, const json& body, int token, bool isNew) {
    const auto name = JsonFields::readOptionalString("name", body, isNew);
    const auto hubUrl = readHubUrl(body, isNew);
    if (name) {
        JsonFields::checkStoredAttribute("name", *name);
    }
    if (hubUrl) {
        JsonFields::checkStoredAttribute("hub_url", *hubUrl);
    }
    if (hubUrl && !favorites().isUnique(*hubUrl, token)) {
        raiseAddressTaken();
    }
    if (name) {
        fields.name = *name;
    }
    if (hubUrl) {
        fields.hubUrl = *hubUrl;
    }
    if (!body.is_object()) {
        return;
    }
    for (const auto& [member, value] : body.items()) {
        applyMember(fields, member, value);
    }
}

void FavoriteHubApi::applyMember(HubFields& fields, const std::string& name, const json& value) {
    if (name == "share_profile") {
        applyShareProfile(fields, value);
        return;
    }
    const auto writer = memberWriters().find(name);
    if (writer != memberWriters().end()) {
        writer->second(fields, name, value);
    }
}

void FavoriteHubApi::applyShareProfile(HubFields& fields, const json& value) {
    auto& profile = fields.settings.getInt(HubSettings::ShareProfile);
    if (value.is_null()) {
        profile = HubSettings::INT_UNSET;
        return;
    }
    const auto token = JsonFields::parseInt("share_profile", value, false);
    if (token != HubSettings::INT_UNSET) {
        const auto defaultProfile = vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);
        if (!vesk::CoreUtil::isAdcHub(fields.hubUrl) && token != vesk::ShareManager::PROFILE_HIDDEN &&
            token != defaultProfile) {
            JsonFields::raiseFieldError("share_profile", INVALID, "Share profiles can't be changed for NMDC hubs");
        }
        if (!vesk::ShareManager::getInstance()->getShareProfile(token, false)) {
            JsonFields::raiseFieldError("share_profile", INVALID, "Invalid share profile");
        }
    }
    profile = token;
}

void FavoriteHubApi::changeEntry(FavoriteHubEntry& entry, const json& body, bool isNew) {
    HubFields fields;
    {
        vesk::RLock l(favorites().getFavoriteHubsLock());
        fields = HubFields::readFrom(entry);
    }
    updateProperties(fields, body, entry.getToken(), isNew);
    vesk::WLock l(favorites().getFavoriteHubsLock());
    // A racing change may have taken the address since it was checked; a new entry is checked
    // again by the manager's add.
    if (!isNew && !favorites().isUniqueUnlocked(fields.hubUrl, entry.getToken())) {
        raiseAddressTaken();
    }
    fields.writeTo(entry);
}

FavoriteHubEntryPtr FavoriteHubApi::parseEntryParam(ApiRequest& request) const {
    const auto token = request.idParam();
    auto entry = favorites().getFavoriteHubEntry(static_cast<int>(token));
    if (!entry) {
        throw RequestException(404, "Favorite hub " + std::to_string(token) + " was not found");
    }
    return entry;
}

int FavoriteHubApi::handleGetHubs(ApiRequest& request) {
    const auto entries = favorites().getFavoriteHubs();
    request.setResponseData(Serializer::serializeItemRange(request.intParam("start_pos_param"),
                                                           request.intParam("max_count_param"), entries,
                                                           favoriteHubPropertyHandler));
    return 200;
}

int FavoriteHubApi::handleAddHub(ApiRequest& request) {
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    changeEntry(*entry, request.getRequestBody(), true);
    // A racing addition of the same address got there first; this entry was never stored.
    if (!favorites().addFavoriteHub(entry)) {
        raiseAddressTaken();
    }
    request.setResponseData(serializeHub(entry));
    return 200;
}

int FavoriteHubApi::handleRemoveHub(ApiRequest& request) {
    favorites().removeFavoriteHub(parseEntryParam(request)->getToken());
    return 204;
}

int FavoriteHubApi::handleUpdateHub(ApiRequest& request) {
    const auto entry = parseEntryParam(request);
    changeEntry(*entry, request.getRequestBody(), false);
    favorites().onFavoriteHubUpdated(entry);
    request.setResponseData(serializeHub(entry));
    return 200;
}

int FavoriteHubApi::handleGetHub(ApiRequest& request) {
    request.setResponseData(serializeHub(parseEntryParam(request)));
    return 200;
}

void FavoriteHubApi::on(vesk::FavoriteManagerListener::FavoriteHubAdded, const FavoriteHubEntryPtr& entry) noexcept {
    if (view.isActive()) {
        view.onItemAdded(entry);
    }
    sendIfSubscribed("favorite_hub_created", [&entry] { return serializeHub(entry); });
}

void FavoriteHubApi::on(vesk::FavoriteManagerListener::FavoriteHubRemoved, const FavoriteHubEntryPtr& entry) noexcept {
    if (view.isActive()) {
        view.onItemRemoved(entry);
    }
    sendIfSubscribed("favorite_hub_removed", [&entry] { return serializeHub(entry); });
}

void FavoriteHubApi::on(vesk::FavoriteManagerListener::FavoriteHubUpdated, const FavoriteHubEntryPtr& entry) noexcept {
    if (view.isActive()) {
        static const auto everyProperty = allFavoriteHubProperties();
        view.onItemUpdated(entry, everyProperty);
    }
    sendIfSubscribed("favorite_hub_updated", [&entry] { return serializeHub(entry); });
}

} // namespace webserver
