#include "modules/WebUserApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/WebUserManager.h"
#include "listview/WebUserProperties.h"
#include "server/WebServerManager.h"

namespace webserver {

namespace {

// Also a path under "web_users": a user of this name could not be addressed by it.
const std::string viewName = "web_user_view";

} // namespace

WebUserApi::WebUserApi(Session* session)
    : SubscribableApiModule(session, Access::ADMIN, {"web_user_added", "web_user_updated", "web_user_removed"}),
      userManager(session->getServer().getUserManager()),
      view(viewName, this, webUserPropertyHandler, [this] { return getUsers(); }, 200) {
    const auto userName = [] { return RouteParams{param("username", "^\\w+$")}; };
    addHandler(Access::ADMIN, ApiRequest::METHOD_GET, {}, &WebUserApi::handleGetUsers);
    addHandler(Access::ADMIN, ApiRequest::METHOD_POST, {}, &WebUserApi::handleAddUser);
    addHandler(Access::ADMIN, ApiRequest::METHOD_GET, userName(), &WebUserApi::handleGetUser);
    addHandler(Access::ADMIN, ApiRequest::METHOD_PATCH, userName(), &WebUserApi::handleUpdateUser);
    addHandler(Access::ADMIN, ApiRequest::METHOD_DELETE, userName(), &WebUserApi::handleRemoveUser);
    userManager.addListener(this);
}

WebUserApi::~WebUserApi() {
    userManager.removeListener(this);
}

bool WebUserApi::isReservedUsername(const std::string& name) {
    return name == viewName;
}

WebUserList WebUserApi::getUsers() const {
    return userManager.listUsers();
}

json WebUserApi::serializeUser(const WebUserPtr& user) {
    return Serializer::serializeItem(user, webUserPropertyHandler);
}

WebUserApi::UserChange WebUserApi::parseUser(const json& body, bool isNew) {
    UserChange change;
    if (isNew) {
        change.password = JsonFields::parseString("password", JsonFields::lookupField("password", body, true), false);
    } else {
        change.password = JsonFields::readOptionalString("password", body, false);
    }
    const auto& permissions = JsonFields::lookupField("permissions", body, false);
    change.permissions = JsonFields::parseStringList("permissions", permissions, true);
    return change;
}

void WebUserApi::UserChange::applyTo(WebUser& user) const {
    if (password) {
        user.assignPassword(*password);
    }
    if (!permissions.empty()) {
        user.setPermissions(permissions);
    }
}

WebUserPtr WebUserApi::getUser(ApiRequest& request) const {
    const auto& name = request.textParam("username");
    auto user = userManager.findUser(name);
    if (!user) {
        throw RequestException(404, "User " + name + " was not found");
    }
    return user;
}

int WebUserApi::handleGetUsers(ApiRequest& request) {
    auto list = json::array();
    for (const auto& user : userManager.listUsers()) {
        list.push_back(serializeUser(user));
    }
    request.setResponseData(list);
    return 200;
}

int WebUserApi::handleAddUser(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto name = JsonFields::parseString("username", JsonFields::lookupField("username", body, true), false);
    if (!WebUser::isValidUsername(name)) {
        JsonFields::raiseFieldError("username", INVALID, "The username should only contain alphanumeric characters");
    }
    if (isReservedUsername(name)) {
        JsonFields::raiseFieldError("username", INVALID, "The username " + name + " is reserved");
    }
    const auto change = parseUser(body, true);
    if (userManager.findUser(name)) {
        JsonFields::raiseFieldError("username", ALREADY_EXISTS, "User with the same name exists already");
    }

    auto user = std::make_shared<WebUser>(name, std::string());
    change.applyTo(*user);
    if (!userManager.insertUser(user)) {
        JsonFields::raiseFieldError("username", ALREADY_EXISTS, "User with the same name exists already");
    }
    request.setResponseData(serializeUser(user));
    return 200;
}

int WebUserApi::handleGetUser(ApiRequest& request) {
    request.setResponseData(serializeUser(getUser(request)));
    return 200;
}

int WebUserApi::handleUpdateUser(ApiRequest& request) {
    const auto user = getUser(request);
    const auto change = parseUser(request.getRequestBody(), false);
    if (!change.isEmpty()) {
        change.applyTo(*user);
        const bool isSelf = user == session->getUser();
        // A new password ends every other session of the user; the caller's own one stays.
        const bool removeSessions = !isSelf || change.password.has_value();
        userManager.changeUser(user, removeSessions, isSelf ? userManager.getSessionById(session->getId()) : nullptr);
    }
    request.setResponseData(serializeUser(user));
    return 200;
}

int WebUserApi::handleRemoveUser(ApiRequest& request) {
    const auto& name = request.textParam("username");
    if (userManager.findUser(name) == session->getUser()) {
        // The removal ends the caller's own session and closes its socket, so the answer goes first.
        request.deferResponse()(204, nullptr, nullptr);
        userManager.deleteUser(name);
        return 204;
    }
    if (!userManager.deleteUser(name)) {
        request.setErrorMessage("User " + name + " was not found");
        return 404;
    }
    return 204;
}

void WebUserApi::sendUserEvent(const std::string& name, const WebUserPtr& user) {
    sendIfSubscribed(name, [&user] { return serializeUser(user); });
}

void WebUserApi::on(WebUserManagerListener::UserAdded, const WebUserPtr& user) noexcept {
    if (view.isActive()) {
        view.onItemAdded(user);
    }
    sendUserEvent("web_user_added", user);
}

void WebUserApi::on(WebUserManagerListener::UserUpdated, const WebUserPtr& user) noexcept {
    if (view.isActive()) {
        view.onItemUpdated(user, {PROP_USERNAME, PROP_PERMISSIONS, PROP_ACTIVE_SESSIONS, PROP_LAST_LOGIN});
    }
    sendUserEvent("web_user_updated", user);
}

void WebUserApi::on(WebUserManagerListener::UserRemoved, const WebUserPtr& user) noexcept {
    if (view.isActive()) {
        view.onItemRemoved(user);
    }
    sendUserEvent("web_user_removed", user);
}

} // namespace webserver
