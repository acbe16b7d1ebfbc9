#ifndef TORVANE_WEBAPI_CONTEXTMENUMANAGER_H
#define TORVANE_WEBAPI_CONTEXTMENUMANAGER_H

namespace webserver {

// The context-menu items that API clients contribute; owned by the web server. Nothing is
// registered before the menu API exists.
class ContextMenuManager {
public:
    ContextMenuManager() = default;
    ContextMenuManager(const ContextMenuManager&) = delete;
    ContextMenuManager& operator=(const ContextMenuManager&) = delete;
};

} // namespace webserver

#endif
