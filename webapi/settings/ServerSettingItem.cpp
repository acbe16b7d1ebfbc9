/*
 * Turns the JSON value in force into the C++ type a caller asks for, and looks up titles and help
 * texts in the string table. Each typed getter takes one snapshot through currentValue() and works
 * on that, so a change made meanwhile by another thread can't mix two values.
 */
#include "settings/ServerSettingItem.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace webserver {

using vesk::ResourceManager;

namespace {

// For example, 4294967301.7 is cut to 4294967301 and wraps to 5, while -1 stays -1.
int lowBits(const nlohmann::json& number) {
    if (number.is_number_float()) {
        // The remainder keeps the cast defined for any double.
        const double wrapped = std::fmod(std::trunc(number.get<double>()), 4294967296.0);
        return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(wrapped)));
    }
    return static_cast<int>(static_cast<uint32_t>(number.get<uint64_t>()));
}

} // namespace

ServerSettingItem::ServerSettingItem(std::string name, ResourceManager::StringId titleId, json defaultValue,
                                     Type type, bool optional, Limits limits, int helpId, Type itemType,
                                     const List& objectFields)
    : JsonSettingItem(std::move(name), std::move(defaultValue), type, optional, MinMax{limits.min, limits.max},
                      itemType, {}),
      titleId(titleId), unit(limits.unit), helpId(helpId), objectFields(objectFields) {}

// Created on first use, so an item built during static initialisation can already refer to it.
const ServerSettingItem::List& ServerSettingItem::noFields() {
    static const List none;
    return none;
}

std::string ServerSettingItem::getTitle() const {
    return formatTitle(ResourceManager::getString(titleId), unit);
}

ApiSettingItem::FieldList ServerSettingItem::getObjectFields() const {
    return pointersTo(objectFields);
}

std::string ServerSettingItem::getHelpText() const {
    // An id outside the string table means that there is no help text, and must not reach the cast
    // below.
    if (helpId < 0 || helpId >= ResourceManager::StringCount)
        return std::string();
    return ResourceManager::getString(static_cast<ResourceManager::StringId>(helpId));
}

bool ServerSettingItem::getBool() const {
    return currentValue()->get<bool>();
}

int ServerSettingItem::getNumber() const {
    const auto current = currentValue();
    if (current->is_number())
        return lowBits(*current);
    return current->get<int>();
}

uint64_t ServerSettingItem::getInt64() const {
    const auto current = currentValue();
    // The upper bound is the largest double below 2^64, as casting anything greater would be
    // undefined: -3.7 gives 0 and 1e30 gives 18446744073709549568.
    if (current->is_number_float())
        return static_cast<uint64_t>(std::clamp(std::trunc(current->get<double>()), 0.0, 18446744073709549568.0));
    // Booleans are refused here, although getNumber() takes them.
    if (!current->is_number())
        throw json::type_error::create(302, "type must be number, but is " + std::string(current->type_name()),
                                       current.get());
    return current->get<uint64_t>();
}

std::string ServerSettingItem::getString() const {
    const auto current = currentValue();
    // Numbers wrap as in getNumber(), so 4294967296 reads as "0".
    if (current->is_number())
        return std::to_string(lowBits(*current));
    return current->get<std::string>();
}

} // namespace webserver
