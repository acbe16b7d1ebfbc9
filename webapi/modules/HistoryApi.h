#ifndef TORVANE_WEBAPI_HISTORYAPI_H
#define TORVANE_WEBAPI_HISTORYAPI_H

#include "api/ApiModule.h"

#include <torvane/RecentEntry.h>
#include <torvane/SettingsManager.h>

namespace webserver {

// The section "histories": the settings manager's string histories (search patterns, excluded
// search terms, download targets) and the recent hubs, private chats and file lists. Reads stay
// open to every session; clearing needs settings_edit. Sends no events and keeps no state: the
// core hands out copies under its own locks.
class HistoryApi : public ApiModule {
public:
    explicit HistoryApi(Session* session);

    static json serializeRecentEntry(const vesk::RecentEntryPtr& entry);
    // RequestException 400 for a name outside the table.
    static vesk::SettingsManager::HistoryKind parseStringHistoryType(const ApiRequest& request);
    static vesk::RecentEntry::Type parseRecentType(const ApiRequest& request);

private:
    int handleGetStrings(ApiRequest& request);
    int handleClearStrings(ApiRequest& request);
    int handleAddString(ApiRequest& request);
    int handleGetSessions(ApiRequest& request);
    int handleSearchSessions(ApiRequest& request);
    int handleClearSessions(ApiRequest& request);
};

} // namespace webserver

#endif
