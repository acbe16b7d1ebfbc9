#include "modules/ExtensionApi.h"

#include "extensions/ExtensionManager.h"

#include "api/JsonFields.h"

#include <torvane/Exception.h>

#include <boost/algorithm/string/predicate.hpp>

namespace webserver {

namespace {

bool isHttpUrl(const std::string& url) {
    return boost::algorithm::istarts_with(url, "http://") || boost::algorithm::istarts_with(url, "https://");
}

} // namespace

const ExtensionApi::SubscriptionNames ExtensionApi::subscriptionList = {
    "extension_added", "extension_removed", "extension_installation_started", "extension_installation_succeeded",
    "extension_installation_failed"};

// Removing an installed extension deletes its code, so it needs the access that installing needs.
ExtensionApi::ExtensionApi(Session* session)
    : ParentApiModule(param("extension", "^torvane-.+$"), Access::SETTINGS_VIEW, Access::ADMIN, session, subscriptionList,
                      ExtensionInfo::subscriptionList, [](const std::string& id) { return id; },
                      [](const ExtensionInfo& item) { return ExtensionInfo::serializeExtension(*item.getExtension()); }),
      manager(session->getServer().getExtensionManager()) {
    manager.addListener(this);
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {}, &ExtensionApi::handlePostExtension);
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {literal("download")}, &ExtensionApi::handleDownloadExtension);
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("engines"), literal("status")},
               &ExtensionApi::handleGetEngineStatuses);
    // An extension added since the listener was added may come twice; the second stays out.
    for (const auto& extension : manager.getExtensions())
        addListedExtension(extension);
}

ExtensionApi::~ExtensionApi() {
    manager.removeListener(this);
    releaseSubModules();
}

void ExtensionApi::addExtension(const ExtensionPtr& extension) {
    addSubModule(extension->getName(), std::make_shared<ExtensionInfo>(this, extension));
}

// An extension of the start's listing, or one just announced, that was removed before its module was
// stored was announced unheard, and one registered again under its name may have found that module
// in its place: the module follows the manager's extension of the name.
void ExtensionApi::addListedExtension(ExtensionPtr extension) {
    while (extension) {
        addExtension(extension);
        auto current = manager.getExtension(extension->getName());
        if (current == extension)
            return;
        removeSubModuleOf(extension);
        extension = std::move(current);
    }
}

// By identity: an update may have changed the case of the name that keys the sub-module.
void ExtensionApi::removeSubModuleOf(const ExtensionPtr& extension) {
    removeSubModulesIf([&extension](const ExtensionInfo& item) { return item.getExtension() == extension; });
}

int ExtensionApi::deleteSubmodule(ApiRequest& request, ExtensionInfo& item) {
    const auto extension = item.getExtension();
    if (!extension->isManaged()) {
        manager.unregisterRemoteExtension(extension);
        return 204;
    }
    try {
        manager.uninstallExtension(extension, false);
    } catch (const vesk::Exception& e) {
        request.setErrorMessage(e.getError());
        return 500;
    }
    return 204;
}

int ExtensionApi::handlePostExtension(ApiRequest& request) {
    try {
        const auto extension = manager.registerRemoteExtension(request.getSession(), request.getRequestBody());
        request.setResponseData(ExtensionInfo::serializeExtension(*extension));
    } catch (const vesk::Exception& e) {
        request.setErrorMessage(e.getError());
        return 400;
    }
    return 200;
}

int ExtensionApi::handleDownloadExtension(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto installId = JsonFields::parseString("install_id", JsonFields::lookupField("install_id", body, true), false);
    const auto url = JsonFields::parseString("url", JsonFields::lookupField("url", body, true), false);
    const auto sha1 = JsonFields::readOptionalString("shasum", body, false).value_or("");
    if (!isHttpUrl(url))
        JsonFields::raiseFieldError("url", INVALID, "Invalid URL");

    if (!manager.downloadExtension(installId, url, sha1)) {
        request.setErrorMessage("Extension is being download already");
        return 409;
    }
    return 204;
}

int ExtensionApi::handleGetEngineStatuses(ApiRequest& request) {
    auto statuses = json::object();
    for (const auto& engine : manager.getEngines()) {
        const auto command = ExtensionManager::resolveCommand(engine.name);
        statuses[engine.name] = command.empty() ? json(nullptr) : json(command);
    }
    request.setResponseData(std::move(statuses));
    return 200;
}

void ExtensionApi::on(ExtensionManagerListener::ExtensionAdded, const ExtensionPtr& extension) noexcept {
    addListedExtension(extension);
    sendIfSubscribed("extension_added", [&extension] { return ExtensionInfo::serializeExtension(*extension); });
}

void ExtensionApi::on(ExtensionManagerListener::ExtensionRemoved, const ExtensionPtr& extension) noexcept {
    removeSubModuleOf(extension);
    sendIfSubscribed("extension_removed", [&extension] { return ExtensionInfo::serializeExtension(*extension); });
}

void ExtensionApi::on(ExtensionManagerListener::InstallationStarted, const std::string& installId) noexcept {
    sendIfSubscribed("extension_installation_started", [&installId] { return json{{"install_id", installId}}; });
}

void ExtensionApi::on(ExtensionManagerListener::InstallationSucceeded, const std::string& installId,
                      const ExtensionPtr& extension, bool updated) noexcept {
    // An update whose name differs in case renames the extension: its sub-module takes the new name.
    if (updated && !findSubModule(extension->getName())) {
        removeSubModuleOf(extension);
        addExtension(extension);
    }
    sendIfSubscribed("extension_installation_succeeded", [&installId] { return json{{"install_id", installId}}; });
}

void ExtensionApi::on(ExtensionManagerListener::InstallationFailed, const std::string& installId,
                      const std::string& error) noexcept {
    sendIfSubscribed("extension_installation_failed",
                     [&installId, &error] { return json{{"install_id", installId}, {"error", error}}; });
}

} // namespace webserver
