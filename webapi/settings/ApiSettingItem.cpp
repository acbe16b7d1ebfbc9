/*
 * Supplies what setting items share whatever store backs them: fallback answers about automatic
 * values, and static rules that group types, derive a type from a core key and build titles.
 */
#include "settings/ApiSettingItem.h"

#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>

#include <utility>

namespace webserver {

using vesk::ResourceManager;
using vesk::SettingsManager;

ApiSettingItem::ApiSettingItem(std::string name, Type type, Type itemType)
    : name(std::move(name)), type(type), itemType(itemType) {}

// An item that overrides neither method has no automatic value, and getAutoValue falls back to its
// own getValue.
bool ApiSettingItem::usesAutoValue(bool) const {
    return false;
}

ApiSettingItem::json ApiSettingItem::getAutoValue() const {
    return getValue();
}

bool ApiSettingItem::isStringType(Type type) noexcept {
    switch (type) {
    case TYPE_STRING:
    case TYPE_EXISTING_FILE_PATH:
    case TYPE_FILE_PATH:
    case TYPE_DIRECTORY_PATH:
    case TYPE_TEXT:
    case TYPE_HUB_URL:
        return true;
    default:
        return false;
    }
}

// A list is judged by its elements: a TYPE_LIST of TYPE_STRING qualifies, while TYPE_TEXT does
// not, although isStringType accepts it.
bool ApiSettingItem::supportsEnumOptions(Type type, Type itemType) noexcept {
    const auto optionType = type == TYPE_LIST ? itemType : type;
    return optionType == TYPE_NUMBER || optionType == TYPE_STRING;
}

ApiSettingItem::Type ApiSettingItem::deduceType(Type type, int coreKey) noexcept {
    if (type != TYPE_LAST)
        return type;
    // The ranges are half-open, and a key outside all three stays TYPE_LAST.
    if (coreKey >= SettingsManager::STR_FIRST && coreKey < SettingsManager::STR_LAST)
        return TYPE_STRING;
    if (coreKey >= SettingsManager::INT_FIRST && coreKey < SettingsManager::INT_LAST)
        return TYPE_NUMBER;
    if (coreKey >= SettingsManager::BOOL_FIRST && coreKey < SettingsManager::BOOL_LAST)
        return TYPE_BOOLEAN;
    return TYPE_LAST;
}

std::string ApiSettingItem::formatTitle(const std::string& title, int unit) {
    // The check keeps the cast and the lookup within the string table.
    if (unit < 0 || unit >= ResourceManager::StringCount)
        return title;
    return title + " (" + ResourceManager::getString(static_cast<ResourceManager::StringId>(unit)) + ")";
}

} // namespace webserver
