/*
 * Supplies the hub user list with each user's values, turning a property id and an online user
 * into text, a number, JSON, a filter verdict or a sort key. ListViewController reaches these
 * functions through hubUserPropertyHandler: it filters and sorts by the text and number getters,
 * and turns to the custom callbacks where the property table says so. The functions keep no state
 * of their own and read the user afresh on each call, so a value is as current as the call.
 */
#include "listview/HubUserProperties.h"

#include "api/Serializer.h"
#include "api/TextFormat.h"

#include <torvane/Client.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>
#include <torvane/StringMatch.h>
#include <torvane/Util.h>

#include <algorithm>

namespace webserver {

using vesk::Identity;
using vesk::OnlineUserPtr;

// Rows must stay in the order of HubUserProperty, because the list view picks a row with the
// property id as index: PROP_TAG is 3, so its row has to be the fourth. The quoted names are what
// clients send as sort_property or as a filter's property.
const PropertyList hubUserProperties = {
    {PROP_NICK, "nick", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::CUSTOM},
    {PROP_SHARE_SIZE, "share_size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {PROP_DESCRIPTION, "description", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_TAG, "tag", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_UPLOAD_SPEED, "upload_speed", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {PROP_DOWNLOAD_SPEED, "download_speed", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {PROP_IP4, "ip4", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::TEXT},
    {PROP_IP6, "ip6", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::TEXT},
    {PROP_EMAIL, "email", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FILE_COUNT, "file_count", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {PROP_HUB_SESSION_ID, "hub_session_id", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {PROP_HUB_URL, "hub_url", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_HUB_NAME, "hub_name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_FLAGS, "flags", FilterType::LIST_TEXT, SerializationMethod::CUSTOM, SortMethod::NONE},
    {PROP_CID, "cid", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {PROP_UPLOAD_SLOTS, "upload_slots", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
};

// Defined below the table because globals of one source file are initialised from top to bottom,
// and this constructor takes the table.
const PropertyItemHandler<OnlineUserPtr> hubUserPropertyHandler(hubUserProperties, getHubUserText, getHubUserNumber,
                                                                compareHubUsers, getHubUserJson, matchHubUser,
                                                                getHubUserSortKey, {PROP_NICK});

namespace {

// The flag belongs to the User object, not to the identity that the hub announces.
bool isFavorite(const OnlineUserPtr& user) {
    return user->getUser()->isSet(vesk::User::FAVORITE);
}

} // namespace

std::string getHubUserText(const OnlineUserPtr& user, int property) {
    const auto& identity = user->getIdentity();
    switch (property) {
        case PROP_NICK:
            return identity.getNick();
        case PROP_DESCRIPTION:
            return identity.getDescription();
        case PROP_TAG:
            return identity.getTag();
        case PROP_IP4:
            // Sorting and text filters see this formatted string, while the JSON form is built in
            // getHubUserJson.
            return TextFormat::formatIpWithCountry(identity.getField("I4"));
        case PROP_IP6:
            return TextFormat::formatIpWithCountry(identity.getField("I6"));
        case PROP_EMAIL:
            return identity.getEmail();
        case PROP_HUB_URL:
            return user->getHubUrl();
        case PROP_HUB_NAME:
            // Read from the client, so one change of the hub's name affects every user on it;
            // HubUserView::onHubUpdated reports it for each of them.
            return user->getClient()->getHubName();
        case PROP_CID:
            return user->getUser()->getCID().toBase32();
        default:
            return {};
    }
}

double getHubUserNumber(const OnlineUserPtr& user, int property) {
    const auto& identity = user->getIdentity();
    switch (property) {
        case PROP_SHARE_SIZE:
            // A double holds whole numbers exactly up to 2^53, about 9.0e15 bytes here.
            return vesk::Util::toDouble(identity.getField("SS"));
        case PROP_UPLOAD_SPEED:
            // The argument picks the direction: false for upload, true for download.
            return static_cast<double>(identity.getConnectionSpeed(false));
        case PROP_DOWNLOAD_SPEED:
            return static_cast<double>(identity.getConnectionSpeed(true));
        case PROP_FILE_COUNT:
            return vesk::Util::toDouble(identity.getField("SF"));
        case PROP_HUB_SESSION_ID:
            return user->getClient()->getClientId();
        case PROP_UPLOAD_SLOTS:
            return identity.getSlots();
        default:
            return 0;
    }
}

int compareHubUsers(const OnlineUserPtr& a, const OnlineUserPtr& b, int property) {
    if (property != PROP_NICK) {
        // Zero means equal, so a stable sort leaves the items in the order they had.
        return 0;
    }
    return compareCustomSortKeys(getHubUserSortKey(a, property), getHubUserSortKey(b, property));
}

// Groups: operators that are favourites, other operators, favourites, everyone else. Favourites
// only count while SortFavUsersFirst is on.
CustomSortKey getHubUserSortKey(const OnlineUserPtr& user, int property) {
    if (property != PROP_NICK) {
        return {};
    }
    const auto& identity = user->getIdentity();
    const auto settings = vesk::SettingsManager::getInstance();
    const bool favoriteFirst = settings->getBool(vesk::SettingsManager::SortFavUsersFirst) && isFavorite(user);
    // The group number is compared before the nick: a favourite operator gets 0 + 0 = 0, another
    // operator 0 + 1 = 1, a favourite 2 + 0 = 2 and anyone else 2 + 1 = 3. With the setting off,
    // operators get 1 and the rest 3. A descending sort reverses the whole key, so operators then
    // come last.
    return {(identity.isOp() ? 0 : 2) + (favoriteFirst ? 0 : 1), vesk::Util::naturalSortKey(identity.getNick())};
}

nlohmann::json getHubUserJson(const OnlineUserPtr& user, int property) {
    switch (property) {
        case PROP_IP4:
            return Serializer::ipWithCountryToJson(user->getIdentity().getField("I4"));
        case PROP_IP6:
            return Serializer::ipWithCountryToJson(user->getIdentity().getField("I6"));
        case PROP_FLAGS:
            return Serializer::getOnlineUserFlags(*user);
        default:
            // Becomes a JSON null.
            return nullptr;
    }
}

bool matchHubUser(const OnlineUserPtr& user, int property, const vesk::StringMatch& matcher, double /*numericValue*/) {
    if (property != PROP_FLAGS) {
        return false;
    }
    const auto flags = Serializer::getOnlineUserFlags(*user);
    // A user without flags matches no pattern, since any_of is false for an empty range.
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& flag) { return matcher.match(flag); });
}

// The answer can change while the user is online, so HubUserView asks again at each update and
// moves the user in or out of the list.
bool isHiddenHubUser(const Identity& identity) {
    return identity.isHidden() || identity.hasClientTypeFlags(Identity::CT_HUB);
}

} // namespace webserver

namespace vesk {

// Sent to the client as the id of each list entry; the view itself tells users apart by the object
// pointed to.
uint32_t itemIdOf(const OnlineUserPtr& user) {
    return user->getIdentity().getSID();
}

} // namespace vesk
