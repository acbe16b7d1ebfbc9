#include "modules/SettingApi.h"

#include "settings/CoreSettingDefs.h"

#include <torvane/SettingsManager.h>

namespace webserver {

namespace {

using R = vesk::ResourceManager;
constexpr int NO_UNIT = vesk::StringIdNone;

CoreSettingItem::List makeCoreSettingItems() {
    CoreSettingItem::List items;
#define TORVANE_CORE_API_SETTING_ITEM(apiKey, coreKey, title, type, unit) \
    items.emplace_back(#apiKey, vesk::SettingsManager::coreKey, R::title, ApiSettingItem::type, unit);
    TORVANE_CORE_API_SETTINGS(TORVANE_CORE_API_SETTING_ITEM)
#undef TORVANE_CORE_API_SETTING_ITEM
    return items;
}

} // namespace

const CoreSettingItem::List SettingApi::coreSettingItems = makeCoreSettingItems();

} // namespace webserver
