#ifndef TORVANE_WEBAPI_SETTINGSCHEMA_H
#define TORVANE_WEBAPI_SETTINGSCHEMA_H

#include "settings/ApiSettingItem.h"
#include "settings/ExtensionSettingItem.h"

#include <torvane/User.h>

#include <string>
#include <vector>

namespace webserver {

// What a setting item looks like as JSON, and which values an item accepts. Every refusal is a
// field error (JsonException) and abandons the whole operation: nothing is partly applied.
// Stateless: callable from any thread.
class SettingSchema {
public:
    using json = nlohmann::json;
    using Type = ApiSettingItem::Type;
    // Receives the user of every validated hinted user, when given.
    using UserList = std::vector<vesk::UserPtr>;

    SettingSchema() = delete;

    // The empty text for TYPE_LAST or any other value.
    static std::string typeToString(Type type);
    // An optional member that is absent, null or empty gives TYPE_LAST.
    static Type parseType(const std::string& field, const json& definition, bool optional);

    static json definitionToJson(const ApiSettingItem& item);
    static ExtensionSettingItem parseDefinition(const json& definition, bool isListItem);
    // A null list gives no items; keys must be unique.
    static ExtensionSettingItem::List parseDefinitions(const json& definitions);

    // The validated form of a value for the item; errors name the item.
    static json validateValue(const json& value, const ApiSettingItem& item, UserList* users = nullptr);
    static json validateValueByType(const json& value, const std::string& field, Type type, Type itemType,
                                    bool allowEmpty, const ApiSettingItem::MinMax& minMax,
                                    const ApiSettingItem::FieldList& objectFields, UserList* users = nullptr);
    // A hinted user is {"nicks", "cid", "hub_url"} of a user that is created when unknown; null stays null.
    static json parseValueByType(const json& value, const std::string& field, Type type, bool allowEmpty,
                                 const ApiSettingItem::MinMax& minMax, UserList* users = nullptr);
    static json parseStringValue(const std::string& field, const json& value, bool allowEmpty, Type type);
    // Exactly the defined fields, each from the value or else from its default.
    static json validateObject(const ApiSettingItem::FieldList& objectFields, const json& value,
                               UserList* users = nullptr);
    static void validateEnumValue(const json& value, const std::string& field, Type type, Type itemType,
                                  const std::vector<ApiSettingItem::EnumOption>& options);
    static json parseEnumOptionId(const json& option, Type type, Type itemType);

private:
    static bool isListItemType(Type itemType) noexcept;
    static json parseHintedUser(const json& value, UserList* users);
    static std::vector<ApiSettingItem::EnumOption> parseEnumOptions(const json& definition, Type type,
                                                                   Type itemType);
};

} // namespace webserver

#endif
