#ifndef TORVANE_WEBAPI_SERVERSETTINGITEM_H
#define TORVANE_WEBAPI_SERVERSETTINGITEM_H

#include "settings/JsonSettingItem.h"

#include <torvane/ResourceManager.h>

#include <cstdint>
#include <string>
#include <vector>

namespace webserver {

// The number limits of a web server setting, and the unit of the number.
struct ServerSettingLimits {
    int min = 0;
    int max = std::numeric_limits<int>::max();
    int unit = vesk::StringIdNone;
};

// A web server setting. Titles, help texts and units are entries of the localisation table. The
// typed getters are called on any thread; they raise the JSON library's type error for a value of
// another type, which only a value that bypassed validation can have.
class ServerSettingItem final : public JsonSettingItem {
public:
    using List = std::vector<ServerSettingItem>;

    using Limits = ServerSettingLimits;

    // The field definitions of a list of structs are owned by the caller and must outlive the item;
    // other items share noFields().
    ServerSettingItem(std::string name, vesk::ResourceManager::StringId titleId, json defaultValue, Type type,
                      bool optional, Limits limits = Limits(), int helpId = vesk::StringIdNone,
                      Type itemType = TYPE_LAST, const List& objectFields = noFields());

    static const List& noFields();

    std::string getTitle() const override;
    FieldList getObjectFields() const override;
    std::string getHelpText() const override;

    bool getBool() const;
    // Integers keep their low 32 bits, fractions are cut toward zero, booleans count as 0 and 1.
    int getNumber() const;
    uint64_t getInt64() const;
    // A number in decimal, a text as it is.
    std::string getString() const;

    const vesk::ResourceManager::StringId titleId;
    const int unit;
    const int helpId;

private:
    const List& objectFields;
};

} // namespace webserver

#endif
