#include "extensions/ExtensionManager.h"

#include "server/WebServerManager.h"

namespace webserver {

ExtensionManager::ExtensionManager(WebServerManager& server) : server(server) {
    server.addListener(this);
}

ExtensionManager::~ExtensionManager() {
    server.removeListener(this);
}

} // namespace webserver
