#include "modules/SessionApi.h"

#include "api/DeferredAnswer.h"
#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/WebUserManager.h"
#include "listview/WebUserProperties.h"
#include "modules/SystemApi.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"

#include <torvane/ActivityManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>

#include <stdexcept>

namespace webserver {

namespace {

const std::string authenticatedSocketText = "This method can't be used after authentication";

} // namespace

SessionApi::SessionApi(Session* session)
    : SubscribableApiModule(session, Access::ADMIN, {"session_created", "session_removed"}) {
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("authorize")}, &SessionApi::failAuthenticatedRequest);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("socket")}, &SessionApi::failAuthenticatedRequest);
    addHandler(Access::ANY, ApiRequest::METHOD_POST, {literal("activity")}, &SessionApi::handleActivity);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("self")}, &SessionApi::handleGetCurrentSession);
    addHandler(Access::ANY, ApiRequest::METHOD_DELETE, {literal("self")}, &SessionApi::handleLogout);
    addHandler(Access::ADMIN, ApiRequest::METHOD_GET, {}, &SessionApi::handleGetSessions);
    addHandler(Access::ADMIN, ApiRequest::METHOD_GET, {idParam()}, &SessionApi::handleGetSession);
    addHandler(Access::ADMIN, ApiRequest::METHOD_DELETE, {idParam()}, &SessionApi::handleRemoveSession);
    userManager().addListener(this);
}

SessionApi::~SessionApi() {
    userManager().removeListener(this);
}

WebUserManager& SessionApi::userManager() {
    return WebServerManager::getInstance()->getUserManager();
}

std::string SessionApi::getSessionTypeName(Session::SessionType type) {
    switch (type) {
        case Session::TYPE_PLAIN:
            return "plain";
        case Session::TYPE_SECURE:
            return "secure";
        case Session::TYPE_BASIC_AUTH:
            return "basic_auth";
        case Session::TYPE_EXTENSION:
            return "extension";
    }
    return std::string();
}

json SessionApi::serializeSession(const SessionPtr& session) {
    // The activity first: a request may mark it between the two readings, after a tick read first.
    const auto lastActivity = session->getLastActivity();
    const auto tick = vesk::TimerManager::getTick();
    return {
        {"id", session->getId()},
        {"type", getSessionTypeName(session->getSessionType())},
        {"last_activity", tick > lastActivity ? tick - lastActivity : 0},
        {"ip", session->getIp()},
        {"user", Serializer::serializeItem(session->getUser(), webUserPropertyHandler)},
    };
}

json SessionApi::getLoginInfo(const SessionPtr& session, const std::string& refreshToken) {
    json info = {
        {"session_id", session->getId()},
        {"auth_token", session->getToken()},
        {"token_type", "Bearer"},
        {"user", Serializer::serializeItem(session->getUser(), webUserPropertyHandler)},
        {"system_info", SystemApi::getSystemInfo()},
        {"wizard_pending", vesk::SettingsManager::getInstance()->getBool(vesk::SettingsManager::WizardRunNew)},
    };
    if (!refreshToken.empty()) {
        info["refresh_token"] = refreshToken;
    }
    return info;
}

SessionApi::Attachment SessionApi::attachSocket(const SessionPtr& session, const WebSocketPtr& socket) {
    // Two attachments over one socket may run at once (a login on the task pool, a socket attachment
    // or another login meanwhile): the first keeps the socket. Looked at first too, so that a late one
    // does not close the other socket of its session for nothing.
    {
        const auto attaching = session->lockAttachment();
        if (const auto current = socket->getSession(); socket->isDisconnected() || (current && current != session)) {
            return Attachment::SOCKET_REFUSED;
        }
        session->onSocketConnected(socket);
        // The other's modules let the socket go again.
        if (!socket->attachSession(session)) {
            session->onSocketDisconnected();
            return Attachment::SOCKET_REFUSED;
        }
    }
    // A removal looks for the session's socket after it takes the session out, so one of the two
    // sees the other: a socket must not go on with a session that ended while it was attached.
    if (userManager().getSessionById(session->getId()) != session) {
        userManager().resetSocketSession(socket);
        return Attachment::SESSION_ENDED;
    }
    return Attachment::ATTACHED;
}

SessionApi::LoginRequest SessionApi::readLoginRequest(const json& body, bool secure) {
    const auto grantType = JsonFields::readStringWithDefault("grant_type", body, "password");
    LoginRequest login;
    login.type = secure ? Session::TYPE_SECURE : Session::TYPE_PLAIN;
    login.inactivityMinutes = WebServerManager::getInstance()
                                  ->getSettings()
                                  .getSettingItem(WebServerSettings::DEFAULT_SESSION_IDLE_TIMEOUT)
                                  .getInt64();
    if (const auto& limit = JsonFields::lookupField("max_inactivity", body, false); !limit.is_null()) {
        login.inactivityMinutes = JsonFields::parseUInt64("max_inactivity", limit, false);
        // Whole minutes, but a limit under one must not become 0, which never expires.
        if (login.inactivityMinutes == 0 && limit.is_number_float() && limit.get<double>() > 0) {
            login.inactivityMinutes = 1;
        }
    }

    if (grantType == "password") {
        login.userName = JsonFields::parseString("username", JsonFields::lookupField("username", body, true), false);
        login.secret = JsonFields::parseString("password", JsonFields::lookupField("password", body, true), false);
    } else if (grantType == "refresh_token") {
        login.byRefreshToken = true;
        login.secret =
            JsonFields::parseString("refresh_token", JsonFields::lookupField("refresh_token", body, true), false);
    } else {
        JsonFields::raiseFieldError("grant_type", INVALID, "Invalid grant_type");
    }
    return login;
}

