#ifndef TORVANE_WEBAPI_CORESETTINGITEM_H
#define TORVANE_WEBAPI_CORESETTINGITEM_H

#include "settings/ApiSettingItem.h"

#include <torvane/ResourceManager.h>

#include <string>
#include <vector>

namespace webserver {

// A view of one core setting: it holds no value of its own but reads and writes the settings store,
// which must exist while the item is used. Safe on any thread as far as the store is.
class CoreSettingItem final : public ApiSettingItem {
public:
    using List = std::vector<CoreSettingItem>;

    // TYPE_LAST takes the type from the kind of the core setting.
    CoreSettingItem(std::string name, int key, vesk::ResourceManager::StringId titleId, Type type,
                    int unit = vesk::StringIdNone);

    std::string getTitle() const override;
    json getValue() const override;
    json getDefaultValue() const override;
    FieldList getObjectFields() const override { return {}; }
    std::string getHelpText() const override { return std::string(); }
    bool isOptional() const override;
    MinMax getMinMax() const override;
    std::vector<EnumOption> getEnumOptions() const override;
    // Settings of the connectivity, slot, speed and per-user connection groups follow detected or
    // computed values while their group's detection is on.
    bool usesAutoValue(bool force) const override;
    json getAutoValue() const override;
    // Rules of the core that the schema does not express, for a value the schema has passed; raises
    // the field error of a value they refuse. Callers check before they store anything.
    void checkValue(const json& value) const;
    // The store's own limits and rules apply to values set here. A value equal to a default given
    // through setDefaultValue is stored all the same, as that default does not outlive the process.
    void setValue(const json& value) override;
    // Replaces the store's default in memory only.
    void setDefaultValue(const json& value) override;
    void unset() override;

    const int key;
    const vesk::ResourceManager::StringId titleId;
    const int unit;

private:
    // Settings without a kind read as null, and their default as 0; writes to them are ignored.
    json readStore(bool defaultValue) const;
    // force sets the core setting even to a value equal to its default.
    void writeStore(const json& value, bool defaultValue, bool force);
    // Whether the default in force is one that the API gave in place of the start-up one.
    bool hasReplacedDefault() const;
};

} // namespace webserver

#endif
