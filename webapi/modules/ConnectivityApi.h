#ifndef TORVANE_WEBAPI_CONNECTIVITYAPI_H
#define TORVANE_WEBAPI_CONNECTIVITYAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/ConnectivityManagerListener.h>

namespace webserver {

// The section "connectivity": how each address family takes incoming connections, the listening
// ports, and the automatic detection with its events "connectivity_detection_message",
// "connectivity_detection_started" and "connectivity_detection_finished". The events are sent on
// the thread that fires them (the detection's, or a port mapping worker's). The connectivity
// manager must exist while any module does.
class ConnectivityApi : public SubscribableApiModule, private vesk::ConnectivityManagerListener {
public:
    explicit ConnectivityApi(Session* session);
    ~ConnectivityApi() override;

    static json serializeStatus(bool v6);

private:
    int handleGetStatus(ApiRequest& request);
    int handleDetect(ApiRequest& request);

    void on(vesk::ConnectivityManagerListener::Message, const std::string& message) noexcept override;
    void on(vesk::ConnectivityManagerListener::Started, bool v6) noexcept override;
    void on(vesk::ConnectivityManagerListener::Finished, bool v6, bool failed) noexcept override;
};

} // namespace webserver

#endif
