#ifndef TORVANE_WEBAPI_HUBUSERVIEW_H
#define TORVANE_WEBAPI_HUBUSERVIEW_H

#include "listview/HubUserProperties.h"
#include "listview/ListViewController.h"

#include <torvane/ClientListener.h>

#include <cstdint>
#include <mutex>
#include <set>

namespace webserver {

class SubscribableApiModule;

// The live list "hub_user_view" of one hub's visible users for one session, and the translation of
// the hub client's user events into its changes. The hub's module owns it, builds it in its
// constructor and forwards its client's events to the on* members before it sends its own events.
//
// Threads: the on* members run on the thread that fires the hub event (the hub's socket thread,
// or a request thread for a redirect); each reads the view's active flag without a lock and queues
// at most one change per user under the view's change lock, so a hub thread never waits for an
// update run. The item function runs under the view's lock on request and timer threads and must
// not call back into the view. The module must outlive the view, as ListViewController says.
class HubUserView {
public:
    using View = ListViewController<vesk::OnlineUserPtr, PROP_HUB_USER_LAST>;

    static constexpr int64_t UPDATE_INTERVAL_MILLIS = 500;

    // getUsers gives the hub's visible users in the client's order (getVisibleUsers of its client);
    // hiddenUsers are those hidden now (getHiddenUsers), which an update may show later.
    HubUserView(SubscribableApiModule* module, View::ItemListFunction getUsers,
                const vesk::OnlineUserList& hiddenUsers);

    void onUserConnected(const vesk::OnlineUserPtr& user);
    void onUserUpdated(const vesk::OnlineUserPtr& user);
    void onUsersUpdated(const vesk::OnlineUserList& users);
    void onUserRemoved(const vesk::OnlineUserPtr& user);
    // The hub's identity changed: every shown user's hub name may have.
    void onHubUpdated();
    // After the owner has sent the new connect state: the users are gone, the view starts over
    // (whether a client has it open or not) with its filters kept.
    void onConnectionFailed();
    // The hub followed a redirect and the owner reads the new client: the old client's users went
    // with it, unannounced to the owner, and the new client's arrive as they join.
    void onClientReplaced();
    // The owner listens to its client from now on: users hidden now may have joined unannounced
    // since the view was made, and an update may show them later.
    void takeHiddenUsers(const vesk::OnlineUserList& users);

    // The hub client's users without the hidden ones and the hub's own entry.
    static vesk::OnlineUserList getVisibleUsers(const vesk::Client& client);
    // The others: the hidden users and the hub's own entry.
    static vesk::OnlineUserList getHiddenUsers(const vesk::Client& client);
    // The properties a user's information update may change.
    static const View::PropertyIdSet userUpdateProperties;

    View& getView() noexcept { return view; }

private:
    bool isShown(const vesk::OnlineUserPtr& user) const;
    void startOver();
    // Records whether the user is hidden now; true when it was hidden before.
    bool rememberHidden(const vesk::OnlineUserPtr& user, bool hidden);

    const View::ItemListFunction getUsers;
    View view;
    // The view never had them, so an update that shows one adds it. Kept whether the view is open
    // or not, since an opening loads only the visible users. Guarded by hiddenMutex, which nothing
    // else is taken under.
    std::mutex hiddenMutex;
    std::set<vesk::OnlineUserPtr> hiddenUsers;
};

} // namespace webserver

#endif
