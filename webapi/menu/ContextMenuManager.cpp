/*
 * Builds context menus from what hook subscribers contribute and reports the entry that a user
 * selected. Each kind of item has a getter, which runs that kind's hook and gathers the answers
 * into groups, and a click method, which fires that kind's event to the listeners. A listing
 * returns its result to the caller, while a selection returns nothing. The two directions meet in
 * the click data, whose hook id tells which subscriber's entry was chosen. Nothing is kept here
 * between a listing and a later selection.
 */
#include "menu/ContextMenuManager.h"

namespace webserver {

namespace {

// Rejections are dropped: a subscriber that refuses only loses its own entries.
template <typename Hook, typename... Args>
ContextMenuManager::Items collectGroups(const Hook& hook, const ContextMenuItemListData& listData,
                                        const Args&... args) {
    // Stays empty when no subscriber answers, so a menu without contributions is an empty list and
    // not an error.
    ContextMenuManager::Items groups;
    // The caller goes in separately from the arguments, so that the hook can leave out the asking
    // session's own subscribers. The remaining arguments are passed on in the order in which the
    // hook's subscribers take them.
    for (const auto& answer : hook.runHooksData(listData.caller, args...)) {
        groups.push_back(answer->data);
    }
    return groups;
}

} // namespace

using Items = ContextMenuManager::Items;
using ListData = ContextMenuManager::ListData;
using ClickData = ContextMenuManager::ClickData;
using Listener = ContextMenuManagerListener;

// The list data is passed twice on purpose: collectGroups takes the caller from the first, and the
// second is among the arguments that subscribers receive. The return type is looked up outside the
// class, which is why the Items alias has to be declared above.
Items ContextMenuManager::getQueueBundleMenu(const MenuNumberIds& ids, const ListData& listData) const {
    return collectGroups(queueBundleMenuHook, listData, ids, listData);
}

// Number ids are shared by several kinds of item, bundles, files and transfers among them. The
// hook chosen here is what tells subscribers which kind the ids belong to, so it must match the
// method.
Items ContextMenuManager::getQueueFileMenu(const MenuNumberIds& ids, const ListData& listData) const {
    return collectGroups(queueFileMenuHook, listData, ids, listData);
}

Items ContextMenuManager::getTransferMenu(const MenuNumberIds& ids, const ListData& listData) const {
    return collectGroups(transferMenuHook, listData, ids, listData);
}

Items ContextMenuManager::getShareRootMenu(const MenuTTHIds& ids, const ListData& listData) const {
    return collectGroups(shareRootMenuHook, listData, ids, listData);
}

Items ContextMenuManager::getFavoriteHubMenu(const MenuNumberIds& ids, const ListData& listData) const {
    return collectGroups(favoriteHubMenuHook, listData, ids, listData);
}

Items ContextMenuManager::getUserMenu(const MenuCIDIds& ids, const ListData& listData) const {
    return collectGroups(userMenuHook, listData, ids, listData);
}

// Unlike getUserMenu, which identifies users by CID alone, this passes hinted user ids and runs a
// separate hook, so a subscriber to one is not asked through the other.
Items ContextMenuManager::getHintedUserMenu(const MenuHintedUserIds& ids, const ListData& listData) const {
    return collectGroups(hintedUserMenuHook, listData, ids, listData);
}

Items ContextMenuManager::getExtensionMenu(const MenuTextIds& ids, const ListData& listData) const {
    return collectGroups(extensionMenuHook, listData, ids, listData);
}

// This getter and the ones after it also pass the object that the items belong to, here the file
// list. It follows the list data, since the ids are to be read within that object.
Items ContextMenuManager::getFilelistItemMenu(const MenuNumberIds& ids, const ListData& listData,
                                              const MenuFilelist& list) const {
    return collectGroups(filelistItemMenuHook, listData, ids, listData, list);
}

Items ContextMenuManager::getGroupedSearchResultMenu(const MenuTTHIds& ids, const ListData& listData,
                                                     const MenuSearchInstance& instance) const {
    return collectGroups(groupedSearchResultMenuHook, listData, ids, listData, instance);
}

// Shares its id and hub types with getHubMessageHighlightMenu, so the hook alone separates a hub's
// users from its message highlights.
Items ContextMenuManager::getHubUserMenu(const MenuNumberIds& ids, const ListData& listData, const MenuHub& hub) const {
    return collectGroups(hubUserMenuHook, listData, ids, listData, hub);
}

Items ContextMenuManager::getHubMessageHighlightMenu(const MenuNumberIds& ids, const ListData& listData,
                                                     const MenuHub& hub) const {
    return collectGroups(hubMessageHighlightMenuHook, listData, ids, listData, hub);
}

Items ContextMenuManager::getPrivateChatMessageHighlightMenu(const MenuNumberIds& ids, const ListData& listData,
                                                             const MenuPrivateChat& chat) const {
    return collectGroups(privateChatMessageHighlightMenuHook, listData, ids, listData, chat);
}

// The tag given first selects the listener event, and the ids and click data follow unchanged.
// Whether the hook id belongs to a known subscriber is not checked here; listeners have to compare
// it themselves.
void ContextMenuManager::onClickQueueBundle(const MenuNumberIds& ids, const ClickData& clickData) {
    fire(Listener::QueueBundleMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickQueueFile(const MenuNumberIds& ids, const ClickData& clickData) {
    fire(Listener::QueueFileMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickTransfer(const MenuNumberIds& ids, const ClickData& clickData) {
    fire(Listener::TransferMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickShareRoot(const MenuTTHIds& ids, const ClickData& clickData) {
    fire(Listener::ShareRootMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickFavoriteHub(const MenuNumberIds& ids, const ClickData& clickData) {
    fire(Listener::FavoriteHubMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickUser(const MenuCIDIds& ids, const ClickData& clickData) {
    fire(Listener::UserMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickHintedUser(const MenuHintedUserIds& ids, const ClickData& clickData) {
    fire(Listener::HintedUserMenuSelected(), ids, clickData);
}

void ContextMenuManager::onClickExtension(const MenuTextIds& ids, const ClickData& clickData) {
    fire(Listener::ExtensionMenuSelected(), ids, clickData);
}

// The owning object comes before the click data here, whereas the getters put it after the list
// data. Listeners receive the arguments in this same order, so both have to change together.
void ContextMenuManager::onClickFilelistItem(const MenuNumberIds& ids, const MenuFilelist& list,
                                             const ClickData& clickData) {
    fire(Listener::FilelistItemMenuSelected(), ids, list, clickData);
}

void ContextMenuManager::onClickGroupedSearchResult(const MenuTTHIds& ids, const MenuSearchInstance& instance,
                                                    const ClickData& clickData) {
    fire(Listener::GroupedSearchResultMenuSelected(), ids, instance, clickData);
}

void ContextMenuManager::onClickHubUser(const MenuNumberIds& ids, const MenuHub& hub, const ClickData& clickData) {
    fire(Listener::HubUserMenuSelected(), ids, hub, clickData);
}

void ContextMenuManager::onClickHubMessageHighlight(const MenuNumberIds& ids, const MenuHub& hub,
                                                    const ClickData& clickData) {
    fire(Listener::HubMessageHighlightMenuSelected(), ids, hub, clickData);
}

// Pairs with getPrivateChatMessageHighlightMenu: the chat that was the context of the listing is
// passed again, because the ids alone do not name it.
void ContextMenuManager::onClickPrivateChatMessageHighlight(const MenuNumberIds& ids, const MenuPrivateChat& chat,
                                                            const ClickData& clickData) {
    fire(Listener::PrivateChatMessageHighlightMenuSelected(), ids, chat, clickData);
}

} // namespace webserver
