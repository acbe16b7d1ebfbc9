#ifndef TORVANE_WEBAPI_SETTINGAPI_H
#define TORVANE_WEBAPI_SETTINGAPI_H

#include "api/ApiModule.h"
#include "settings/CoreSettingItem.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
class SettingHolder;
}

namespace webserver {

// The section "settings": definitions, values and defaults of the core settings and of the web
// server's own, under one set of keys. A change saves the core settings and lets the services that
// depend on them follow, on the task pool after the answer, whether or not the session still lives;
// a change of defaults is followed too, though not saved.
class SettingApi : public ApiModule {
public:
    explicit SettingApi(Session* session);

    // Every core setting that the API can read or change, under its API key; searched in this order
    // before the web server's own settings. Built before anything else runs; the list never changes,
    // the items write through to the core settings.
    static CoreSettingItem::List coreSettingItems;

    // Empty when no item has the key.
    ApiSettingItem* findSettingItem(const std::string& key) const;

private:
    using ItemFunction = std::function<void(ApiSettingItem&)>;
    using ItemValues = std::vector<std::pair<ApiSettingItem*, json>>;

    int handleGetDefinitions(ApiRequest& request);
    int handleGetValues(ApiRequest& request);
    int handleSetValues(ApiRequest& request);
    int handleResetValues(ApiRequest& request);
    int handleGetDefaultValues(ApiRequest& request);
    int handleSetDefaultValues(ApiRequest& request);

    // Runs a change of values, saves the core settings and lets the services that depend on them
    // follow on the task pool: 204, or 500 when the save failed.
    int changeSettings(ApiRequest& request, const std::function<void()>& change);
    // The values in force now, and the services that depend on them following what changed since.
    static std::shared_ptr<vesk::SettingHolder> holdSettings();
    void followSettings(const std::shared_ptr<vesk::SettingHolder>& holder);
    void parseSettingKeys(const json& body, const ItemFunction& handler) const;
    // Password values are for those who may change them; any other session gets 403.
    void checkReadAccess(const ApiSettingItem& item) const;
    static bool isPassword(const ApiSettingItem& item);
    // The extension engines are the programs that run extensions, with an administrator's token in
    // their arguments: changing them needs what installing an extension needs, else 403.
    void checkWriteAccess(const ApiSettingItem& item) const;
    // Validates every member before any is used, so a refused one changes nothing.
    ItemValues parseSettingValues(const json& body) const;
    ApiSettingItem& getSettingItem(const std::string& key) const;
};

} // namespace webserver

#endif
