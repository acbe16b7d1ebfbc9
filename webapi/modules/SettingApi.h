#ifndef TORVANE_WEBAPI_SETTINGAPI_H
#define TORVANE_WEBAPI_SETTINGAPI_H

#include "settings/CoreSettingItem.h"

namespace webserver {

// The settings section of the API.
class SettingApi {
public:
    // Every core setting that the API can read or change, under its API key; searched in this order
    // before the web server's own settings. Built before anything else runs and never changed.
    static const CoreSettingItem::List coreSettingItems;
};

} // namespace webserver

#endif
