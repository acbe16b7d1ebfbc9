#ifndef TORVANE_WEBAPI_JSONSETTINGITEM_H
#define TORVANE_WEBAPI_JSONSETTINGITEM_H

#include "settings/ApiSettingItem.h"

#include <memory>
#include <string>
#include <vector>

namespace webserver {

// A JSON value that one thread replaces while others read it: readers get the whole old or the
// whole new value, never a half-written one.
class SharedJson {
public:
    using json = nlohmann::json;
    using Pointer = std::shared_ptr<const json>;

    SharedJson() = default;
    explicit SharedJson(json value) : pointer(std::make_shared<const json>(std::move(value))) {}
    SharedJson(const SharedJson& other) : pointer(other.load()) {}
    SharedJson(SharedJson&& other) noexcept = default;
    SharedJson& operator=(const SharedJson& other) {
        store(other.load());
        return *this;
    }
    SharedJson& operator=(SharedJson&&) = delete;

    // Empty when no value is held.
    Pointer load() const { return std::atomic_load(&pointer); }
    void store(Pointer value) { std::atomic_store(&pointer, std::move(value)); }

private:
    Pointer pointer;
};

// An item whose value and default are JSON values held by the item itself; a value equal to the
// default is not stored, unless that default was given after the item was made. Values may be read
// on any thread while another one changes them.
class JsonSettingItem : public ApiSettingItem {
public:
    JsonSettingItem(std::string name, json defaultValue, Type type, bool optional, MinMax minMax, Type itemType,
                    std::vector<EnumOption> enumOptions);

    json getValue() const override;
    json getDefaultValue() const override;
    bool isOptional() const override { return optional; }
    MinMax getMinMax() const override { return minMax; }
    std::vector<EnumOption> getEnumOptions() const override { return enumOptions; }
    void setValue(const json& value) override;
    void setDefaultValue(const json& value) override;
    void unset() override;

    // True while the item holds its default.
    bool isDefault() const { return !value.load(); }

protected:
    JsonSettingItem(const JsonSettingItem&) = default;
    JsonSettingItem(JsonSettingItem&&) = default;
    ~JsonSettingItem() = default;

    // The value in force, without copying it.
    SharedJson::Pointer currentValue() const;

private:
    const std::vector<EnumOption> enumOptions;
    const MinMax minMax;
    const bool optional;
    SharedJson value;
    SharedJson defaultValue;
    // A default given later lives in memory only, and the next start brings this one back.
    const json initialDefault;
};

} // namespace webserver

#endif
