// Setting definitions as extensions and menu forms post them: a definition that is accepted is
// published, and the published form is accepted again and published the same.
#include "support/FuzzEnvironment.h"

#include "api/JsonException.h"
#include "settings/SettingSchema.h"

#include <torvane/ClientManager.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using vesk::fuzz::FuzzEnvironment;
using webserver::SettingSchema;

json publish(const webserver::ExtensionSettingItem::List& items) {
    json published = json::array();
    for (const auto& item : items)
        published.push_back(SettingSchema::definitionToJson(item));
    return published;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    // Hinted users in defaults are found or created in the registry.
    if (!vesk::ClientManager::getInstance())
        vesk::ClientManager::newInstance();

    const auto definitions = json::parse(data, data + size, nullptr, false);
    if (definitions.is_discarded())
        return 0;

    webserver::ExtensionSettingItem::List items;
    try {
        items = SettingSchema::parseDefinitions(definitions);
    } catch (const webserver::JsonException&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    }

    const auto published = publish(items);
    webserver::ExtensionSettingItem::List again;
    try {
        again = SettingSchema::parseDefinitions(published);
    } catch (const std::exception& e) {
        FuzzEnvironment::require(false, std::string("a published definition is accepted: ") + e.what());
    }
    FuzzEnvironment::require(publish(again) == published, "a published definition is published the same");
    return 0;
}
