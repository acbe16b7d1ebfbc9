#ifndef TORVANE_WEBAPI_CONTEXTMENUITEM_H
#define TORVANE_WEBAPI_CONTEXTMENUITEM_H

#include "api/WebUser.h"
#include "settings/ExtensionSettingItem.h"

#include <torvane/ActionHook.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace webserver {

class Session;

// Icon values by icon kind; the kinds are the contributor's own.
using ContextMenuIcon = std::unordered_map<std::string, std::string>;

// One entry that a hook subscriber contributed; never changed once read.
class ContextMenuItem {
public:
    ContextMenuItem(std::string id, std::string title, ContextMenuIcon icon, vesk::ActionHookSubscriber hook,
                    std::vector<std::string> urls, ExtensionSettingItem::List formDefinitions)
        : id(std::move(id)), title(std::move(title)), icon(std::move(icon)), hook(std::move(hook)),
          urls(std::move(urls)), formDefinitions(std::move(formDefinitions)) {}

    const std::string id;
    const std::string title;
    const ContextMenuIcon icon;
    // Its id is the entry's hook id, by which a selection is attributed.
    const vesk::ActionHookSubscriber hook;
    const std::vector<std::string> urls;
    const ExtensionSettingItem::List formDefinitions;
};

using ContextMenuItemPtr = std::shared_ptr<const ContextMenuItem>;
using ContextMenuItemList = std::vector<ContextMenuItemPtr>;

// The entries that one subscriber answered for one listing.
class GroupedContextMenuItem {
public:
    GroupedContextMenuItem(std::string id, std::string title, ContextMenuIcon icon, ContextMenuItemList items)
        : id(std::move(id)), title(std::move(title)), icon(std::move(icon)), items(std::move(items)) {}

    // The answering subscriber's id.
    const std::string id;
    const std::string title;
    const ContextMenuIcon icon;
    const ContextMenuItemList items;
};

using GroupedContextMenuItemPtr = std::shared_ptr<const GroupedContextMenuItem>;
using GroupedContextMenuItemList = std::vector<GroupedContextMenuItemPtr>;

// The context of one listing; lives only for the listing's duration.
struct ContextMenuItemListData {
    // The asking session, whose own subscribers are not asked; not owned.
    const Session* caller = nullptr;
    std::vector<std::string> supports;
    WebUser::AccessList permissions;
};

// The context of one selection, as the selecting client reported it.
struct ContextMenuItemClickData {
    std::string hookId;
    std::string menuItemId;
    std::vector<std::string> supports;
    WebUser::AccessList permissions;
    std::map<std::string, nlohmann::json> formValues;
};

} // namespace webserver

#endif
