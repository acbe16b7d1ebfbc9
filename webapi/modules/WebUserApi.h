#ifndef TORVANE_WEBAPI_WEBUSERAPI_H
#define TORVANE_WEBAPI_WEBUSERAPI_H

#include "api/SubscribableApiModule.h"
#include "api/WebUserManagerListener.h"
#include "listview/ListViewController.h"
#include "listview/WebUserProperties.h"

namespace webserver {

class WebUserManager;

// The section "web_users": the administration of the users that may log in, for administrators
// only, with the users as the list view "web_user_view". User events come on the thread that
// changed the store.
class WebUserApi : public SubscribableApiModule, public WebUserManagerListener {
public:
    explicit WebUserApi(Session* session);
    ~WebUserApi() override;

    void on(WebUserManagerListener::UserAdded, const WebUserPtr& user) noexcept override;
    void on(WebUserManagerListener::UserUpdated, const WebUserPtr& user) noexcept override;
    void on(WebUserManagerListener::UserRemoved, const WebUserPtr& user) noexcept override;

    // Names that pass the name check but that the section's paths could not address.
    static bool isReservedUsername(const std::string& name);

private:
    // What a valid body asks to change; read whole before anything is applied.
    struct UserChange {
        std::optional<std::string> password;
        std::vector<std::string> permissions;

        bool isEmpty() const { return !password && permissions.empty(); }
        void applyTo(WebUser& user) const;
    };

    static UserChange parseUser(const json& body, bool isNew);
    WebUserList getUsers() const;
    static json serializeUser(const WebUserPtr& user);

    int handleGetUsers(ApiRequest& request);
    int handleAddUser(ApiRequest& request);
    int handleGetUser(ApiRequest& request);
    int handleUpdateUser(ApiRequest& request);
    int handleRemoveUser(ApiRequest& request);
    WebUserPtr getUser(ApiRequest& request) const;
    void sendUserEvent(const std::string& name, const WebUserPtr& user);

    WebUserManager& userManager;
    // Built before the module's own routes, so that its routes are tried first.
    ListViewController<WebUserPtr, PROP_WEB_USER_LAST> view;
};

} // namespace webserver

#endif
