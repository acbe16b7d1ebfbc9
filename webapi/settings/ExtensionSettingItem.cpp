/*
 * Builds an item whose texts and field definitions belong to it, leaving the value and default to
 * the base class.
 */
#include "settings/ExtensionSettingItem.h"

#include <utility>

namespace webserver {

ExtensionSettingItem::ExtensionSettingItem(std::string name, std::string title, json defaultValue, Type type,
                                           bool optional, MinMax minMax, List objectDefinitions, std::string help,
                                           Type itemType, std::vector<EnumOption> enumOptions)
    : JsonSettingItem(std::move(name), std::move(defaultValue), type, optional, minMax, itemType,
                      std::move(enumOptions)),
      title(std::move(title)), help(std::move(help)), objectDefinitions(std::move(objectDefinitions)) {}

ApiSettingItem::FieldList ExtensionSettingItem::getObjectFields() const {
    // The pointers lead into this item's own list, so they must not be used after the item is
    // gone.
    return pointersTo(objectDefinitions);
}

} // namespace webserver
