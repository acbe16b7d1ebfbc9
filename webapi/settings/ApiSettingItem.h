#ifndef TORVANE_WEBAPI_APISETTINGITEM_H
#define TORVANE_WEBAPI_APISETTINGITEM_H

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace webserver {

// One configurable value as the API sees it: a core setting, a web server setting or an item
// defined at run time. Items are owned and destroyed as their concrete kind, in lists of that kind;
// references of this type are only used while the owner lives.
class ApiSettingItem {
public:
    using json = nlohmann::json;

    enum Type {
        TYPE_NUMBER,
        TYPE_BOOLEAN,
        TYPE_STRING,
        TYPE_EXISTING_FILE_PATH,
        TYPE_FILE_PATH,
        TYPE_DIRECTORY_PATH,
        TYPE_TEXT,
        TYPE_LIST,
        TYPE_STRUCT,
        TYPE_HINTED_USER,
        TYPE_HUB_URL,
        // No type: the absent item type of a non-list, or "deduce it" for a core item.
        TYPE_LAST
    };

    struct EnumOption {
        json id;
        std::string name;
    };

    // Inclusive limits of a number.
    struct MinMax {
        int min = 0;
        int max = std::numeric_limits<int>::max();
    };

    using FieldList = std::vector<const ApiSettingItem*>;

    ApiSettingItem(std::string name, Type type, Type itemType);

    const std::string name;
    const Type type;
    // The type of a list's elements; TYPE_LAST for other items.
    const Type itemType;

    virtual std::string getTitle() const = 0;
    virtual json getValue() const = 0;
    virtual json getDefaultValue() const = 0;
    // The items that define the fields of a list of structs, in order.
    virtual FieldList getObjectFields() const = 0;
    virtual std::string getHelpText() const = 0;
    virtual bool isOptional() const = 0;
    virtual MinMax getMinMax() const = 0;
    virtual std::vector<EnumOption> getEnumOptions() const = 0;
    // Whether the program determines the value by itself (always for a settable one when forced).
    virtual bool usesAutoValue(bool force) const;
    virtual json getAutoValue() const;
    virtual void setValue(const json& value) = 0;
    virtual void setDefaultValue(const json& value) = 0;
    virtual void unset() = 0;

    static bool isStringType(Type type) noexcept;
    static bool supportsEnumOptions(Type type, Type itemType) noexcept;
    // A core key's own kind decides when the type is TYPE_LAST.
    static Type deduceType(Type type, int coreKey) noexcept;
    // The title, and the unit's text in parentheses unless the unit is StringIdNone.
    static std::string formatTitle(const std::string& title, int unit);

    template <typename ItemList>
    static FieldList pointersTo(const ItemList& items) {
        FieldList fields;
        for (const auto& item : items)
            fields.push_back(&item);
        return fields;
    }

protected:
    ApiSettingItem(const ApiSettingItem&) = default;
    ApiSettingItem(ApiSettingItem&&) = default;
    ~ApiSettingItem() = default;
};

} // namespace webserver

#endif
