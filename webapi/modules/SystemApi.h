#ifndef TORVANE_WEBAPI_SYSTEMAPI_H
#define TORVANE_WEBAPI_SYSTEMAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/ActivityManagerListener.h>

#include <nlohmann/json.hpp>

namespace webserver {

// The section "system": server statistics, a description of the running system, the away state
// with its event "away_state", and the restart of the web server or the shut-down of the
// application, which run a little after their answer on a thread of their own.
// The away event comes on the thread that changed the mode (a request's, or the activity
// manager's timer). The activity manager must exist while any module does.
class SystemApi : public SubscribableApiModule, private vesk::ActivityManagerListener {
public:
    explicit SystemApi(Session* session);
    ~SystemApi() override;

    // Reads only process-wide services; callable from any thread, with or without a module.
    static nlohmann::json getSystemInfo();
    static nlohmann::json serializeAwayState();

private:
    int handleGetStats(ApiRequest& request);
    int handleGetAwayState(ApiRequest& request);
    int handleSetAwayState(ApiRequest& request);
    int handleRestartWeb(ApiRequest& request);
    int handleShutdown(ApiRequest& request);
    int handleGetSystemInfo(ApiRequest& request);

    void on(vesk::ActivityManagerListener::AwayModeChanged, vesk::AwayMode) noexcept override;
};

} // namespace webserver

#endif
