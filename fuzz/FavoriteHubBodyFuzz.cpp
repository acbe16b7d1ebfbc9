// Favourite hub bodies from hostile JSON, as POST and PATCH read them. The first byte picks an
// addition or a change of an entry with an ADC or an NMDC address. A body may only fail with a
// field error, and then leaves the staged fields as they were; an accepted one serialises to an
// entry whose JSON, given back as a change, changes nothing.
#include "support/FuzzEnvironment.h"

#include "api/JsonException.h"
#include "modules/FavoriteHubApi.h"

#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <cstdint>

namespace {

using nlohmann::json;
using vesk::FavoriteHubEntry;
using vesk::FavoriteHubEntryPtr;
using vesk::fuzz::FuzzEnvironment;
using webserver::FavoriteHubApi;

void makeManagers() {
    if (vesk::FavoriteManager::getInstance())
        return;
    vesk::TimerManager::newInstance();
    vesk::ShareManager::newInstance();
    vesk::ClientManager::newInstance();
    vesk::FavoriteManager::newInstance();
    // The share's standard profiles, as after the start-up's settings load.
    vesk::SettingsManager::getInstance()->fire(vesk::SettingsManagerListener::Loaded(), true);
}

// The entry JSON as a change body: the share profile by its token.
json asBody(json entry) {
    entry["share_profile"] = entry["share_profile"]["id"];
    return entry;
}

bool sameStoredFields(const FavoriteHubEntry& a, const FavoriteHubEntry& b) {
    return a.getName() == b.getName() && a.getServer() == b.getServer() && a.getDescription() == b.getDescription() &&
           a.getPassword() == b.getPassword() && a.getAutoConnect() == b.getAutoConnect() &&
           static_cast<const vesk::HubSettings&>(a) == static_cast<const vesk::HubSettings&>(b) &&
           a.getInt(vesk::HubSettings::ShareProfile) == b.getInt(vesk::HubSettings::ShareProfile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    makeManagers();
    if (size < 1)
        return 0;
    const auto body = json::parse(data + 1, data + size, nullptr, false);
    if (body.is_discarded())
        return 0;

    const bool isNew = (data[0] & 1) != 0;
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    if (!isNew) {
        entry->setName("Hub");
        entry->setServer((data[0] & 2) != 0 ? "adc://hub.example:1511" : "dchub://hub.example:411");
    }
    FavoriteHubEntry before;
    FavoriteHubApi::HubFields::readFrom(*entry).writeTo(before);

    try {
        FavoriteHubApi::changeEntry(*entry, body, isNew);
    } catch (const webserver::JsonException&) {
        FuzzEnvironment::require(sameStoredFields(*entry, before), "a refused body leaves the entry as it was");
        return 0;
    }
    const auto accepted = FavoriteHubApi::serializeHub(entry);
    FavoriteHubApi::changeEntry(*entry, asBody(accepted), false);
    FuzzEnvironment::require(FavoriteHubApi::serializeHub(entry) == accepted, "an accepted entry reads back the same");
    return 0;
}
