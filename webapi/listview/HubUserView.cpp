#include "listview/HubUserView.h"

#include <torvane/Client.h>
#include <torvane/OnlineUser.h>

#include <algorithm>

namespace webserver {

using vesk::OnlineUserPtr;

// Every property a hub can announce again; only the hub URL, the CID, the SID and the hub's id
// never change for one online user.
const HubUserView::View::PropertyIdSet HubUserView::userUpdateProperties = {
    PROP_NICK,  PROP_SHARE_SIZE, PROP_DESCRIPTION, PROP_TAG,   PROP_UPLOAD_SPEED, PROP_DOWNLOAD_SPEED, PROP_IP4,
    PROP_IP6,   PROP_EMAIL,      PROP_FILE_COUNT,  PROP_HUB_NAME, PROP_FLAGS,    PROP_UPLOAD_SLOTS,
};

HubUserView::HubUserView(SubscribableApiModule* module, View::ItemListFunction getUsers,
                         const vesk::OnlineUserList& hiddenUsers)
    : getUsers(getUsers), view("hub_user_view", module, hubUserPropertyHandler, std::move(getUsers),
                               UPDATE_INTERVAL_MILLIS),
      hiddenUsers(hiddenUsers.begin(), hiddenUsers.end()) {}

bool HubUserView::isShown(const OnlineUserPtr& user) const {
    return view.isActive() && !isHiddenHubUser(user->getIdentity());
}

bool HubUserView::rememberHidden(const OnlineUserPtr& user, bool hidden) {
    std::lock_guard<std::mutex> l(hiddenMutex);
    return hidden ? !hiddenUsers.insert(user).second : hiddenUsers.erase(user) > 0;
}

void HubUserView::onUserConnected(const OnlineUserPtr& user) {
    rememberHidden(user, isHiddenHubUser(user->getIdentity()));
    if (isShown(user)) {
        view.onItemAdded(user);
    }
}

// A user that an update hides leaves the view, one that it shows joins it.
void HubUserView::onUserUpdated(const OnlineUserPtr& user) {
    const bool hidden = isHiddenHubUser(user->getIdentity());
    const bool wasHidden = rememberHidden(user, hidden);
    if (!view.isActive()) {
        return;
    }
    if (hidden) {
        view.onItemRemoved(user);
    } else if (wasHidden) {
        // Both come from the hub's thread, so a hiding that the view has not applied yet is undone.
        view.onItemReturned(user, userUpdateProperties);
    } else {
        view.onItemUpdated(user, userUpdateProperties);
    }
}

void HubUserView::onUsersUpdated(const vesk::OnlineUserList& users) {
    for (const auto& user : users) {
        onUserUpdated(user);
    }
}

// Whatever the user's identity says now: a hub that marks a shown user as its own entry reports no
// change of the user, so the view may still hold one that looks hidden. A removal of a user that
// the view does not hold removes nothing.
void HubUserView::onUserRemoved(const OnlineUserPtr& user) {
    rememberHidden(user, false);
    if (view.isActive()) {
        view.onItemRemoved(user);
    }
}

void HubUserView::onHubUpdated() {
    if (!view.isActive()) {
        return;
    }
    for (const auto& user : getUsers()) {
        view.onItemUpdated(user, {PROP_HUB_NAME});
    }
}

void HubUserView::onConnectionFailed() {
    startOver();
}

void HubUserView::onClientReplaced() {
    startOver();
}

void HubUserView::takeHiddenUsers(const vesk::OnlineUserList& users) {
    std::lock_guard<std::mutex> l(hiddenMutex);
    hiddenUsers.insert(users.begin(), users.end());
}

void HubUserView::startOver() {
    {
        std::lock_guard<std::mutex> l(hiddenMutex);
        hiddenUsers.clear();
    }
    view.resetItems();
}

vesk::OnlineUserList HubUserView::getVisibleUsers(const vesk::Client& client) {
    vesk::OnlineUserList users;
    client.getUserList(users, false);
    return users;
}

vesk::OnlineUserList HubUserView::getHiddenUsers(const vesk::Client& client) {
    vesk::OnlineUserList users;
    client.getUserList(users, true);
    users.erase(std::remove_if(users.begin(), users.end(),
                               [](const OnlineUserPtr& user) { return !isHiddenHubUser(user->getIdentity()); }),
                users.end());
    return users;
}

} // namespace webserver
