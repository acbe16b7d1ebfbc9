/*
 * Keeps the accounts, sessions and refresh tokens of the web API in maps under one shared mutex
 * and stores accounts and tokens in a JSON file. A login proves a password or a refresh token
 * without holding the mutex throughout, so createSession checks again under the write lock that
 * the proof still holds. Listeners are called and files are written after the mutex is released,
 * as saving takes it again. Changes set a dirty flag that saveUsers consumes. Expiry runs on a
 * timer between the server's start and stop, and a stop drops the sessions but keeps the accounts.
 */
#include "api/WebUserManager.h"

#include "api/JsonFields.h"
#include "api/PasswordHash.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"
#include "settings/WebServerSettings.h"

#include <torvane/Base32.h>
#include <torvane/SimpleXML.h>
#include <torvane/Socket.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <websocketpp/base64/base64.hpp>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace webserver {

const std::string WebUserManager::fileName = "web-users.json";

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// Extension sessions are left out of userSessionCount; creation and removal both ask here, so the
// count stays balanced.
bool isUserSession(const Session& session) {
    return session.getSessionType() != Session::TYPE_EXTENSION;
}

const std::string invalidCredentials = "Invalid username or password";
const std::string invalidRefreshToken = "Invalid refresh token";

std::string randomToken() {
    // The generator is not made for concurrent use, so each thread has its own and needs no lock.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string randomKey() {
    std::string key(32, '\0');
    // A failure throws, so that the key of zero bytes prepared above is not used.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("No random bytes for the session key");
    }
    return key;
}

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// A bare prefix does not count: "Basic " with nothing after it gives false.
bool startsWithLonger(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Checked in place of a stored form that costs no derivation; derived once, at the first need.
const std::string& unknownUserHash() {
    // The random input is not kept anywhere. Initialization of a local static runs once, even when
    // several threads fail their first login together.
    static const std::string hash = PasswordHash::derive(randomKey());
    return hash;
}

// A wrong password costs one key derivation whatever the stored form: one checked without a
// derivation (none for a name that no user has, the old format's, a damaged one) runs one anyway,
// so that the time of a failure tells neither which names exist nor how they are stored.
bool verifyAtDerivationCost(const std::string& stored, const std::string& password) {
    if (PasswordHash::verify(stored, password)) {
        return true;
    }
    // A derived form has already cost its derivation in the call above, so it does not pay twice.
    if (!PasswordHash::isDerived(stored)) {
        PasswordHash::verify(unknownUserHash(), password);
    }
    return false;
}

// A token text of an older file becomes its digest; a digest is kept.
std::string refreshTokenDigest(const std::string& text) {
    // Digesting a digest again would give a key that authenticateRefreshToken, which digests the
    // client's text once, does not find.
    return PasswordHash::isLegacy(text) ? text : PasswordHash::tigerDigest(text);
}

} // namespace

// The key is drawn anew for each manager, so the digests of Basic credentials mean nothing outside
// its lifetime.
WebUserManager::WebUserManager(WebServerManager& server) : server(server), basicKey(randomKey()) {
    server.addListener(this);
}

WebUserManager::~WebUserManager() {
    server.removeListener(this);
}

// Users

WebUserPtr WebUserManager::findUser(const std::string& userName) const {
    ReadLock l(mutex);
    const auto i = users.find(userName);
    return i == users.end() ? nullptr : i->second;
}

bool WebUserManager::hasUsers() const {
    ReadLock l(mutex);
    return !users.empty();
}

WebUserList WebUserManager::listUsers() const {
    ReadLock l(mutex);
    // The list holds shared pointers, so the caller can go on using the users after the lock is
    // gone, even if one is deleted.
    WebUserList list;
    for (const auto& [name, user] : users) {
        list.push_back(user);
    }
    return list;
}

std::vector<std::string> WebUserManager::listUserNames() const {
    ReadLock l(mutex);
    std::vector<std::string> names;
    for (const auto& [name, user] : users) {
        names.push_back(name);
    }
    return names;
}

