#ifndef TORVANE_WEBAPI_WEBUSERMANAGER_H
#define TORVANE_WEBAPI_WEBUSERMANAGER_H

#include "api/Session.h"
#include "api/WebUserManagerListener.h"
#include "server/Timer.h"
#include "server/WebServerManagerListener.h"

#include <torvane/FloodCounter.h>
#include <torvane/Speaker.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace webserver {

class WebServerManager;

// The one keeper of the web API's users, sessions and refresh tokens, and of web-users.json.
//
// One reader/writer lock guards the user, session and refresh token maps together; it is never held
// while an event is fired, a session is built, the server is called or a socket is closed. Events
// come on the thread that made the change. The server creates and owns the manager and must outlive it.
//
// Basic authorization: a session made from a Basic header is kept under a keyed digest of the
// header's credentials (HMAC with a key drawn for this process), in a map of its own that only the
// Basic road reads, so no token, auth_token or socket attachment ever finds it and the credentials
// are never kept. A repeated header finds its session without a new key derivation.
class WebUserManager : public WebServerManagerListener, public vesk::Speaker<WebUserManagerListener> {
public:
    using json = nlohmann::json;
    using SessionList = std::vector<SessionPtr>;

    static const std::string fileName;
    static constexpr int fileVersion = 1;
    static constexpr int64_t refreshTokenLifetimeSeconds = 2592000;
    static constexpr int64_t expiryIntervalMillis = 30000;
    static constexpr uint64_t basicAuthInactivityMinutes = 60;
    static constexpr int32_t failedLoginWindowSeconds = 45;
    static constexpr vesk::FloodCounter::FloodLimits failedLoginLimits{5, 5};

    explicit WebUserManager(WebServerManager& server);
    ~WebUserManager() override;
    WebUserManager(const WebUserManager&) = delete;
    WebUserManager& operator=(const WebUserManager&) = delete;

    // Users
    WebUserPtr findUser(const std::string& userName) const;
    bool hasUsers() const;
    WebUserList listUsers() const;
    std::vector<std::string> listUserNames() const;
    // While the server runs, changes of users (insertUser, changeUser, deleteUser), logouts and new
    // refresh tokens are saved before they return, so what was acknowledged survives a crash; a failed
    // save is logged and retried at the next save. The console's commands, which run without the
    // server, save when they decide to.
    // False, with nothing changed, when the name is taken.
    bool insertUser(const WebUserPtr& user);
    // The caller changed the user already. With removeSessions the user's refresh tokens and sessions
    // go, except keepSession when it is given and is no Basic session (the session that made a change
    // of its own password).
    bool changeUser(const WebUserPtr& user, bool removeSessions, const SessionPtr& keepSession = nullptr);
    bool deleteUser(const std::string& userName);
    void removeUserRefreshTokens(const WebUserPtr& user);

    // Logins; each failure is a std::runtime_error with the text for the client. A password login costs
    // one key derivation whether or not the user exists, so its time does not tell which names do.
    SessionPtr authenticate(const std::string& userName, const std::string& password, Session::SessionType type,
                            uint64_t maxInactivityMinutes, const std::string& ip);
    SessionPtr authenticateRefreshToken(const std::string& refreshToken, Session::SessionType type,
                                        uint64_t maxInactivityMinutes, const std::string& ip);
    // A token made for a session is revoked when that session logs out. Empty when the user was
    // deleted or the session ended meanwhile.
    std::string createRefreshToken(const WebUserPtr& user, std::optional<uint32_t> sessionId = std::nullopt);
    SessionPtr authenticateHttpRequest(const std::string& authorization, const std::string& ip);
    SessionPtr createExtensionSession(const std::string& extensionName);

    // Never finds a Basic session.
    SessionPtr findSessionByToken(const std::string& token) const;
    SessionPtr getSessionById(uint32_t id) const;
    SessionList listSessions() const;
    int countUserSessions() const;

    // Revokes the refresh token handed out with the session.
    void logoutSession(const SessionPtr& session);
    void removeUserSessions(const WebUserPtr& user, const SessionPtr& keepSession = nullptr);
    void resetSocketSession(const WebSocketPtr& socket);
    void checkExpiredSessions();
    void removeExpiredRefreshTokens();

