/*
 * Keeps a value apart from its default, so that an empty value pointer means the default is in
 * force.
 */
#include "settings/JsonSettingItem.h"

#include <utility>

namespace webserver {

// The default is copied first and moved from second, which relies on defaultValue being declared
// before initialDefault.
JsonSettingItem::JsonSettingItem(std::string name, json defaultValue, Type type, bool optional, MinMax minMax,
                                 Type itemType, std::vector<EnumOption> enumOptions)
    : ApiSettingItem(std::move(name), type, itemType), enumOptions(std::move(enumOptions)), minMax(minMax),
      optional(optional), defaultValue(defaultValue), initialDefault(std::move(defaultValue)) {}

SharedJson::Pointer JsonSettingItem::currentValue() const {
    // Loaded once, as another thread may unset the value between a test and a second load.
    auto current = value.load();
    return current ? current : defaultValue.load();
}

JsonSettingItem::json JsonSettingItem::getValue() const {
    return *currentValue();
}

JsonSettingItem::json JsonSettingItem::getDefaultValue() const {
    return *defaultValue.load();
}

void JsonSettingItem::setValue(const json& newValue) {
    // With an initial default of 10 replaced by 20, setting 20 stores it, since the next start
    // falls back to 10.
    if (newValue.is_null() || (newValue == *defaultValue.load() && newValue == initialDefault)) {
        unset();
        return;
    }
    value.store(std::make_shared<const json>(newValue));
}

void JsonSettingItem::setDefaultValue(const json& newDefault) {
    defaultValue.store(std::make_shared<const json>(newDefault));
}

void JsonSettingItem::unset() {
    value.store(nullptr);
}

} // namespace webserver