bool WebUserManager::insertUser(const WebUserPtr& user) {
    {
        WriteLock l(mutex);
        // An existing name is left untouched: no save and no event follow.
        if (!users.emplace(user->getUserName(), user).second) {
            return false;
        }
    }
    dirty = true;
    // Called after the block above has released the mutex; serializeUsers locks it again, and
    // std::shared_mutex must not be locked twice by one thread.
    saveChange();
    fire(WebUserManagerListener::UserAdded(), user);
    return true;
}

// The caller has already changed the WebUser; this makes the change take effect by ending old
// logins if asked to, saving and telling the listeners.
bool WebUserManager::changeUser(const WebUserPtr& user, bool removeSessions, const SessionPtr& keepSession) {
    if (removeSessions) {
        // Tokens first, so that a refresh login that took one before makes no session after the
        // sessions are gone; and once more after them, as a login answer makes its refresh token
        // while its session still lives.
        removeUserRefreshTokens(user);
        removeUserSessions(user, keepSession);
        removeUserRefreshTokens(user);
    }
    dirty = true;
    saveChange();
    fire(WebUserManagerListener::UserUpdated(), user);
    return true;
}

bool WebUserManager::deleteUser(const std::string& userName) {
    WebUserPtr user;
    {
        WriteLock l(mutex);
        const auto i = users.find(userName);
        if (i == users.end()) {
            return false;
        }
        // Copied before the erase, because the steps below still need the account after the map
        // has let it go.
        user = i->second;
        users.erase(i);
    }
    // Gone from the users first, so a login that is still checking the password makes nothing.
    removeUserSessions(user);
    removeUserRefreshTokens(user);
    dirty = true;
    saveChange();
    fire(WebUserManagerListener::UserRemoved(), user);
    return true;
}

void WebUserManager::removeUserRefreshTokens(const WebUserPtr& user) {
    {
        WriteLock l(mutex);
        // Raised under the same lock as the erase. A refresh login that took its token out of the
        // map earlier is not found by the loop, but createSession sees the changed number and
        // refuses it.
        user->addRevocation();
        for (auto i = refreshTokens.begin(); i != refreshTokens.end();) {
            i = i->second.user == user ? refreshTokens.erase(i) : std::next(i);
        }
    }
    // Marks the change without saving it; both callers save once when they are done.
    dirty = true;
}

// Logins

SessionPtr WebUserManager::authenticate(const std::string& userName, const std::string& password,
                                        Session::SessionType type, uint64_t maxInactivityMinutes,
                                        const std::string& ip) {
    // The empty token makes createSession draw a random one.
    return authenticateSession(userName, password, type, maxInactivityMinutes, ip, std::string());
}

// Counts the attempt before the password is checked, so parallel attempts are counted too; a
// successful login takes the count back. Throws when the address is already over the limit. The
// result tells whether this attempt used up what was allowed, which failLogin uses to log a
// warning.
bool WebUserManager::countLoginAttempt(const std::string& ip) {
    if (authFloodCounter.addAttemptWithin(ip, failedLoginLimits).type != vesk::FloodCounter::FLOOD_TYPE_OK) {
        throw std::runtime_error("Too many failed login attempts detected (wait for a while before retrying)");
    }
    return authFloodCounter.getAttemptState(ip, failedLoginLimits).type != vesk::FloodCounter::FLOOD_TYPE_OK;
}

void WebUserManager::failLogin(const std::string& ip, bool locksOut) {
    if (locksOut) {
        WebServerManager::logMessage("Multiple failed login attempts detected from IP " + ip,
                                     vesk::LogMessage::SEV_WARNING);
    }
    // One text for an unknown name and a wrong password, so the answer does not tell which it was.
    throw std::runtime_error(invalidCredentials);
}