    // The settings "settings" value of web-users.json, and its reader.
    json serializeUsers() const;
    void loadUsers(const json& settings);
    void loadLegacyUsers(vesk::SimpleXML& xml);
    void saveUsers(const ErrorFunction& onError);
    bool isDirty() const noexcept { return dirty; }
    // The last load found web-users.json but could read neither it nor its backup: having no users
    // then says nothing about the users there are.
    bool isUsersFileUnreadable() const noexcept { return usersFileUnreadable; }

    void on(Started) noexcept override;
    void on(Stopped) noexcept override;
    void on(LoadLegacySettings, vesk::SimpleXML& xml) noexcept override;
    void on(LoadSettings, const ErrorFunction& onError) noexcept override;
    void on(SaveSettings, const ErrorFunction& onError) noexcept override;
    void on(SocketDisconnected, const WebSocketPtr& socket) noexcept override;

private:
    struct RefreshToken {
        std::string token;
        WebUserPtr user;
        int64_t expiresOn;
        // The session that the token was handed out with; none for tokens read from the file.
        std::optional<uint32_t> sessionId;
    };

    SessionPtr authenticateSession(const std::string& userName, const std::string& password,
                                   Session::SessionType type, uint64_t maxInactivityMinutes, const std::string& ip,
                                   const std::string& token);
    SessionPtr authenticateBasic(const std::string& credentials, const std::string& ip);
    // Replaces the legacy form that a login proved by the derived form, unless it changed meanwhile.
    void upgradePassword(const WebUserPtr& user, const std::string& proven, const std::string& password);
    // Counts the attempt as failed before its password is checked, so that parallel logins cannot
    // all pass the limit; a login whose password is right takes its count back. True when the
    // attempt fills the limit: its failure locks the address out.
    bool countLoginAttempt(const std::string& ip);
    // Warns of a lock-out once, as it begins: refused attempts cost nothing to send, and a line for
    // each would let anyone fill the log.
    [[noreturn]] void failLogin(const std::string& ip, bool locksOut);
    // Fails like a wrong password when the user was deleted while its login ran, or, for a password
    // login, when the stored password that it proved was changed meanwhile; a refresh login, which
    // gives the user's revocation count when it took its token, fails like an unknown token when
    // the user's tokens were revoked since.
    SessionPtr createSession(const WebUserPtr& user, const std::string& token, Session::SessionType type,
                             uint64_t maxInactivityMinutes, const std::string& ip,
                             const std::string& provenPassword = std::string(),
                             std::optional<uint64_t> tokenRevocations = std::nullopt);
    // Whether the very user is in the users map; called under the lock.
    bool isRegistered(const WebUser& user) const;
    // Only the very session that is in the maps is removed; a second removal changes nothing.
    void removeSession(const SessionPtr& session, bool timedOut);
    SessionList collectSessions(const WebUserPtr& user) const;
    std::string basicDigest(const std::string& credentials) const;
    void addRefreshToken(const std::string& tokenOrDigest, const WebUserPtr& user, int64_t expiresOn);
    void dropSessions();
    void removeSessionRefreshTokens(uint32_t sessionId);
    void saveChange();

    vesk::FloodCounter authFloodCounter{failedLoginWindowSeconds};

    mutable std::shared_mutex mutex;
    std::map<std::string, WebUserPtr> users;
    std::map<std::string, SessionPtr> sessionsByToken;
    std::map<std::string, SessionPtr> basicSessions;
    std::map<uint32_t, SessionPtr> sessionsById;
    // The sessions of sessionsById that are no extension's; changed under the lock, read without it.
    std::atomic<int> userSessionCount{0};
    std::map<std::string, RefreshToken> refreshTokens;

    TimerPtr expiryTimer;
    WebServerManager& server;
    std::atomic<bool> dirty{false};
    // Set by the load, before the server runs.
    bool usersFileUnreadable = false;
    std::atomic<bool> serverRunning{false};
    // Serialises whole saves, so a later state is never overwritten by an earlier one.
    std::mutex saveMutex;
    const std::string basicKey;
};

} // namespace webserver

#endif
