#ifndef TORVANE_WEBAPI_EXTENSIONAPI_H
#define TORVANE_WEBAPI_EXTENSIONAPI_H

#include "api/ParentApiModule.h"
#include "extensions/ExtensionManagerListener.h"
#include "modules/ExtensionInfo.h"

#include <string>

namespace webserver {

class ExtensionManager;

// The section "extensions": the installed and registered extensions, one ExtensionInfo each keyed
// by the package name, registration of remote extensions, removal, the engines' status and the
// manager's events. The manager's events arrive on whatever thread fired them; the sub-module map
// is the base's, under its lock. The manager outlives the module.
class ExtensionApi : public ParentApiModule<std::string, ExtensionInfo, ExtensionParentBase>,
                     private ExtensionManagerListener {
public:
    static const SubscriptionNames subscriptionList;

    explicit ExtensionApi(Session* session);
    ~ExtensionApi() override;

private:
    int deleteSubmodule(ApiRequest& request, ExtensionInfo& item) override;
    int handlePostExtension(ApiRequest& request);
    int handleDownloadExtension(ApiRequest& request);
    int handleGetEngineStatuses(ApiRequest& request);

    void addExtension(const ExtensionPtr& extension);
    void addListedExtension(ExtensionPtr extension);
    void removeSubModuleOf(const ExtensionPtr& extension);

    void on(ExtensionManagerListener::ExtensionAdded, const ExtensionPtr& extension) noexcept override;
    void on(ExtensionManagerListener::ExtensionRemoved, const ExtensionPtr& extension) noexcept override;
    void on(ExtensionManagerListener::InstallationStarted, const std::string& installId) noexcept override;
    void on(ExtensionManagerListener::InstallationSucceeded, const std::string& installId, const ExtensionPtr&,
            bool) noexcept override;
    void on(ExtensionManagerListener::InstallationFailed, const std::string& installId,
            const std::string& error) noexcept override;

    ExtensionManager& manager;
};

} // namespace webserver

#endif