SessionPtr WebUserManager::authenticateSession(const std::string& userName, const std::string& password,
                                               Session::SessionType type, uint64_t maxInactivityMinutes,
                                               const std::string& ip, const std::string& token) {
    // An IPv6 endpoint writes an IPv4 client as "::ffff:a.b.c.d", an IPv4 endpoint as "a.b.c.d":
    // both are one client, with one count of failed logins.
    const auto counted = vesk::Socket::canonicalAddress(ip);
    const bool locksOut = countLoginAttempt(counted);
    const auto user = findUser(userName);
    const auto stored = user ? user->getStoredPassword() : std::string();
    // The user is tested after the verification, so that an unknown name also pays for a
    // derivation.
    if (!verifyAtDerivationCost(stored, password) || !user) {
        failLogin(ip, locksOut);
    }
    authFloodCounter.removeAttempt(counted);
    // Passes on the stored form that was checked: if the password was changed during the
    // derivation, createSession finds another form and refuses the login.
    auto session = createSession(user, token, type, maxInactivityMinutes, ip, stored);
    // Has to follow createSession. Done earlier, it would replace the stored form that
    // createSession compares with the proven one, and the login would be refused.
    upgradePassword(user, stored, password);
    return session;
}

void WebUserManager::upgradePassword(const WebUserPtr& user, const std::string& proven, const std::string& password) {
    // Only an old format is replaced, as the plain password needed for deriving the new form is at
    // hand just now. If another thread has changed the password since, nothing is written.
    if (PasswordHash::isLegacy(proven) && user->replaceStoredPassword(proven, password)) {
        dirty = true;
    }
}

SessionPtr WebUserManager::authenticateRefreshToken(const std::string& refreshToken, Session::SessionType type,
                                                    uint64_t maxInactivityMinutes, const std::string& ip) {
    const auto digest = PasswordHash::tigerDigest(refreshToken);
    WebUserPtr user;
    uint64_t revocations = 0;
    {
        // Finding and erasing are one step under the write lock, so of two requests with the same
        // token one gets it and the other finds nothing.
        WriteLock l(mutex);
        const auto i = refreshTokens.find(digest);
        if (i == refreshTokens.end()) {
            throw std::runtime_error(invalidRefreshToken);
        }
        const bool expired = i->second.expiresOn < now();
        // The user and the revocation number are copied before the erase ends the life of the
        // entry.
        user = i->second.user;
        revocations = user->getRevocations();
        refreshTokens.erase(i);
        if (expired) {
            throw std::runtime_error(invalidRefreshToken);
        }
    }
    dirty = true;
    // The token is already used up here, so a login refused by createSession does not bring it
    // back.
    return createSession(user, std::string(), type, maxInactivityMinutes, ip, std::string(), revocations);
}

// Returns the token text, of which just the digest is stored. The result is empty when the account
// was deleted or replaced, or when the given session has ended; without a session id the second
// check is skipped.
std::string WebUserManager::createRefreshToken(const WebUserPtr& user, std::optional<uint32_t> sessionId) {
    for (;;) {
        auto token = randomToken();
        {
            WriteLock l(mutex);
            if (!isRegistered(*user) || (sessionId && sessionsById.count(*sessionId) == 0)) {
                return std::string();
            }
            const auto digest = PasswordHash::tigerDigest(token);
            if (!refreshTokens.emplace(digest, RefreshToken{digest, user, now() + refreshTokenLifetimeSeconds, sessionId})
                     .second) {
                // The digest is already taken, so another token is drawn; leaving the block
                // releases the lock before the next round.
                continue;
            }
        }
        // Saved before the client holds it: after a crash the token is its only way back in without
        // the password, and the token its login used up must not come back.
        dirty = true;
        saveChange();
        return token;
    }
}

// Takes Basic credentials, a bearer token or a bare session token. A header without either prefix
// is looked up as a token as a whole.
SessionPtr WebUserManager::authenticateHttpRequest(const std::string& authorization, const std::string& ip) {
    static const std::string basic = "Basic ";
    static const std::string bearer = "Bearer ";

    if (startsWithLonger(authorization, basic)) {
        return authenticateBasic(websocketpp::base64_decode(authorization.substr(basic.size())), ip);
    }

    const auto token = startsWithLonger(authorization, bearer) ? authorization.substr(bearer.size()) : authorization;
    // Basic sessions live in another map, so their digest is not accepted as a token here.
    if (auto session = findSessionByToken(token)) {
        return session;
    }
    throw std::runtime_error("Invalid authorization token (session expired?)");
}

