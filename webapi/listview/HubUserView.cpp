#include "listview/HubUserView.h"

#include <torvane/Client.h>
#include <torvane/OnlineUser.h>

namespace webserver {

using vesk::OnlineUserPtr;

// Every property a hub can announce again; only the hub URL, the CID, the SID and the hub's id
// never change for one online user.
const HubUserView::View::PropertyIdSet HubUserView::userUpdateProperties = {
    PROP_NICK,  PROP_SHARE_SIZE, PROP_DESCRIPTION, PROP_TAG,   PROP_UPLOAD_SPEED, PROP_DOWNLOAD_SPEED, PROP_IP4,
    PROP_IP6,   PROP_EMAIL,      PROP_FILE_COUNT,  PROP_HUB_NAME, PROP_FLAGS,    PROP_UPLOAD_SLOTS,
};

HubUserView::HubUserView(SubscribableApiModule* module, View::ItemListFunction getUsers)
    : getUsers(getUsers), view("hub_user_view", module, hubUserPropertyHandler, std::move(getUsers),
                               UPDATE_INTERVAL_MILLIS) {}

bool HubUserView::isShown(const OnlineUserPtr& user) const {
    return view.isActive() && !isHiddenHubUser(user->getIdentity());
}

void HubUserView::onUserConnected(const OnlineUserPtr& user) {
    if (isShown(user)) {
        view.onItemAdded(user);
    }
}

// A user that an update hides leaves the view.
void HubUserView::onUserUpdated(const OnlineUserPtr& user) {
    if (!view.isActive()) {
        return;
    }
    if (isHiddenHubUser(user->getIdentity())) {
        view.onItemRemoved(user);
    } else {
        view.onItemUpdated(user, userUpdateProperties);
    }
}

void HubUserView::onUsersUpdated(const vesk::OnlineUserList& users) {
    for (const auto& user : users) {
        onUserUpdated(user);
    }
}

void HubUserView::onUserRemoved(const OnlineUserPtr& user) {
    if (isShown(user)) {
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
    view.resetItems();
}

vesk::OnlineUserList HubUserView::getVisibleUsers(const vesk::Client& client) {
    vesk::OnlineUserList users;
    client.getUserList(users, false);
    return users;
}

} // namespace webserver
