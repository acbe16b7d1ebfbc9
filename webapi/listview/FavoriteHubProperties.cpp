/*
 * Turns one property of a favourite hub entry into text, a number or JSON, and ties those getters
 * to a property table through a handler. A property id is matched first against the fields with
 * accessors of their own, then against small maps from property to hub setting; an id found in
 * neither gives "", 0 or null. Settings are read under the favourites' lock, which the getters
 * take themselves. The share profile takes another path: its token is read under the lock, and its
 * name is looked up after the release.
 */
#include "listview/FavoriteHubProperties.h"

#include "api/Serializer.h"

#include <torvane/FavoriteManager.h>
#include <torvane/ResourceManager.h>

#include <map>

namespace webserver {

using vesk::FavoriteHubEntry;
using vesk::FavoriteHubEntryPtr;
using vesk::HubSettings;
using vesk::ResourceManager;

// A row serialised as CUSTOM needs a branch in getFavoriteHubJson, which answers null otherwise. A
// new row backed by a hub setting also needs an entry in one of the maps below, or it reads as
// empty text or 0.
const PropertyList favoriteHubProperties = {
    {PROP_FAV_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_HUB_URL, "hub_url", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_HUB_DESCRIPTION, "hub_description", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_AUTO_CONNECT, "auto_connect", FilterType::NUMERIC_OTHER, SerializationMethod::BOOL, SortMethod::NUMERIC},
    {PROP_FAV_SHARE_PROFILE, "share_profile", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::TEXT},
    {PROP_FAV_CONNECT_STATE, "connect_state", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM,
     SortMethod::NUMERIC},
    {PROP_FAV_NICK, "nick", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_HAS_PASSWORD, "has_password", FilterType::NUMERIC_OTHER, SerializationMethod::BOOL, SortMethod::NUMERIC},
    {PROP_FAV_USER_DESCRIPTION, "user_description", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_NMDC_ENCODING, "nmdc_encoding", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_AWAY_MESSAGE, "away_message", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_CONNECTION_MODE_V4, "connection_mode_v4", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM,
     SortMethod::NUMERIC},
    {PROP_FAV_CONNECTION_MODE_V6, "connection_mode_v6", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM,
     SortMethod::NUMERIC},
    {PROP_FAV_CONNECTION_IP_V4, "connection_ip_v4", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_CONNECTION_IP_V6, "connection_ip_v6", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FAV_SHOW_JOINS, "show_joins", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM, SortMethod::NUMERIC},
    {PROP_FAV_FAV_SHOW_JOINS, "fav_show_joins", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM,
     SortMethod::NUMERIC},
    {PROP_FAV_USE_MAIN_CHAT_NOTIFY, "use_main_chat_notify", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM,
     SortMethod::NUMERIC},
    {PROP_FAV_LOG_MAIN, "log_main", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM, SortMethod::NUMERIC},
};

namespace {

// No row above sorts by CUSTOM, so there is no order to define; the handler still takes a
// comparison function, and 0 calls any two entries equal.
int compareNothing(const FavoriteHubEntryPtr&, const FavoriteHubEntryPtr&, int) {
    return 0;
}

// The caller owns the returned lock and must keep it in a named local: it lasts to the end of that
// scope, while a discarded result would release it at once.
vesk::RLock lockEntries() {
    return vesk::RLock(vesk::FavoriteManager::getInstance()->getFavoriteHubsLock());
}

// Null means that the property is not a string setting. Otherwise the pointer leads into a map
// that is built on the first call and never changed, so it stays valid after the return and nobody
// has to free it.
const HubSettings::HubStrSetting* stringSettingOf(int property) {
    static const std::map<int, HubSettings::HubStrSetting> settings = {
        {PROP_FAV_NICK, HubSettings::Nick},
        {PROP_FAV_USER_DESCRIPTION, HubSettings::UserDescription},
        {PROP_FAV_NMDC_ENCODING, HubSettings::Encoding},
        {PROP_FAV_AWAY_MESSAGE, HubSettings::AwayMessage},
        {PROP_FAV_CONNECTION_IP_V4, HubSettings::UserIp},
        {PROP_FAV_CONNECTION_IP_V6, HubSettings::UserIp6},
    };
    const auto i = settings.find(property);
    return i == settings.end() ? nullptr : &i->second;
}

// Settings that getFavoriteHubJson writes with triStateToJson, unlike auto_connect, which is a
// plain yes or no with its own accessor.
const HubSettings::HubBoolSetting* triStateOf(int property) {
    static const std::map<int, HubSettings::HubBoolSetting> settings = {
        {PROP_FAV_SHOW_JOINS, HubSettings::ShowJoins},
        {PROP_FAV_FAV_SHOW_JOINS, HubSettings::FavShowJoins},
        {PROP_FAV_USE_MAIN_CHAT_NOTIFY, HubSettings::ShowChatNotify},
        {PROP_FAV_LOG_MAIN, HubSettings::LogMainChat},
    };
    const auto i = settings.find(property);
    return i == settings.end() ? nullptr : &i->second;
}

// The share profile is an integer setting too, but it stays out of this map because its name must
// be looked up without the lock; the text and JSON getters branch off for it early.
const HubSettings::HubIntSetting* connectionModeOf(int property) {
    static const std::map<int, HubSettings::HubIntSetting> settings = {
        {PROP_FAV_CONNECTION_MODE_V4, HubSettings::IncomingConnections},
        {PROP_FAV_CONNECTION_MODE_V6, HubSettings::IncomingConnections6},
    };
    const auto i = settings.find(property);
    return i == settings.end() ? nullptr : &i->second;
}

// The token is copied into the return value before the local lock is released, so the caller can
// go on with it unlocked.
int readShareProfile(const FavoriteHubEntry& entry) {
    const auto lock = lockEntries();
    return entry.getInt(HubSettings::ShareProfile);
}

// The display name is looked up outside the favourites' lock: the share calls into the favourites.
std::string shareProfileText(int profileToken) {
    // An unset profile has no name, so it gives empty text without a lookup.
    return profileToken == HubSettings::INT_UNSET ? std::string() : FavoriteHubEntry::getShareProfileText(profileToken);
}

} // namespace

// Must stay below the table: namespace-scope objects of one source file are initialised in the
// order of their definitions, and the handler is built from the table.
const PropertyItemHandler<FavoriteHubEntryPtr> favoriteHubPropertyHandler(favoriteHubProperties, getFavoriteHubText,
                                                                          getFavoriteHubNumber, compareNothing,
                                                                          getFavoriteHubJson);

std::string connectStateText(int state) {
    switch (state) {
        case FavoriteHubEntry::DISCONNECTED:
            return ResourceManager::getString(ResourceManager::Disconnected);
        case FavoriteHubEntry::CONNECTING:
            return ResourceManager::getString(ResourceManager::Connecting);
        case FavoriteHubEntry::CONNECTED:
            return ResourceManager::getString(ResourceManager::Connected);
        default:
            return std::string();
    }
}

std::string getFavoriteHubText(const FavoriteHubEntryPtr& entry, int property) {
    // Has to come before the lock below, because readShareProfile takes that lock itself and the
    // name lookup must run without it.
    if (property == PROP_FAV_SHARE_PROFILE) {
        return shareProfileText(readShareProfile(*entry));
    }
    // Held until the returned string has been built, so the text is copied out while writers are
    // kept away.
    const auto lock = lockEntries();
    switch (property) {
        case PROP_FAV_NAME:
            return entry->getName();
        case PROP_FAV_HUB_URL:
            return entry->getServer();
        case PROP_FAV_HUB_DESCRIPTION:
            return entry->getDescription();
        default:
            break;
    }
    const auto* setting = stringSettingOf(property);
    return setting ? Serializer::stringSettingText(entry->getStr(*setting)) : std::string();
}

double getFavoriteHubNumber(const FavoriteHubEntryPtr& entry, int property) {
    const auto lock = lockEntries();
    switch (property) {
        case PROP_FAV_AUTO_CONNECT:
            return entry->getAutoConnect() ? 1 : 0;
        case PROP_FAV_CONNECT_STATE:
            return entry->getConnectState();
        case PROP_FAV_HAS_PASSWORD:
            // Tells only whether a password is set; its text goes no further than this test.
            return entry->getPassword().empty() ? 0 : 1;
        default:
            break;
    }
    // The two maps have no property in common, so the order of these lookups does not matter.
    if (const auto* mode = connectionModeOf(property)) {
        return entry->getInt(*mode);
    }
    const auto* triState = triStateOf(property);
    return triState ? entry->getBool(*triState) : 0;
}

nlohmann::json getFavoriteHubJson(const FavoriteHubEntryPtr& entry, int property) {
    if (property == PROP_FAV_SHARE_PROFILE) {
        // Read once and used for both fields, so that the id and the text describe the same
        // profile even if the setting changes in between.
        const auto profile = readShareProfile(*entry);
        // A braced list of pairs that each start with a string becomes a JSON object, here with
        // the keys "id" and "str".
        return {{"id", Serializer::intSettingToJson(profile)}, {"str", shareProfileText(profile)}};
    }
    if (property == PROP_FAV_CONNECT_STATE) {
        const auto state = entry->getConnectState();
        return {{"id", state}, {"str", connectStateText(state)}, {"current_hub_id", entry->getCurrentHubToken()}};
    }
    const auto lock = lockEntries();
    if (const auto* mode = connectionModeOf(property)) {
        return Serializer::intSettingToJson(entry->getInt(*mode));
    }
    const auto* triState = triStateOf(property);
    // A default-constructed json is null, the answer for a property that has no custom form.
    return triState ? Serializer::triStateToJson(entry->getBool(*triState)) : nlohmann::json();
}

} // namespace webserver

namespace vesk {

// Stands in the entry's own namespace, where argument-dependent lookup finds it for a caller in
// another one.
int itemIdOf(const FavoriteHubEntryPtr& entry) {
    return entry->getToken();
}

} // namespace vesk
