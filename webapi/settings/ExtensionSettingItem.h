#ifndef TORVANE_WEBAPI_EXTENSIONSETTINGITEM_H
#define TORVANE_WEBAPI_EXTENSIONSETTINGITEM_H

#include "settings/JsonSettingItem.h"

#include <string>
#include <vector>

namespace webserver {

// An item defined at run time by posted definitions (an extension's settings, the fields of a
// menu form). Its title and help are plain texts; a list of structs holds its field definitions
// by value, so a copy is deep.
class ExtensionSettingItem final : public JsonSettingItem {
public:
    using List = std::vector<ExtensionSettingItem>;

    ExtensionSettingItem(std::string name, std::string title, json defaultValue, Type type, bool optional,
                         MinMax minMax, List objectDefinitions, std::string help, Type itemType,
                         std::vector<EnumOption> enumOptions);
    ExtensionSettingItem(const ExtensionSettingItem&) = default;
    ExtensionSettingItem(ExtensionSettingItem&&) = default;
    ~ExtensionSettingItem() = default;

    std::string getTitle() const override { return title; }
    FieldList getObjectFields() const override;
    std::string getHelpText() const override { return help; }

    const std::string title;
    const std::string help;

private:
    const List objectDefinitions;
};

} // namespace webserver

#endif
