#ifndef TORVANE_WEBAPI_EXTENSIONINFO_H
#define TORVANE_WEBAPI_EXTENSIONINFO_H

#include "api/SubApiModule.h"
#include "extensions/Extension.h"

#include <string>

namespace webserver {

class ExtensionInfo;

// The section module's base: sub-modules keyed by the package name.
using ExtensionParentBase = SubscribableApiModule;

// One extension of the section "extensions" (extensions/<name>/...): its start and stop, its ready
// signal, its setting definitions and values, and its events with the extension's name as id.
// Routes run on web server threads; the extension's events arrive on whatever thread changed it.
// The module takes no lock of its own: the extension guards its settings.
class ExtensionInfo : public SubApiModule<std::string, ExtensionInfo, std::string, ExtensionParentBase>,
                      private ExtensionListener {
public:
    static const SubscriptionNames subscriptionList;

    ExtensionInfo(ParentType* parent, const ExtensionPtr& extension);
    ~ExtensionInfo() override;

    void init() override;
    std::string getId() const override { return entityId; }
    const ExtensionPtr& getExtension() const noexcept { return extension; }

    // The one JSON form of an extension in the API.
    static json serializeExtension(const Extension& extension);

private:
    int handleStart(ApiRequest& request);
    int handleStop(ApiRequest& request);
    int handleReady(ApiRequest& request);
    int handleGetSettingDefinitions(ApiRequest& request);
    int handlePostSettingDefinitions(ApiRequest& request);
    int handleGetSettings(ApiRequest& request);
    int handlePatchSettings(ApiRequest& request);

    void sendUpdated(const json& data);

    void on(ExtensionListener::ExtensionStarted, const Extension*) noexcept override;
    void on(ExtensionListener::ExtensionStopped, const Extension*, bool) noexcept override;
    void on(ExtensionListener::SettingsUpdated, const Extension*, const Extension::SettingValueMap& values) noexcept override;
    void on(ExtensionListener::StateUpdated, const Extension*) noexcept override;
    void on(ExtensionListener::PackageUpdated, const Extension*) noexcept override;

    const ExtensionPtr extension;
};

} // namespace webserver

#endif
