#include "modules/SettingApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Session.h"
#include "server/WebServerManager.h"
#include "settings/CoreSettingDefs.h"
#include "settings/SettingSchema.h"

#include <torvane/SettingHolder.h>
#include <torvane/SettingsManager.h>

#include <memory>
#include <utility>

namespace webserver {

namespace {

using R = vesk::ResourceManager;
constexpr int NO_UNIT = vesk::StringIdNone;

CoreSettingItem::List makeCoreSettingItems() {
    CoreSettingItem::List items;
#define TORVANE_CORE_API_SETTING_ITEM(apiKey, coreKey, title, type, unit) \
    items.emplace_back(#apiKey, vesk::SettingsManager::coreKey, R::title, ApiSettingItem::type, unit);
    TORVANE_CORE_API_SETTINGS(TORVANE_CORE_API_SETTING_ITEM)
#undef TORVANE_CORE_API_SETTING_ITEM
    return items;
}

const std::vector<std::string> valueModes = {"current", "force_auto", "force_manual"};

} // namespace

CoreSettingItem::List SettingApi::coreSettingItems = makeCoreSettingItems();

SettingApi::SettingApi(Session* session) : ApiModule(session) {
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_POST, {literal("definitions")},
             &SettingApi::handleGetDefinitions);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("get")}, &SettingApi::handleGetValues);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("set")}, &SettingApi::handleSetValues);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("reset")},
             &SettingApi::handleResetValues);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("get_defaults")},
             &SettingApi::handleGetDefaultValues);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("set_defaults")},
             &SettingApi::handleSetDefaultValues);
}

ApiSettingItem* SettingApi::findSettingItem(const std::string& key) const {
    for (auto& item : coreSettingItems) {
        if (item.name == key) {
            return &item;
        }
    }
    for (auto& item : session->getServer().getSettings().getSettingItems()) {
        if (item.name == key) {
            return &item;
        }
    }
    return nullptr;
}

ApiSettingItem& SettingApi::getSettingItem(const std::string& key) const {
    auto* item = findSettingItem(key);
    if (!item) {
        JsonFields::raiseFieldError(key, INVALID, "Setting not found");
    }
    return *item;
}

void SettingApi::parseSettingKeys(const json& body, const ItemFunction& handler) const {
    const auto keys = JsonFields::parseStringList("keys", JsonFields::lookupField("keys", body, true), true);
    // More keys than there are settings can only repeat some, and "definitions" answers each repeat
    // with a whole definition: a body of a few megabytes would be answered with gigabytes.
    const auto settingCount = coreSettingItems.size() + session->getServer().getSettings().getSettingItems().size();
    if (keys.size() > settingCount) {
        JsonFields::raiseFieldError("keys", INVALID, "The list holds more keys than there are settings");
    }
    for (const auto& key : keys) {
        handler(getSettingItem(key));
    }
}

