#ifndef TORVANE_WEBAPI_MENUAPI_H
#define TORVANE_WEBAPI_MENUAPI_H

#include "api/HookApiModule.h"
#include "api/JsonFields.h"
#include "menu/ContextMenuManager.h"

#include <functional>
#include <string>

namespace webserver {

class WebUserManager;

// The section "menus": API clients contribute entries to the context menus of the 13 menu kinds
// through the hooks "<kind>_list_menuitems", list the entries of a selection (flat or grouped),
// report the entry picked, and hear of picks through the events "<kind>_menuitem_selected".
//
// Threads: a listing runs on a task-pool thread and asks the contributors one after another,
// calling fireMenuHook of each contributor's module from that thread. A contributor is called only
// while its session is known to the web user manager, and the session is held for the call, so a
// module whose session has gone is never reached. Selections arrive on the selecting request's
// thread, under the manager's listener lock. The context menu manager outlives every module.
class MenuApi : public HookApiModule, private ContextMenuManagerListener {
public:
    using Getter = vesk::ActionHookDataGetter<GroupedContextMenuItemPtr>;
    using HookResult = vesk::ActionHookResult<GroupedContextMenuItemPtr>;
    template <typename Id>
    using IdReader = std::function<Id(const json& value, const std::string& field)>;
    template <typename Ids>
    using ItemQuery = std::function<GroupedContextMenuItemList(const Ids&, const ContextMenuItemListData&)>;
    template <typename Ids>
    using SelectionHandler = std::function<void(const Ids&, const ContextMenuItemClickData&)>;

    explicit MenuApi(Session* session);
    ~MenuApi() override;

    // Asks this module's client for its entries; empty when it holds no subscription on the kind's
    // hook under the subscriber id asked, or did not answer within "list_menuitems_hook_timeout".
    HookCompletionDataPtr fireMenuHook(const std::string& menuId, const json& selectedIds,
                                       const ContextMenuItemListData& listData, const json& entityId,
                                       const std::string& subscriberId);
    // Sends the kind's event to this module's client when it subscribed to it.
    void onMenuItemSelected(const std::string& menuId, const json& selectedIds,
                            const ContextMenuItemClickData& clickData, const json& entityId);

    // ---- Readers: field errors (422) or the request decoders' texts (400) ----

    // The required, non-empty "selected_ids", each element read by the kind's reader.
    template <typename Ids>
    static Ids readSelectedIds(const json& body, const IdReader<typename Ids::value_type>& readId) {
        Ids ids;
        for (const auto& element : JsonFields::readArrayField("selected_ids", body, false)) {
            ids.push_back(readId(element, "selected_ids"));
        }
        return ids;
    }
    static ContextMenuItemClickData readClickData(const json& body, const WebUser::AccessList& permissions);
    static ContextMenuItemPtr readMenuItem(const json& item, const vesk::ActionHookSubscriber& subscriber);
    // A subscriber's answer; whatever it throws makes the answer invalid data of that subscriber.
    static GroupedContextMenuItemPtr readGroupedMenuItem(const json& data, const Getter& getter);
    static ContextMenuIcon readIcon(const json& icon);
    static ExtensionSettingItem::List readFormDefinitions(const json& holder);
    static MenuPrivateChat readPrivateChatEntity(const json& value, const std::string& field);
    static MenuFilelist readFilelistEntity(const json& value, const std::string& field);

    // ---- Writers ----

    static json menuItemToJson(const ContextMenuItemPtr& item);
    static json groupedMenuItemToJson(const GroupedContextMenuItemPtr& group);
    static json listDataToJson(const json& selectedIds, const ContextMenuItemListData& listData, const json& entityId);
    static json clickDataToJson(const ContextMenuItemClickData& clickData, const std::string& menuId,
                                const json& selectedIds, const json& entityId);

private:
    using Items = GroupedContextMenuItemList;
    using ListData = ContextMenuItemListData;
    using ClickData = ContextMenuItemClickData;

    template <typename Ids>
    void registerMenu(const std::string& menuId, MenuHook<Ids>& hook,
                      Items (ContextMenuManager::*query)(const Ids&, const ListData&) const,
                      void (ContextMenuManager::*select)(const Ids&, const ClickData&));
    template <typename Ids, typename Entity>
    void registerMenu(const std::string& menuId, EntityMenuHook<Ids, Entity>& hook,
                      Items (ContextMenuManager::*query)(const Ids&, const ListData&, const Entity&) const,
                      void (ContextMenuManager::*select)(const Ids&, const Entity&, const ClickData&));
    template <typename Hook, typename Callback>
    void registerMenuHook(const std::string& menuId, Hook& hook, Callback callback);
    template <typename Ids>
    void registerMenuRoutes(const std::string& menuId, const std::function<ItemQuery<Ids>(ApiRequest&)>& queryOf,
                            const std::function<SelectionHandler<Ids>(ApiRequest&)>& selectionOf);

    template <typename Ids>
    int handleListItems(ApiRequest& request, const ItemQuery<Ids>& query);
    template <typename Ids>
    int handleListItemsGrouped(ApiRequest& request, const ItemQuery<Ids>& query);
    template <typename Ids>
    int handleClickItem(ApiRequest& request, const SelectionHandler<Ids>& handler);
    template <typename Ids>
    int postListing(ApiRequest& request, const ItemQuery<Ids>& query, json (*writeAnswer)(const Items& groups));

    template <typename Ids>
    void relaySelection(const std::string& menuId, const Ids& ids, const ClickData& clickData, const json& entityId);

    // The subscriber callback of every kind, on the module of the subscribing session.
    HookResult listMenuItemsHook(const std::string& menuId, const json& selectedIds, const ListData& listData,
                                 const json& entityId, const Getter& getter);

    void on(QueueBundleMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept override;
    void on(QueueFileMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept override;
    void on(TransferMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept override;
    void on(ShareRootMenuSelected, const MenuTTHIds& ids, const ClickData& clickData) noexcept override;
    void on(FavoriteHubMenuSelected, const MenuNumberIds& ids, const ClickData& clickData) noexcept override;
    void on(UserMenuSelected, const MenuCIDIds& ids, const ClickData& clickData) noexcept override;
    void on(HintedUserMenuSelected, const MenuHintedUserIds& ids, const ClickData& clickData) noexcept override;
    void on(ExtensionMenuSelected, const MenuTextIds& ids, const ClickData& clickData) noexcept override;
    void on(FilelistItemMenuSelected, const MenuNumberIds& ids, const MenuFilelist& list,
            const ClickData& clickData) noexcept override;
    void on(GroupedSearchResultMenuSelected, const MenuTTHIds& ids, const MenuSearchInstance& instance,
            const ClickData& clickData) noexcept override;
    void on(HubUserMenuSelected, const MenuNumberIds& ids, const MenuHub& hub, const ClickData& clickData) noexcept override;
    void on(HubMessageHighlightMenuSelected, const MenuNumberIds& ids, const MenuHub& hub,
            const ClickData& clickData) noexcept override;
    void on(PrivateChatMessageHighlightMenuSelected, const MenuNumberIds& ids, const MenuPrivateChat& chat,
            const ClickData& clickData) noexcept override;

    ContextMenuManager& menuManager;
    WebUserManager& userManager;
};

} // namespace webserver

#endif