// A Basic client sends its password with each request. The session is therefore found by a digest
// of the credentials, and the costly password check runs just when there is no session for them.
SessionPtr WebUserManager::authenticateBasic(const std::string& credentials, const std::string& ip) {
    const auto digest = basicDigest(credentials);
    {
        ReadLock l(mutex);
        const auto i = basicSessions.find(digest);
        if (i != basicSessions.end()) {
            return i->second;
        }
    }

    // Splits at the first colon, so a password may contain more of them: "web:x:y" is the user
    // "web" with the password "x:y". Without a colon the request fails before an attempt is
    // counted.
    const auto separator = credentials.find(':');
    if (separator == std::string::npos) {
        throw std::runtime_error("Invalid authorization token format");
    }
    return authenticateSession(credentials.substr(0, separator), credentials.substr(separator + 1),
                               Session::TYPE_BASIC_AUTH, basicAuthInactivityMinutes, ip, digest);
}

// A keyed digest, so the map and the session's token hold no readable credentials.
std::string WebUserManager::basicDigest(const std::string& credentials) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), basicKey.data(), static_cast<int>(basicKey.size()),
         reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(), digest, &length);
    std::string encoded;
    return vesk::Base32::encode(digest, length, encoded);
}

SessionPtr WebUserManager::createExtensionSession(const std::string& extensionName) {
    // This administrator is not entered in the users, so no login reaches it and it is not written
    // to the file.
    const auto user = std::make_shared<WebUser>(extensionName, std::string(), true);
    const auto minutes = server.getSettings().getSettingItem(WebServerSettings::DEFAULT_SESSION_IDLE_TIMEOUT).getInt64();
    // No proven password is passed, and the extension type skips the check for a registered
    // account, which this user would fail.
    return createSession(user, std::string(), Session::TYPE_EXTENSION, minutes, "localhost");
}

// Sessions

SessionPtr WebUserManager::createSession(const WebUserPtr& user, const std::string& fixedToken,
                                         Session::SessionType type, uint64_t maxInactivityMinutes,
                                         const std::string& ip, const std::string& provenPassword,
                                         std::optional<uint64_t> tokenRevocations) {
    const bool isBasic = type == Session::TYPE_BASIC_AUTH;
    SessionPtr session;
    for (;;) {
        // Built outside the lock, and again in each round, because a clash of the random token or
        // id needs fresh ones.
        session = std::make_shared<Session>(user, fixedToken.empty() ? randomToken() : fixedToken, type, server,
                                            maxInactivityMinutes, ip);
        WriteLock l(mutex);
        // For a refresh login: the account must still be the registered one, and no revocation may
        // have come since the token was taken.
        if (tokenRevocations && (!isRegistered(*user) || user->getRevocations() != *tokenRevocations)) {
            throw std::runtime_error(invalidRefreshToken);
        }
        // For the other logins: a deleted account is refused, and so is one whose stored password
        // is no longer the one that was checked. Extension users are exempt from the first test.
        if ((type != Session::TYPE_EXTENSION && !isRegistered(*user)) ||
            (!provenPassword.empty() && user->getStoredPassword() != provenPassword)) {
            throw std::runtime_error(invalidCredentials);
        }
        auto& byToken = isBasic ? basicSessions : sessionsByToken;
        if (const auto existing = byToken.find(session->getToken()); existing != byToken.end()) {
            if (isBasic) {
                // The same header logged in on another thread meanwhile.
                return existing->second;
            }
            continue;
        }
        // Nothing is in either map yet at this point, so a new round leaves no half-entered
        // session behind.
        if (sessionsById.count(session->getId()) != 0) {
            continue;
        }
        // Both maps are filled under one lock; removeSession relies on finding a session in both.
        byToken.emplace(session->getToken(), session);
        sessionsById.emplace(session->getId(), session);
        userSessionCount += isUserSession(*session);
        break;
    }

    user->setLastLogin(now());
    user->addSession();
    if (type != Session::TYPE_EXTENSION) {
        // Marks the new login time for a later save instead of writing the file at each login. An
        // extension's user is not in the file.
        dirty = true;
        fire(WebUserManagerListener::UserUpdated(), user);
    }
    fire(WebUserManagerListener::SessionCreated(), session);
    return session;
}

