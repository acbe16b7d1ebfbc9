#ifndef TORVANE_WEBAPI_EXTENSIONMANAGER_H
#define TORVANE_WEBAPI_EXTENSIONMANAGER_H

#include "server/WebServerManagerListener.h"

namespace webserver {

class WebServerManager;

// The extension processes of the web server. None can be installed yet, so none is started or
// waited for. The server must outlive it.
class ExtensionManager : public WebServerManagerListener {
public:
    explicit ExtensionManager(WebServerManager& server);
    ~ExtensionManager() override;
    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

    // Returns once no started extension still waits for its ready signal.
    void waitLoaded() const noexcept {}

private:
    WebServerManager& server;
};

} // namespace webserver

#endif
