#include "modules/ExtensionInfo.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "extensions/ExtensionManager.h"
#include "server/WebServerManager.h"
#include "settings/SettingSchema.h"

#include <torvane/Exception.h>

namespace webserver {

const ExtensionInfo::SubscriptionNames ExtensionInfo::subscriptionList = {
    "extension_started", "extension_stopped", "extension_updated", "extension_settings_updated",
    "extension_package_updated"};

namespace {

// The members of a PATCH body by key: an array's elements under "0", "1" and so on, a single
// value under the empty key, nothing for null; std::map orders the keys byte by byte.
std::map<std::string, json> membersByKey(const json& body) {
    std::map<std::string, json> members;
    if (body.is_object()) {
        for (const auto& item : body.items())
            members.emplace(item.key(), item.value());
    } else if (body.is_array()) {
        for (size_t i = 0; i < body.size(); ++i)
            members.emplace(std::to_string(i), body[i]);
    } else if (!body.is_null()) {
        members.emplace("", body);
    }
    return members;
}

} // namespace

ExtensionInfo::ExtensionInfo(ParentType* parent, const ExtensionPtr& extension)
    : SubApiModule(parent, extension->getName(), subscriptionList), extension(extension) {
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {literal("start")}, &ExtensionInfo::handleStart);
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {literal("stop")}, &ExtensionInfo::handleStop);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("ready")}, &ExtensionInfo::handleReady);
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("settings"), literal("definitions")},
               &ExtensionInfo::handleGetSettingDefinitions);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("settings"), literal("definitions")},
               &ExtensionInfo::handlePostSettingDefinitions);
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("settings")}, &ExtensionInfo::handleGetSettings);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_PATCH, {literal("settings")}, &ExtensionInfo::handlePatchSettings);
}

ExtensionInfo::~ExtensionInfo() {
    extension->removeListener(this);
}

void ExtensionInfo::init() {
    extension->addListener(this);
}

json ExtensionInfo::serializeExtension(const Extension& extension) {
    auto logs = json::array();
    for (const auto& item : extension.getLogs())
        logs.push_back(Serializer::fileSystemItemToJson(item));
    return {{"id", extension.getName()},
            {"name", extension.getName()},
            {"description", extension.getDescription()},
            {"version", extension.getVersion()},
            {"homepage", extension.getHomepage()},
            {"author", extension.getAuthor()},
            {"running", extension.isRunning()},
            {"private", extension.isPrivate()},
            {"logs", std::move(logs)},
            {"engines", extension.getEngines()},
            {"managed", extension.isManaged()},
            {"has_settings", extension.hasSettings()}};
}

// ---- Routes ----

int ExtensionInfo::handleStart(ApiRequest& request) {
    try {
        auto& manager = session->getServer().getExtensionManager();
        manager.startExtensionThrow(extension, manager.getEngines());
    } catch (const vesk::Exception& e) {
        request.setErrorMessage(e.getError());
        return 500;
    }
    return 204;
}

int ExtensionInfo::handleStop(ApiRequest& request) {
    try {
        session->getServer().getExtensionManager().stopExtension(extension);
    } catch (const vesk::Exception& e) {
        request.setErrorMessage(e.getError());
        return 500;
    }
    return 204;
}

int ExtensionInfo::handleReady(ApiRequest&) {
    extension->setReady();
    return 204;
}

int ExtensionInfo::handleGetSettingDefinitions(ApiRequest& request) {
    auto definitions = json::array();
    for (const auto& item : extension->getSettings())
        definitions.push_back(SettingSchema::definitionToJson(item));
    request.setResponseData(std::move(definitions));
    return 200;
}

int ExtensionInfo::handlePostSettingDefinitions(ApiRequest& request) {
    if (extension->hasSettings()) {
        request.setErrorMessage("Setting definitions exist for this extensions already");
        return 409;
    }
    if (request.getSession() != extension->getSession()) {
        request.setErrorMessage("Setting definitions may only be posted by the owning session");
        return 409;
    }
    auto definitions = SettingSchema::parseDefinitions(request.getRequestBody());
    extension->swapSettingDefinitions(definitions);
    return 204;
}

int ExtensionInfo::handleGetSettings(ApiRequest& request) {
    auto values = json::object();
    for (const auto& [key, value] : extension->getSettingValues())
        values[key] = value;
    request.setResponseData(std::move(values));
    return 200;
}

int ExtensionInfo::handlePatchSettings(ApiRequest& request) {
    // Every member is validated, against a copy of its definition, before any is stored.
    Extension::SettingValueMap values;
    SettingSchema::UserList users;
    for (const auto& [key, value] : membersByKey(request.getRequestBody())) {
        const auto definition = extension->getSetting(key);
        if (!definition)
            JsonFields::raiseFieldError(key, INVALID, "Setting not found");
        values.emplace(key, SettingSchema::validateValue(value, *definition, &users));
    }
    extension->setSettingValues(values, users);
    return 204;
}

// ---- Events ----

void ExtensionInfo::sendUpdated(const json& data) {
    sendIfSubscribed("extension_updated", [&data] { return data; });
}

void ExtensionInfo::on(ExtensionListener::ExtensionStarted, const Extension*) noexcept {
    sendUpdated({{"running", true}});
    sendIfSubscribed("extension_started", [this] { return serializeExtension(*extension); });
}

void ExtensionInfo::on(ExtensionListener::ExtensionStopped, const Extension*, bool) noexcept {
    sendUpdated({{"running", false}});
    sendIfSubscribed("extension_stopped", [this] {
        auto data = serializeExtension(*extension);
        data["running"] = false;
        return data;
    });
}

void ExtensionInfo::on(ExtensionListener::SettingsUpdated, const Extension*,
                       const Extension::SettingValueMap& values) noexcept {
    sendIfSubscribed("extension_settings_updated", [&values] {
        auto data = json::object();
        for (const auto& [key, value] : values)
            data[key] = value;
        return data;
    });
}

void ExtensionInfo::on(ExtensionListener::StateUpdated, const Extension*) noexcept {
    sendUpdated({{"has_settings", extension->hasSettings()}});
}

void ExtensionInfo::on(ExtensionListener::PackageUpdated, const Extension*) noexcept {
    sendIfSubscribed("extension_updated", [this] { return serializeExtension(*extension); });
    sendIfSubscribed("extension_package_updated", [this] { return serializeExtension(*extension); });
}

} // namespace webserver