void WebUserManager::removeSession(const SessionPtr& session, bool timedOut) {
    {
        WriteLock l(mutex);
        const auto i = sessionsById.find(session->getId());
        // The pointer is compared as well, because a newer session may have drawn the same id. Of
        // two threads removing one session, the second stops here, so the counters go down once
        // and the events fire once.
        if (i == sessionsById.end() || i->second != session) {
            return;
        }
        sessionsById.erase(i);
        userSessionCount -= isUserSession(*session);
        auto& byToken = session->getSessionType() == Session::TYPE_BASIC_AUTH ? basicSessions : sessionsByToken;
        byToken.erase(session->getToken());
    }
    // Pairs with addSession in createSession; the listeners below see the lowered count.
    session->getUser()->removeSession();
    fire(WebUserManagerListener::UserUpdated(), session->getUser());
    fire(WebUserManagerListener::SessionRemoved(), session, timedOut);
}

// The caller holds the mutex. The address is compared too, so an account deleted and created again
// under its name is not taken for the old one.
bool WebUserManager::isRegistered(const WebUser& user) const {
    const auto i = users.find(user.getUserName());
    return i != users.end() && i->second.get() == &user;
}

SessionPtr WebUserManager::findSessionByToken(const std::string& token) const {
    ReadLock l(mutex);
    const auto i = sessionsByToken.find(token);
    return i == sessionsByToken.end() ? nullptr : i->second;
}

SessionPtr WebUserManager::getSessionById(uint32_t id) const {
    ReadLock l(mutex);
    const auto i = sessionsById.find(id);
    return i == sessionsById.end() ? nullptr : i->second;
}

WebUserManager::SessionList WebUserManager::listSessions() const {
    ReadLock l(mutex);
    SessionList list;
    for (const auto& [id, session] : sessionsById) {
        list.push_back(session);
    }
    return list;
}

int WebUserManager::countUserSessions() const {
    return userSessionCount;
}

// The session leaves the maps first, so createRefreshToken makes no further token for it; then its
// existing tokens go. The socket is not closed here, it just loses the session.
void WebUserManager::logoutSession(const SessionPtr& session) {
    removeSession(session, false);
    removeSessionRefreshTokens(session->getId());
    saveChange();
    if (const auto socket = server.findSocketBySession(session->getId())) {
        resetSocketSession(socket);
    }
}

// Returns a copy, because the caller removes sessions, which takes the write lock and changes the
// map walked here.
WebUserManager::SessionList WebUserManager::collectSessions(const WebUserPtr& user) const {
    ReadLock l(mutex);
    SessionList list;
    for (const auto& [id, session] : sessionsById) {
        if (session->getUser() == user) {
            list.push_back(session);
        }
    }
    return list;
}

void WebUserManager::removeUserSessions(const WebUserPtr& user, const SessionPtr& keepSession) {
    for (const auto& session : collectSessions(user)) {
        // A Basic session is ended even when it is the one to keep: it is found by the digest of
        // the old credentials and would go on accepting them after a password change.
        if (session == keepSession && session->getSessionType() != Session::TYPE_BASIC_AUTH) {
            continue;
        }
        // Out of the maps before the socket is looked for, so a socket attached meanwhile is either
        // found here or refused by its attachment.
        removeSession(session, true);
        if (const auto socket = server.findSocketBySession(session->getId())) {
            socket->close(1000, "Re-authentication required");
        }
    }
}

