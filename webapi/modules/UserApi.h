#ifndef TORVANE_WEBAPI_USERAPI_H
#define TORVANE_WEBAPI_USERAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/ClientManagerListener.h>
#include <torvane/IgnoreManagerListener.h>

namespace webserver {

// The section "users": users looked up by CID, the nick search over the connected hubs, hinted
// users and the ignore list. User events come on the hubs' threads, ignore events on the thread
// that changed the list.
class UserApi : public SubscribableApiModule,
                public vesk::IgnoreManagerListener,
                public vesk::ClientManagerListener {
public:
    explicit UserApi(Session* session);
    ~UserApi() override;

    void on(vesk::IgnoreManagerListener::IgnoreAdded, const vesk::UserPtr& user) noexcept override;
    void on(vesk::IgnoreManagerListener::IgnoreRemoved, const vesk::UserPtr& user) noexcept override;
    void on(vesk::ClientManagerListener::UserConnected, const vesk::OnlineUser& user, bool wasOffline) noexcept override;
    void on(vesk::ClientManagerListener::UserUpdated, const vesk::OnlineUser& user) noexcept override;
    void on(vesk::ClientManagerListener::UserDisconnected, const vesk::UserPtr& user, bool wentOffline) noexcept override;

private:
    static vesk::UserPtr getUser(ApiRequest& request);

    int handleGetUser(ApiRequest& request);
    int handleSearchNicks(ApiRequest& request);
    int handleSearchHintedUser(ApiRequest& request);
    int handleGetIgnores(ApiRequest& request);
    int handleIgnore(ApiRequest& request);
    int handleUnignore(ApiRequest& request);
};

} // namespace webserver

#endif
