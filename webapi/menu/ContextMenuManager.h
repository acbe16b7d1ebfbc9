#ifndef TORVANE_WEBAPI_CONTEXTMENUMANAGER_H
#define TORVANE_WEBAPI_CONTEXTMENUMANAGER_H

#include "menu/ContextMenuManagerListener.h"

#include <torvane/ActionHook.h>
#include <torvane/Speaker.h>

namespace webserver {

template <typename Ids>
using MenuHook = vesk::ActionHook<GroupedContextMenuItemPtr, Ids, ContextMenuItemListData>;
template <typename Ids, typename Entity>
using EntityMenuHook = vesk::ActionHook<GroupedContextMenuItemPtr, Ids, ContextMenuItemListData, Entity>;

// The web server's registry of the entries that API clients contribute to the context menus: one
// hook per menu kind, whose subscribers are asked in turn for the entries of a selection, and the
// selection events of its listeners. Owned by the web server, which outlives every session.
//
// Threads: item queries run on the listing tasks, several at once, and block while the
// subscribers answer; each hook's own lock guards its subscribers and is not held while they are
// called. The listener lock is held while a selection is delivered, so a listener that removes
// itself waits for a delivery in progress.
class ContextMenuManager : public vesk::Speaker<ContextMenuManagerListener> {
public:
    using Items = GroupedContextMenuItemList;
    using ListData = ContextMenuItemListData;
    using ClickData = ContextMenuItemClickData;

    ContextMenuManager() = default;
    ~ContextMenuManager() override = default;
    ContextMenuManager(const ContextMenuManager&) = delete;
    ContextMenuManager& operator=(const ContextMenuManager&) = delete;

    MenuHook<MenuNumberIds> queueBundleMenuHook;
    MenuHook<MenuNumberIds> queueFileMenuHook;
    MenuHook<MenuTTHIds> shareRootMenuHook;
    MenuHook<MenuCIDIds> userMenuHook;
    MenuHook<MenuNumberIds> transferMenuHook;
    MenuHook<MenuNumberIds> favoriteHubMenuHook;
    MenuHook<MenuHintedUserIds> hintedUserMenuHook;
    MenuHook<MenuTextIds> extensionMenuHook;
    EntityMenuHook<MenuNumberIds, MenuFilelist> filelistItemMenuHook;
    EntityMenuHook<MenuTTHIds, MenuSearchInstance> groupedSearchResultMenuHook;
    EntityMenuHook<MenuNumberIds, MenuHub> hubUserMenuHook;
    EntityMenuHook<MenuNumberIds, MenuHub> hubMessageHighlightMenuHook;
    EntityMenuHook<MenuNumberIds, MenuPrivateChat> privateChatMessageHighlightMenuHook;

    // The groups of the subscribers that answered with readable entries, in subscription order;
    // the caller's own subscribers are not asked.
    Items getQueueBundleMenu(const MenuNumberIds& ids, const ListData& listData) const;
    Items getQueueFileMenu(const MenuNumberIds& ids, const ListData& listData) const;
    Items getTransferMenu(const MenuNumberIds& ids, const ListData& listData) const;
    Items getShareRootMenu(const MenuTTHIds& ids, const ListData& listData) const;
    Items getFavoriteHubMenu(const MenuNumberIds& ids, const ListData& listData) const;
    Items getUserMenu(const MenuCIDIds& ids, const ListData& listData) const;
    Items getHintedUserMenu(const MenuHintedUserIds& ids, const ListData& listData) const;
    Items getExtensionMenu(const MenuTextIds& ids, const ListData& listData) const;
    Items getFilelistItemMenu(const MenuNumberIds& ids, const ListData& listData, const MenuFilelist& list) const;
    Items getGroupedSearchResultMenu(const MenuTTHIds& ids, const ListData& listData,
                                     const MenuSearchInstance& instance) const;
    Items getHubUserMenu(const MenuNumberIds& ids, const ListData& listData, const MenuHub& hub) const;
    Items getHubMessageHighlightMenu(const MenuNumberIds& ids, const ListData& listData, const MenuHub& hub) const;
    Items getPrivateChatMessageHighlightMenu(const MenuNumberIds& ids, const ListData& listData,
                                             const MenuPrivateChat& chat) const;

    void onClickQueueBundle(const MenuNumberIds& ids, const ClickData& clickData);
    void onClickQueueFile(const MenuNumberIds& ids, const ClickData& clickData);
    void onClickTransfer(const MenuNumberIds& ids, const ClickData& clickData);
    void onClickShareRoot(const MenuTTHIds& ids, const ClickData& clickData);
    void onClickFavoriteHub(const MenuNumberIds& ids, const ClickData& clickData);
    void onClickUser(const MenuCIDIds& ids, const ClickData& clickData);
    void onClickHintedUser(const MenuHintedUserIds& ids, const ClickData& clickData);
    void onClickExtension(const MenuTextIds& ids, const ClickData& clickData);
    void onClickFilelistItem(const MenuNumberIds& ids, const MenuFilelist& list, const ClickData& clickData);
    void onClickGroupedSearchResult(const MenuTTHIds& ids, const MenuSearchInstance& instance,
                                    const ClickData& clickData);
    void onClickHubUser(const MenuNumberIds& ids, const MenuHub& hub, const ClickData& clickData);
    void onClickHubMessageHighlight(const MenuNumberIds& ids, const MenuHub& hub, const ClickData& clickData);
    void onClickPrivateChatMessageHighlight(const MenuNumberIds& ids, const MenuPrivateChat& chat,
                                            const ClickData& clickData);
};

} // namespace webserver

#endif