void WebUserManager::resetSocketSession(const WebSocketPtr& socket) {
    // This reference is declared before the lock and so is released after it; the mutex is a
    // member of the session and must not go first.
    if (const auto session = socket->getSession()) {
        // Beside an attachment of another socket: the socket that the attachment took the session
        // from must not tell the session's modules afterwards that their socket is gone.
        const auto attaching = session->lockAttachment();
        // Looked at again under the lock, since an attachment may have moved the session while
        // this thread waited.
        if (socket->getSession() != session) {
            return;
        }
        // The modules clear their subscriptions before the socket lets the session go, all under
        // the attachment lock.
        session->onSocketDisconnected();
        socket->setSession(nullptr);
    }
}

void WebUserManager::checkExpiredSessions() {
    // Read once before the lock. A session used after that has a later activity time, and the test
    // below keeps the unsigned difference from wrapping around.
    const auto tick = vesk::TimerManager::getTick();
    SessionList expired;
    {
        ReadLock l(mutex);
        for (const auto& [id, session] : sessionsById) {
            const auto limit = session->getMaxInactivity();
            const auto lastActivity = session->getLastActivity();
            // Compared as the idle time, which cannot overflow as the sum with a long limit would.
            if (limit != 0 && tick > lastActivity && tick - lastActivity > limit) {
                expired.push_back(session);
            }
        }
    }
    for (const auto& session : expired) {
        // A session with a socket does not expire, however long it has been idle. The removal
        // waits until the read lock is gone, as it takes the write lock.
        if (!server.findSocketBySession(session->getId())) {
            removeSession(session, true);
            // A socket attached since the look above goes on without the session.
            if (const auto socket = server.findSocketBySession(session->getId())) {
                resetSocketSession(socket);
            }
        }
    }
}

void WebUserManager::removeSessionRefreshTokens(uint32_t sessionId) {
    {
        WriteLock l(mutex);
        for (auto i = refreshTokens.begin(); i != refreshTokens.end();) {
            // A token without a session id equals no id and stays; tokens loaded from a file are
            // of that kind.
            i = i->second.sessionId == sessionId ? refreshTokens.erase(i) : std::next(i);
        }
    }
    dirty = true;
}

void WebUserManager::removeExpiredRefreshTokens() {
    const auto time = now();
    WriteLock l(mutex);
    for (auto i = refreshTokens.begin(); i != refreshTokens.end();) {
        // A token is still good in the very second it expires. The file is not marked for saving,
        // since the loaders skip expired tokens anyway.
        i = i->second.expiresOn < time ? refreshTokens.erase(i) : std::next(i);
    }
}