int SessionApi::handleLogin(ApiRequest& request, bool secure, const WebSocketPtr& socket, const std::string& ip) {
    auto login = readLoginRequest(request.getRequestBody(), secure);
    // A password takes a key derivation, which would hold this I/O thread and every request behind it.
    const DeferredAnswer answer(request.deferResponse());
    WebServerManager::getInstance()->postTask([login = std::move(login), socket, ip, answer] {
        json data;
        json error;
        const auto status = completeLogin(login, socket, ip, data, error);
        answer(status, data, error);
    });
    return 303;
}

int SessionApi::completeLogin(const LoginRequest& login, const WebSocketPtr& socket, const std::string& ip, json& data,
                              json& error) {
    SessionPtr session;
    try {
        session = login.byRefreshToken
                      ? userManager().authenticateRefreshToken(login.secret, login.type, login.inactivityMinutes, ip)
                      : userManager().authenticate(login.userName, login.secret, login.type, login.inactivityMinutes,
                                                   ip);
    } catch (const std::runtime_error& e) {
        error = ApiRequest::makeErrorJson(e.what());
        return login.byRefreshToken ? 400 : 401;
    }

    if (socket) {
        const auto attachment = attachSocket(session, socket);
        if (attachment == Attachment::SOCKET_REFUSED) {
            // Nobody learns the new session's token, so it goes at once: a closed socket would keep it
            // for its idle time, or for good without a limit.
            userManager().logoutSession(session);
            error = ApiRequest::makeErrorJson(authenticatedSocketText);
            return 412;
        }
        if (attachment == Attachment::SESSION_ENDED) {
            // Ended meanwhile, as when its user was deleted.
            error = ApiRequest::makeErrorJson(login.byRefreshToken ? "Invalid refresh token"
                                                                   : "Invalid username or password");
            return login.byRefreshToken ? 400 : 401;
        }
    }
    data = getLoginInfo(session, userManager().createRefreshToken(session->getUser(), session->getId()));
    return 200;
}

int SessionApi::handleSocketConnect(ApiRequest& request, bool secure, const WebSocketPtr& socket) {
    if (!socket) {
        request.setErrorMessage("This method may be called only via a websocket");
        return 400;
    }
    const auto token = JsonFields::parseString(
        "auth_token", JsonFields::lookupField("auth_token", request.getRequestBody(), true), false);
    const auto session = userManager().findSessionByToken(token);
    if (!session) {
        request.setErrorMessage("Invalid session token");
        return 400;
    }
    if (secure != (session->getSessionType() == Session::TYPE_SECURE)) {
        request.setErrorMessage("Invalid protocol");
        return 400;
    }
    const auto attachment = attachSocket(session, socket);
    if (attachment == Attachment::SOCKET_REFUSED) {
        request.setErrorMessage(authenticatedSocketText);
        return 412;
    }
    if (attachment == Attachment::SESSION_ENDED) {
        request.setErrorMessage("Invalid session token");
        return 400;
    }
    request.setResponseData(getLoginInfo(session, std::string()));
    return 204;
}

int SessionApi::failAuthenticatedRequest(ApiRequest& request) {
    request.setErrorMessage(authenticatedSocketText);
    return 412;
}

int SessionApi::handleActivity(ApiRequest& request) {
    const auto active = JsonFields::readOptionalBool("user_active", request.getRequestBody(), false);
    if (active.value_or(false)) {
        if (auto* activity = vesk::ActivityManager::getInstance()) {
            activity->recordActivity(vesk::TimerManager::getTick());
        }
    }
    return 204;
}

int SessionApi::handleGetCurrentSession(ApiRequest& request) {
    request.setResponseData(serializeSession(request.getSession()));
    return 200;
}

int SessionApi::handleLogout(ApiRequest& request) {
    return logout(request, request.getSession());
}

int SessionApi::handleGetSessions(ApiRequest& request) {
    auto list = json::array();
    for (const auto& session : userManager().listSessions()) {
        list.push_back(serializeSession(session));
    }
    request.setResponseData(list);
    return 200;
}

SessionPtr SessionApi::getSession(ApiRequest& request) const {
    const auto id = request.idParam();
    auto session = userManager().getSessionById(id);
    if (!session) {
        throw RequestException(404, "Session " + std::to_string(id) + " was not found");
    }
    return session;
}

int SessionApi::handleGetSession(ApiRequest& request) {
    request.setResponseData(serializeSession(getSession(request)));
    return 200;
}

int SessionApi::handleRemoveSession(ApiRequest& request) {
    return logout(request, getSession(request));
}

int SessionApi::logout(ApiRequest& request, const SessionPtr& target) {
    if (target->getSessionType() == Session::TYPE_BASIC_AUTH) {
        request.setErrorMessage("Sessions using basic authentication can't be deleted");
        return 400;
    }
    userManager().logoutSession(target);
    return 204;
}

void SessionApi::on(WebUserManagerListener::SessionCreated, const SessionPtr& created) noexcept {
    sendIfSubscribed("session_created", [&] { return json{{"session", serializeSession(created)}}; });
}

void SessionApi::on(WebUserManagerListener::SessionRemoved, const SessionPtr& removed, bool timedOut) noexcept {
    sendIfSubscribed("session_removed",
                     [&] { return json{{"session", serializeSession(removed)}, {"timed_out", timedOut}}; });
}

} // namespace webserver
