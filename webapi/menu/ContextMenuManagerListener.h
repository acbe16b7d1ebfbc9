#ifndef TORVANE_WEBAPI_CONTEXTMENUMANAGERLISTENER_H
#define TORVANE_WEBAPI_CONTEXTMENUMANAGERLISTENER_H

#include "menu/ContextMenuItem.h"

#include <torvane/ClientListener.h>
#include <torvane/HintedUser.h>
#include <torvane/MerkleTree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
class DirectoryListing;
class PrivateChat;
class SearchInstance;
} // namespace vesk

namespace webserver {

// The selected ids of a menu, by the kind's id type, in selection order.
using MenuNumberIds = std::vector<uint32_t>;
using MenuTTHIds = std::vector<vesk::TTHValue>;
using MenuCIDIds = std::vector<vesk::CID>;
using MenuHintedUserIds = std::vector<vesk::HintedUser>;
using MenuTextIds = std::vector<std::string>;

// The entities that the menus of the entity kinds belong to.
using MenuFilelist = std::shared_ptr<vesk::DirectoryListing>;
using MenuSearchInstance = std::shared_ptr<vesk::SearchInstance>;
using MenuHub = vesk::ClientPtr;
using MenuPrivateChat = std::shared_ptr<vesk::PrivateChat>;

// The selections of menu entries, one event per menu kind. Fired on the selecting request's thread
// while the manager holds its listener lock; a listener must not wait for any client.
class ContextMenuManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using QueueBundleMenuSelected = X<0>;
    using QueueFileMenuSelected = X<1>;
    using TransferMenuSelected = X<2>;
    using ShareRootMenuSelected = X<3>;
    using FavoriteHubMenuSelected = X<4>;
    using UserMenuSelected = X<5>;
    using HintedUserMenuSelected = X<6>;
    using ExtensionMenuSelected = X<7>;
    using FilelistItemMenuSelected = X<8>;
    using GroupedSearchResultMenuSelected = X<9>;
    using HubUserMenuSelected = X<10>;
    using HubMessageHighlightMenuSelected = X<11>;
    using PrivateChatMessageHighlightMenuSelected = X<12>;

    using ClickData = ContextMenuItemClickData;

    virtual ~ContextMenuManagerListener() = default;

    virtual void on(QueueBundleMenuSelected, const MenuNumberIds&, const ClickData&) noexcept {}
    virtual void on(QueueFileMenuSelected, const MenuNumberIds&, const ClickData&) noexcept {}
    virtual void on(TransferMenuSelected, const MenuNumberIds&, const ClickData&) noexcept {}
    virtual void on(ShareRootMenuSelected, const MenuTTHIds&, const ClickData&) noexcept {}
    virtual void on(FavoriteHubMenuSelected, const MenuNumberIds&, const ClickData&) noexcept {}
    virtual void on(UserMenuSelected, const MenuCIDIds&, const ClickData&) noexcept {}
    virtual void on(HintedUserMenuSelected, const MenuHintedUserIds&, const ClickData&) noexcept {}
    virtual void on(ExtensionMenuSelected, const MenuTextIds&, const ClickData&) noexcept {}
    virtual void on(FilelistItemMenuSelected, const MenuNumberIds&, const MenuFilelist&, const ClickData&) noexcept {}
    virtual void on(GroupedSearchResultMenuSelected, const MenuTTHIds&, const MenuSearchInstance&,
                    const ClickData&) noexcept {}
    virtual void on(HubUserMenuSelected, const MenuNumberIds&, const MenuHub&, const ClickData&) noexcept {}
    virtual void on(HubMessageHighlightMenuSelected, const MenuNumberIds&, const MenuHub&, const ClickData&) noexcept {}
    virtual void on(PrivateChatMessageHighlightMenuSelected, const MenuNumberIds&, const MenuPrivateChat&,
                    const ClickData&) noexcept {}
};

} // namespace webserver

#endif