// Empties the maps in one step, then waits until each session has no holder left but this list.
// Nothing may keep a SessionPtr beyond the server's stop, or the wait does not end. No
// SessionRemoved events are sent.
void WebUserManager::dropSessions() {
    SessionList dropped;
    {
        WriteLock l(mutex);
        for (const auto& [id, session] : sessionsById) {
            dropped.push_back(session);
        }
        sessionsById.clear();
        userSessionCount = 0;
        sessionsByToken.clear();
        basicSessions.clear();
    }
    for (const auto& session : dropped) {
        // The users outlive the server's run: a restarted server counts only the sessions made since.
        session->getUser()->removeSession();
        // The server stopped its threads first, so other holders let go at once.
        while (session.use_count() > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Files

WebUserManager::json WebUserManager::serializeUsers() const {
    json settings = json::object();
    ReadLock l(mutex);
    for (const auto& [name, user] : users) {
        // Without users or tokens the key is missing altogether, which is why loadUsers asks for
        // each key before reading it.
        settings["users"].push_back({{"username", name},
                                     {"password", user->getStoredPassword()},
                                     {"last_login", user->getLastLogin()},
                                     {"permissions", WebUser::accessListToNames(user->getPermissionList())}});
    }
    for (const auto& [digest, token] : refreshTokens) {
        settings["refresh_tokens"].push_back(
            {{"token", digest}, {"username", token.user->getUserName()}, {"expires_on", token.expiresOn}});
    }
    return settings;
}

void WebUserManager::saveChange() {
    // While the server is not running, the change just stays marked as dirty and is left to the
    // SaveSettings event.
    if (!serverRunning) {
        return;
    }
    saveUsers([](const std::string& message) { WebServerManager::logMessage(message, vesk::LogMessage::SEV_ERROR); });
}

void WebUserManager::saveUsers(const ErrorFunction& onError) {
    // One writer at a time, so that an older state cannot overwrite a newer one in the file.
    std::lock_guard<std::mutex> l(saveMutex);
    // Cleared before the data is collected: a change made during the write sets the flag again and
    // is saved next time. Clearing it afterwards would lose that change.
    if (!dirty.exchange(false)) {
        return;
    }
    if (!WebServerSettings::saveSettingFile(serializeUsers(), vesk::Util::UserConfig, fileName, onError,
                                            fileVersion)) {
        // After a failed write the change is still unsaved, so the next save tries again.
        dirty = true;
    }
}

// The caller holds the write lock. A digest that is already present keeps its first entry.
void WebUserManager::addRefreshToken(const std::string& tokenOrDigest, const WebUserPtr& user, int64_t expiresOn) {
    const auto digest = refreshTokenDigest(tokenOrDigest);
    refreshTokens.emplace(digest, RefreshToken{digest, user, expiresOn, std::nullopt});
}

void WebUserManager::loadUsers(const json& settings) {
    // Earlier versions wrote a file without users or tokens as null.
    if (settings.is_null())
        return;
    WebServerSettings::requireSettingsObject(settings);
    // Held for both sections. The users have to be read first, because each token is tied to a
    // user already in the map.
    WriteLock l(mutex);
    if (settings.contains("users")) {
        for (const auto& element : settings.at("users")) {
            const auto name = element.at("username").get<std::string>();
            const auto password = element.at("password").get<std::string>();
            if (name.empty() || password.empty()) {
                continue;
            }
            const auto permissions = element.at("permissions").get<std::vector<std::string>>();
            const auto lastLogin = JsonFields::parseInt64("last_login", element.at("last_login"), false);

            // Created with an empty password, so nothing is derived before the stored form is put
            // in.
            auto user = std::make_shared<WebUser>(name, std::string());
            // A plain password was found in the file; the dirty flag makes the next save replace
            // it with its derived form.
            if (user->loadStoredPassword(password)) {
                dirty = true;
            } else if (!PasswordHash::isDerived(password) && !PasswordHash::isLegacy(password)) {
                WebServerManager::logMessage("The stored password of the web user " + name +
                                                 " is damaged: the user can log in once a new password is set",
                                             vesk::LogMessage::SEV_WARNING);
            }
            user->setLastLogin(lastLogin);
            user->setPermissions(permissions);
            // Of two entries with the same name the first one stays.
            users.emplace(name, user);
        }
    }
    if (settings.contains("refresh_tokens")) {
        for (const auto& element : settings.at("refresh_tokens")) {
            const auto token = element.at("token").get<std::string>();
            const auto name = element.at("username").get<std::string>();
            const auto expiresOn = JsonFields::parseInt64("expires_on", element.at("expires_on"), false);
            const auto user = users.find(name);
            // Skips tokens that have expired or whose user is gone, so each token kept has an
            // owner.
            if (token.empty() || name.empty() || expiresOn < now() || user == users.end()) {
                continue;
            }
            addRefreshToken(token, user->second, expiresOn);
        }
    }
}

void WebUserManager::loadLegacyUsers(vesk::SimpleXML& xml) {
    {
        WriteLock l(mutex);
        if (xml.findChild("WebUsers")) {
            xml.stepIn();
            while (xml.findChild("WebUser")) {
                const auto name = xml.getChildAttrib("Username");
                const auto password = xml.getChildAttrib("Password");
                // A user already loaded wins over the one in the old file.
                if (name.empty() || password.empty() || users.count(name) != 0) {
                    continue;
                }
                const auto permissions = xml.getChildAttrib("Permissions");
                auto user = std::make_shared<WebUser>(name, std::string(), permissions.empty());
                // The result is not needed here, since the import marks everything for saving at
                // its end.
                user->loadStoredPassword(password);
                user->setLastLogin(std::atoi(xml.getChildAttrib("LastLogin").c_str()));
                if (permissions.empty()) {
                    // Older files meant an administrator by no permissions at all.
                    WebServerManager::logMessage("The web user " + name + " was imported as an administrator",
                                                 vesk::LogMessage::SEV_WARNING);
                } else {
                    user->setPermissionsFromText(permissions);
                }
                users.emplace(name, user);
            }
            // Back to the parent level, because the tokens are a sibling of the users and not a
            // child.
            xml.stepUp();

            if (xml.findChild("RefreshTokens")) {
                xml.stepIn();
                while (xml.findChild("TokenInfo")) {
                    const auto token = xml.getChildAttrib("Token");
                    const auto name = xml.getChildAttrib("Username");
                    // A missing or unreadable time becomes 0, which lies in the past, so the token
                    // is skipped below.
                    const auto expiresOn = std::strtoll(xml.getChildAttrib("ExpiresOn").c_str(), nullptr, 10);
                    const auto user = users.find(name);
                    if (token.empty() || name.empty() || expiresOn < now() || user == users.end()) {
                        continue;
                    }
                    addRefreshToken(token, user->second, expiresOn);
                }
                xml.stepUp();
            }
        }
    }
    // Leaves the reader at the start of this level for whoever searches it next.
    xml.resetCurrentChild();
    dirty = true;
}

// Server events

void WebUserManager::on(Started) noexcept {
    // From here on saveChange writes each change at once.
    serverRunning = true;
    expiryTimer = server.createTimer(
        [this] {
            checkExpiredSessions();
            removeExpiredRefreshTokens();
        },
        expiryIntervalMillis);
    expiryTimer->start(false);
}

void WebUserManager::on(Stopped) noexcept {
    serverRunning = false;
    if (expiryTimer) {
        // The timer goes before the sessions: its task holds session pointers while it runs, and
        // dropSessions waits for such holders.
        expiryTimer->stop(true);
    }
    expiryTimer.reset();
    dropSessions();
}

void WebUserManager::on(LoadLegacySettings, vesk::SimpleXML& xml) noexcept {
    // The handler is noexcept, so an exception leaving it would end the program; a failed import
    // is logged, and what was read before the failure stays.
    try {
        loadLegacyUsers(xml);
    } catch (const std::exception& e) {
        WebServerManager::logMessage(std::string("Failed to import the legacy web users: ") + e.what(),
                                     vesk::LogMessage::SEV_ERROR);
    }
}

void WebUserManager::on(LoadSettings, const ErrorFunction& onError) noexcept {
    // Moved in from the old settings directory first, so that a file found there counts as present.
    const auto path = vesk::Util::getPath(vesk::Util::UserConfig) + fileName;
    vesk::Util::migrateSettingsFile(path);
    const bool present = vesk::Util::fileExists(path);
    const bool loaded = WebServerSettings::loadSettingFile(
        vesk::Util::UserConfig, fileName, [this](const json& settings, int) { loadUsers(settings); }, onError,
        fileVersion);
    // Set only when the file exists but could not be loaded, which tells that case apart from a
    // first start without a file.
    usersFileUnreadable = present && !loaded;
}

void WebUserManager::on(SaveSettings, const ErrorFunction& onError) noexcept {
    // Saves whether or not the server runs, which picks up changes that saveChange passed over,
    // and reports errors to the caller instead of the log.
    saveUsers(onError);
}

void WebUserManager::on(SocketDisconnected, const WebSocketPtr& socket) noexcept {
    // Ends the link between socket and session but not the session: its client may attach another
    // socket until the session expires.
    resetSocketSession(socket);
}

} // namespace webserver