bool SettingApi::isPassword(const ApiSettingItem& item) {
    static const std::string suffix = "_password";
    return item.name.size() >= suffix.size() &&
           item.name.compare(item.name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void SettingApi::checkReadAccess(const ApiSettingItem& item) const {
    if (isPassword(item) && !session->getUser()->isAllowed(Access::SETTINGS_EDIT)) {
        throw RequestException(403, missingPermissionText(Access::SETTINGS_EDIT));
    }
}

void SettingApi::checkWriteAccess(const ApiSettingItem& item) const {
    const auto& engines = session->getServer().getSettings().getSettingItem(WebServerSettings::EXTENSION_ENGINES);
    if (&item == &engines && !session->getUser()->isAllowed(Access::ADMIN)) {
        throw RequestException(403, missingPermissionText(Access::ADMIN));
    }
}

SettingApi::ItemValues SettingApi::parseSettingValues(const json& body) const {
    ItemValues values;
    for (const auto& [key, value] : body.items()) {
        auto& item = getSettingItem(key);
        checkWriteAccess(item);
        auto validated = SettingSchema::validateValue(value, item);
        if (const auto* core = dynamic_cast<const CoreSettingItem*>(&item))
            core->checkValue(validated);
        values.emplace_back(&item, std::move(validated));
    }
    return values;
}

int SettingApi::handleGetDefinitions(ApiRequest& request) {
    auto definitions = json::array();
    parseSettingKeys(request.getRequestBody(),
                     [&definitions](ApiSettingItem& item) { definitions.push_back(SettingSchema::definitionToJson(item)); });
    request.setResponseData(definitions);
    return 200;
}

int SettingApi::handleGetValues(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    auto mode = JsonFields::readEnumString("value_mode", body, false, valueModes).value_or("current");
    if (const auto& forceAuto = JsonFields::lookupField("force_auto_values", body, false); !forceAuto.is_null()) {
        if (JsonFields::parseBool("force_auto_values", forceAuto, true)) {
            mode = "force_auto";
        }
    }

    auto values = json::object();
    parseSettingKeys(body, [this, &values, &mode](ApiSettingItem& item) {
        checkReadAccess(item);
        const bool automatic = mode == "force_manual" ? false : item.usesAutoValue(mode == "force_auto");
        values[item.name] = automatic ? item.getAutoValue() : item.getValue();
    });
    request.setResponseData(values);
    return 200;
}

int SettingApi::handleGetDefaultValues(ApiRequest& request) {
    auto values = json::object();
    parseSettingKeys(request.getRequestBody(),
                     [this, &values](ApiSettingItem& item) {
                         checkReadAccess(item);
                         values[item.name] = item.getDefaultValue();
                     });
    request.setResponseData(values);
    return 200;
}

int SettingApi::handleSetValues(ApiRequest& request) {
    const auto values = parseSettingValues(request.getRequestBody());
    auto& settings = session->getServer().getSettings();
    return changeSettings(request, [&settings, &values] {
        for (const auto& [item, value] : values) {
            settings.setItemValue(*item, value);
        }
    });
}

int SettingApi::handleResetValues(ApiRequest& request) {
    // A reset is a write: every key is checked before any is reset.
    std::vector<ApiSettingItem*> items;
    parseSettingKeys(request.getRequestBody(), [this, &items](ApiSettingItem& item) {
        checkWriteAccess(item);
        items.push_back(&item);
    });
    auto& settings = session->getServer().getSettings();
    return changeSettings(request, [&settings, &items] {
        for (auto* item : items) {
            settings.resetItemValue(*item);
        }
    });
}

std::shared_ptr<vesk::SettingHolder> SettingApi::holdSettings() {
    return std::make_shared<vesk::SettingHolder>(
        [](const std::string& text) { WebServerManager::logMessage(text, vesk::LogMessage::SEV_ERROR); });
}

void SettingApi::followSettings(const std::shared_ptr<vesk::SettingHolder>& holder) {
    // Not tied to the session: a change is followed also when its session ends first.
    session->getServer().postTask([holder] { holder->apply(); });
}

int SettingApi::changeSettings(ApiRequest& request, const std::function<void()>& change) {
    const auto holder = holdSettings();
    change();
    const bool saved = vesk::SettingsManager::getInstance()->save();
    followSettings(holder);
    if (!saved) {
        // The new values are in use all the same; a later save that succeeds writes them.
        request.setErrorMessage("The settings could not be saved");
        return 500;
    }
    return 204;
}

// Defaults are never saved, but an unset setting takes the new default into force at once, so the
// services follow as after a write.
int SettingApi::handleSetDefaultValues(ApiRequest& request) {
    const auto values = parseSettingValues(request.getRequestBody());
    auto& settings = session->getServer().getSettings();
    const auto holder = holdSettings();
    for (const auto& [item, value] : values) {
        settings.setDefaultItemValue(*item, value);
    }
    followSettings(holder);
    return 204;
}

} // namespace webserver
