/*
 * Runs a conversation with one user, sending over a direct connection when there is one and
 * through a hub otherwise. ccpmState moves from DISCONNECTED to CONNECTING in startCC, then to
 * CONNECTED in CCPMConnected or back through endCcpmAttempt on failure, timeout or the user
 * leaving. Hub events mostly schedule delayed checks, which correct the hub in use and may start a
 * connection on their own. Messages and most status lines go into the cache first and are then
 * fired to the listeners.
 */
#include "PrivateChat.h"

#include "AdcCommand.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "CryptoManager.h"
#include "LogManager.h"
#include "OnlineUser.h"
#include "ResourceManager.h"
#include "SettingsManager.h"

#include <iterator>

namespace vesk {

namespace {

constexpr uint64_t userCheckDelayMs = 1000;
constexpr uint64_t autoConnectDelayMs = 1000;
// Longer than userCheckDelayMs, so after a user update checkUser is due two seconds before the
// automatic connection attempt, which then starts from a hub hint already corrected.
constexpr uint64_t autoConnectAfterUpdateMs = 3000;
// History comes from the end of the log only, however long the file.
constexpr size_t historyBytes = 16 * 1024;

ClientManager& registry() { return *ClientManager::getInstance(); }
SettingsManager& settings() { return *SettingsManager::getInstance(); }

} // namespace

// hubUrl points into hubUrls, which must therefore be declared before it in the class. Nodes of a
// std::set do not move, so the pointer stays good as later hints are inserted.
PrivateChat::PrivateChat(const HintedUser& hintedUser, PrivateChatConnectionPtr connection)
    : cache(SettingsManager::PmMessageCache), user(hintedUser.user), online(user->isSet(User::ONLINE)),
      hubUrl(&*hubUrls.insert(hintedUser.hint).first), hubName(registry().getHubName(hintedUser.hint)),
      uc(std::move(connection)) {
    if (uc) {
        // The manager hears a connection it hands over and passes its events on.
        ccpmState = CONNECTED;
    } else {
        delayEvents.addEvent(CCPM_AUTO, [this] { checkAlwaysCCPM(); }, autoConnectDelayMs);
        checkCCPMHubBlocked();
    }
    // No listener can have been added to the chat yet, so lines written during construction are
    // seen through the cache and not through an event.
    loadHistory();
    checkIgnored();
}

void PrivateChat::listenToHubs() {
    registry().addListener(this);
}

PrivateChat::~PrivateChat() {
    // A delayed check under way may still start an attempt: it ends before the token is unregistered.
    delayEvents.stop();
    registry().removeListener(this);
    if (listening && uc)
        uc->removeListener(this);
    unregisterCcpmToken(ccpmToken);
}

const std::string& PrivateChat::getHubUrl() const noexcept {
    std::lock_guard<std::mutex> l(cs);
    return *hubUrl;
}

HintedUser PrivateChat::getHintedUser() const { return HintedUser(user, getHubUrl()); }

// Returns a copy, unlike getHubUrl: setHubUrl overwrites hubName in place, so a reference could
// change under its reader once the lock is gone.
std::string PrivateChat::getHubName() const {
    std::lock_guard<std::mutex> l(cs);
    return hubName;
}

std::pair<std::string, bool> PrivateChat::getCcpmEncryption() const {
    // The local copy keeps the connection alive for both calls below, even if another thread drops
    // it from the chat in between.
    const auto connection = getConnection();
    if (!connection)
        return {};
    return {connection->getEncryptionInfo(), connection->isTrusted()};
}

PrivateChatConnectionPtr PrivateChat::getConnection() const noexcept {
    std::lock_guard<std::mutex> l(cs);
    return uc;
}

void PrivateChat::setHubUrl(const std::string& url) {
    // The name is looked up before cs is taken and the event fires after it is released: cs is not
    // recursive, so a listener calling getHubUrl under it would block for good.
    const auto name = registry().getHubName(url);
    {
        std::lock_guard<std::mutex> l(cs);
        hubUrl = &*hubUrls.insert(url).first;
        hubName = name;
    }
    fire(PrivateChatListener::UserUpdated(), this);
}

void PrivateChat::serverStatus(const std::string& line, LogMessage::Severity severity) {
    statusMessage(line, severity, LogMessage::TYPE_SERVER);
}

void PrivateChat::statusMessage(const std::string& line, LogMessage::Severity severity, LogMessage::Type type,
                                const std::string& label, const std::string& owner) noexcept {
    auto message = std::make_shared<LogMessage>(line, severity, type, label);
    // Lines meant for one owner, and those of type PRIVATE or SPAM, reach the listeners but are
    // not kept. A line from serverStatus has no owner and TYPE_SERVER, so it is cached.
    if (owner.empty() && type != LogMessage::TYPE_PRIVATE && type != LogMessage::TYPE_SPAM)
        cache.addMessage(MessageCache::Message(message));
    fire(PrivateChatListener::StatusMessage(), this, message, owner);
}

size_t PrivateChat::clearCache() noexcept {
    const auto removed = cache.clear();
    if (removed > 0)
        fire(PrivateChatListener::MessagesCleared(), this);
    return removed;
}

std::pair<int, int> PrivateChat::setRead() noexcept {
    const auto unread = cache.setRead();
    // The second count alone decides whether the peer is told; marking only entries of the first
    // count as read fires the event but sends nothing.
    if (unread.second > 0)
        sendPmInfo(MSG_SEEN);
    if (unread.first > 0 || unread.second > 0)
        fire(PrivateChatListener::MessagesRead(), this);
    return unread;
}

void PrivateChat::handleMessage(const ChatMessagePtr& message) {
    const auto& replyTo = message->getReplyTo();
    if (replyTo) {
        const auto messageHub = replyTo->getHubUrl();
        // The chat follows the user to the hub the message came through, so that answers go the
        // same way. The status line is left out while a direct connection carries the messages, as
        // the hub then makes no difference to them.
        if (messageHub != getHubUrl()) {
            if (ccpmState != CONNECTED)
                serverStatus(formatText(text(ResourceManager::MessagesSentThroughRemote),
                                        registry().getHubName(messageHub)));
            setHubUrl(messageHub);
            fire(PrivateChatListener::UserUpdated(), this);
        }
    }
    if (settings().getBool(SettingsManager::LogPrivateChat))
        logMessage(message);
    cache.addMessage(MessageCache::Message(message));
    fire(PrivateChatListener::PrivateMessage(), this, message);
}

bool PrivateChat::sendMessageHooked(const OutgoingChatMessage& message, std::string& error) {
    // Listeners are only told of the command; the text still goes on to be sent below.
    if (!message.text.empty() && message.text.front() == '/')
        fire(PrivateChatListener::ChatCommand(), this, message);
    if (ccpmState == CONNECTED) {
        // The connection may be dropped between the state check and this call; the message then
        // goes through the hub.
        if (const auto connection = getConnection())
            return connection->sendPrivateMessageHooked(message, error);
    }
    return registry().sendPrivateMessage(getHintedUser(), message, error, true);
}

void PrivateChat::sendPmInfo(uint8_t info) {
    // Indexed by PMInfo, so the order must match that enum: NO_AUTOCONNECT is 3 and gives "AC0".
    // Values from 5 up are turned away before the array is read.
    static const char* const params[] = {"SN1", "TP1", "TP0", "AC0", "QU1"};
    if (info >= std::size(params) || ccpmState != CONNECTED)
        return;
    const auto connection = getConnection();
    if (!connection || !connection->supportsPmInfo())
        return;
    AdcCommand command(AdcCommand::CMD_PMI, AdcCommand::TYPE_CLIENT);
    command.addParam(params[info]);
    connection->send(command);
}

void PrivateChat::on(PrivateChatConnectionListener::PrivateMessage, PrivateChatConnection*,
                     const ChatMessagePtr& message) noexcept {
    handleMessage(message);
}

void PrivateChat::on(PrivateChatConnectionListener::AdcPmi, PrivateChatConnection*,
                     const AdcCommand& command) noexcept {
    handlePmInfo(command);
}

void PrivateChat::handlePmInfo(const AdcCommand& command) {
    std::string value;
    uint8_t info;
    if (command.hasFlag("SN", 0)) {
        info = MSG_SEEN;
    } else if (command.getParam("TP", 0, value)) {
        // "TP1" gives the value "1" and so TYPING_ON; another value counts as TYPING_OFF.
        info = value == "1" ? TYPING_ON : TYPING_OFF;
    } else if (command.getParam("AC", 0, value)) {
        // The peer can switch automatic connecting back on as well as off: only the value "1"
        // allows it.
        allowAutoCCPM = value == "1";
        info = NO_AUTOCONNECT;
    } else if (command.hasFlag("QU", 0)) {
        info = QUIT;
    } else {
        return;
    }
    fire(PrivateChatListener::PMStatus(), this, info);
}

void PrivateChat::startCC() {
    if (!user->isSet(User::ONLINE))
        return;
    std::string token;
    std::string previous;
    {
        // The state and the token change together under cs. Otherwise endCcpmAttempt on another
        // thread could see CONNECTING and take the token of an earlier attempt, leaving the new
        // one registered.
        std::lock_guard<std::mutex> l(cs);
        uint8_t expected = DISCONNECTED;
        if (!ccpmState.compare_exchange_strong(expected, CONNECTING))
            return;
        token = ConnectionManager::getInstance()->tokens.createToken(ClientManager::CONNECTION_TYPE_PM);
        previous = std::exchange(ccpmToken, token);
    }
    // A token from an attempt that did connect is still stored here, because endCcpmAttempt takes
    // it only out of CONNECTING.
    unregisterCcpmToken(previous);
    const auto hint = getHubUrl();
    auto usedHub = hint;
    std::string error;
    bool protocolError = false;
    const bool requested = registry().connect(HintedUser(user, hint), token, true, error, usedHub, protocolError,
                                              ClientManager::CONNECTION_TYPE_PM);
    if (usedHub != hint)
        setHubUrl(usedHub);
    // A protocol error will not go away by trying again, so checkAlwaysCCPM stops; a later attempt
    // without one allows it again.
    allowAutoCCPM = !protocolError;

    // Success means only that the request went out. The state stays CONNECTING until
    // CCPMConnected, the timeout or the user going offline ends the attempt.
    if (requested) {
        serverStatus(text(ResourceManager::CcpmEstablishing));
        fire(PrivateChatListener::CCPMStatusUpdated(), this);
        delayEvents.addEvent(CCPM_TIMEOUT, [this] { checkCCPMTimeout(); }, ccpmTimeoutMs);
    } else {
        endCcpmAttempt();
        if (!error.empty())
            serverStatus(error, LogMessage::SEV_ERROR);
    }
}

void PrivateChat::checkCCPMTimeout() {
    // CCPMConnected does not cancel the timer, so this also runs after a success; the state is
    // then no longer CONNECTING and nothing happens.
    if (!endCcpmAttempt())
        return;
    // The line goes before the state is shown, as for every other change of the channel.
    serverStatus(text(ResourceManager::CcpmTimeout), LogMessage::SEV_WARNING);
    fire(PrivateChatListener::CCPMStatusUpdated(), this);
}

void PrivateChat::CCPMConnected(const PrivateChatConnectionPtr& connection, bool listen) {
    PrivateChatConnectionPtr previous;
    bool heardPrevious;
    {
        std::lock_guard<std::mutex> l(cs);
        previous = uc;
        heardPrevious = listening;
        uc = connection;
        listening = listen;
    }
    // Set after uc, so a thread that sees CONNECTED for a new connection also finds that
    // connection in getConnection.
    ccpmState = CONNECTED;
    // Listener changes happen outside cs. If the chat heard connection A and now gets B, it leaves
    // A; given A again with listen false, it leaves A as well, since the caller now passes the
    // events on.
    if (previous && heardPrevious && (previous != connection || !listen))
        previous->removeListener(this);
    if (listen)
        connection->addListener(this);
    serverStatus(text(ResourceManager::CcpmEstablished));
    fire(PrivateChatListener::CCPMStatusUpdated(), this);
}

void PrivateChat::CCPMDisconnected() {
    uint8_t expected = CONNECTED;
    // Only the first call for a connection gets past here. After closeCC with now set, or
    // releaseConnection, the state is already DISCONNECTED, so a late event writes no line and
    // schedules no new attempt.
    if (!ccpmState.compare_exchange_strong(expected, DISCONNECTED))
        return;
    dropConnection();
    serverStatus(text(ResourceManager::CcpmDisconnected));
    fire(PrivateChatListener::CCPMStatusUpdated(), this);
    delayEvents.addEvent(CCPM_AUTO, [this] { checkAlwaysCCPM(); }, autoConnectDelayMs);
}

PrivateChatConnectionPtr PrivateChat::dropConnection() {
    PrivateChatConnectionPtr connection;
    bool heard;
    {
        std::lock_guard<std::mutex> l(cs);
        // Taking uc and clearing listening in one step means that of two threads dropping at once,
        // only one gets the connection and removes the listener.
        connection.swap(uc);
        heard = listening;
        listening = false;
    }
    if (connection && heard)
        connection->removeListener(this);
    return connection;
}

bool PrivateChat::endCcpmAttempt() {
    std::string token;
    {
        std::lock_guard<std::mutex> l(cs);
        uint8_t expected = CONNECTING;
        // Of a timeout, a failure and the user leaving, just one wins this exchange, so an attempt
        // is ended and reported once.
        if (!ccpmState.compare_exchange_strong(expected, DISCONNECTED))
            return false;
        token.swap(ccpmToken);
    }
    unregisterCcpmToken(token);
    return true;
}

// A connection that came with the token has its item, which unregisters it too: no harm done.
void PrivateChat::unregisterCcpmToken(const std::string& token) {
    // The token is empty when no attempt was made or its end already took it.
    if (auto* connections = ConnectionManager::getInstance(); connections && !token.empty())
        connections->tokens.removeToken(token);
}

PrivateChatConnectionPtr PrivateChat::releaseConnection() {
    // Comes first so that a CCPMDisconnected arriving meanwhile finds nothing to do; the
    // connection itself is left open for the caller.
    ccpmState = DISCONNECTED;
    return dropConnection();
}

void PrivateChat::stopDelayedChecks() {
    delayEvents.stop();
}

void PrivateChat::closeCC(bool now, bool noAutoConnect) {
    if (ccpmState != CONNECTED)
        return;
    const auto connection = getConnection();
    if (!connection)
        return;
    if (noAutoConnect) {
        // Sent before disconnect, and while the state is still CONNECTED, because sendPmInfo
        // refuses to send otherwise.
        sendPmInfo(NO_AUTOCONNECT);
        allowAutoCCPM = false;
        if (connection->hasSocket())
            connection->disconnect(false);
    } else if (connection->hasSocket()) {
        connection->disconnect(now);
    }
    // Without now, the state stays CONNECTED and the connection is kept until CCPMDisconnected
    // reports its end.
    if (now) {
        ccpmState = DISCONNECTED;
        dropConnection();
    }
}

void PrivateChat::checkAlwaysCCPM() {
    if (!settings().getBool(SettingsManager::AlwaysCCPM) || !CryptoManager::getInstance()->isTlsAvailable() ||
        !user->isSet(User::TLS) || !user->isSet(User::CCPM))
        return;
    if (!allowAutoCCPM || ccpmState != DISCONNECTED) {
        // A working connection shows that the peer can be reached, so automatic connecting is
        // allowed again for when it ends.
        if (ccpmState == CONNECTED)
            allowAutoCCPM = true;
        return;
    }
    startCC();
    // The old count is compared: 0, 1 and 2 keep automatic connecting on, and the fourth attempt,
    // seeing 3, turns it off. The check before it keeps a protocol error found by startCC from
    // being overwritten.
    if (allowAutoCCPM)
        allowAutoCCPM = ccpmAttempts++ <= 2;
}

// Warns that the hub seems to keep direct connections from working. That is concluded when both
// sides have TLS and the user's application text matches, yet the identity on this hub does not
// list "CCPM". Nothing is said when checkAlwaysCCPM is going to try anyway.
void PrivateChat::checkCCPMHubBlocked() {
    if (user->isSet(User::NMDC) || ccpmState == CONNECTED)
        return;
    const bool tls = CryptoManager::getInstance() && CryptoManager::getInstance()->isTlsAvailable();
    if (tls && user->isSet(User::TLS) && user->isSet(User::CCPM) && settings().getBool(SettingsManager::AlwaysCCPM))
        return;
    const auto online = registry().findOnlineUser(getHintedUser(), false);
    if (!online)
        return;
    const auto& identity = online->getIdentity();
    if (identity.supports("CCPM") || !user->isSet(User::TLS) || !tls ||
        identity.getApplication().find("Torvane") == std::string::npos)
        return;
    const auto warning = formatText(text(ResourceManager::CcpmBlockedWarning), getHubName());
    const auto& advice = text(user->isSet(User::CCPM) ? ResourceManager::OtherCcpmSupported
                                                      : ResourceManager::OtherMeansCommunication);
    statusMessage(warning + "\r\n\r\n" + advice, LogMessage::SEV_WARNING, LogMessage::TYPE_SYSTEM);
}

void PrivateChat::onUserUpdated(const OnlineUser& online) {
    if (online.getUser() != user)
        return;
    delayEvents.addEvent(USER_CHECK, [this] { checkUser(); }, userCheckDelayMs);
    delayEvents.addEvent(CCPM_AUTO, [this] { checkAlwaysCCPM(); }, autoConnectAfterUpdateMs);
}

void PrivateChat::on(ClientManagerListener::UserConnected, const OnlineUser& online, bool) noexcept {
    onUserUpdated(online);
}

void PrivateChat::on(ClientManagerListener::UserUpdated, const OnlineUser& online) noexcept {
    onUserUpdated(online);
}

void PrivateChat::on(ClientManagerListener::UserDisconnected, const UserPtr& left, bool wentOffline) noexcept {
    if (left != user)
        return;
    // The user left one hub but is still on another: the chat may need a new hub, yet a direct
    // connection or an attempt under way goes on.
    if (!wentOffline) {
        delayEvents.addEvent(USER_CHECK, [this] {
            checkUserHub(true);
            fire(PrivateChatListener::UserUpdated(), this);
        }, userCheckDelayMs);
        return;
    }
    delayEvents.removeEvent(USER_CHECK);
    // endCcpmAttempt acts only on CONNECTING and closeCC only on CONNECTED, so the two calls
    // together cover both states.
    if (endCcpmAttempt())
        delayEvents.removeEvent(CCPM_TIMEOUT);
    closeCC(true, false);
    // Clears what an earlier refusal or failed attempts left behind, so the user's return starts
    // afresh.
    allowAutoCCPM = true;
    online = false;
    fire(PrivateChatListener::UserUpdated(), this);
    serverStatus(text(ResourceManager::UserWentOffline));
}

void PrivateChat::checkUser() {
    // Updates come often, but the line is written only for the first one after the user was
    // offline, as online is set right after it.
    if (!online) {
        const auto hinted = getHintedUser();
        serverStatus(text(ResourceManager::UserWentOnline) + " [" + registry().getNicksText(hinted) + " - " +
                     registry().getHubNamesText(hinted) + "]");
        online = true;
    }
    checkUserHub(false);
    fire(PrivateChatListener::UserUpdated(), this);
}

// Keeps the current hub while the user is still on it. With a hint of hub A and the user now on B
// and C, the chat moves to whichever is listed first; with no hubs at all, the old hint stays.
void PrivateChat::checkUserHub(bool wentOffline) {
    const auto hubs = registry().getHubs(user->getCID());
    if (hubs.empty())
        return;
    const auto hint = getHubUrl();
    for (const auto& hub : hubs) {
        if (hub.first == hint)
            return;
    }
    const auto& [newUrl, newName] = hubs.front();
    if (ccpmState != CONNECTED) {
        serverStatus(wentOffline ? formatText(text(ResourceManager::UserOfflinePmChange), getHubName(), newName)
                                 : formatText(text(ResourceManager::MessagesSentThrough), newName));
    }
    setHubUrl(newUrl);
    std::lock_guard<std::mutex> l(cs);
    hubName = newName;
}

void PrivateChat::close() {
    fire(PrivateChatListener::Close(), this);
    if (ccpmState == CONNECTED) {
        const auto connection = getConnection();
        // A peer that understands the message is told, and its connection stays with the chat for
        // releaseConnection to hand out. Other connections are closed at once, leaving nothing to
        // release.
        if (connection && connection->supportsPmInfo()) {
            sendPmInfo(QUIT);
        } else if (connection) {
            closeCC(true, false);
        }
    }
    LogManager::getInstance()->removePmLogPath(user->getCID());
}

void PrivateChat::checkIgnored() {
    if (user->isSet(User::IGNORED))
        statusMessage(text(ResourceManager::PmIgnoreInfo), LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM);
}

void PrivateChat::fillLogParams(ParameterMap& params) const {
    const auto hinted = getHintedUser();
    // Values are given as functions, so the registry is asked only when one is used. They capture
    // a copy of the hinted user and not the chat, and so do not depend on its lifetime.
    params["hubNI"] = std::function<std::string()>([hinted] {
        return Util::listToString(registry().getHubNames(hinted.user->getCID()), false, true);
    });
    params["hubURL"] = std::function<std::string()>([hinted] { return hinted.hint; });
    params["userCID"] = std::function<std::string()>([hinted] { return hinted.user->getCID().toBase32(); });
    params["userNI"] = std::function<std::string()>([hinted] { return registry().getNick(hinted.user, hinted.hint); });
    params["myCID"] = std::function<std::string()>([] { return registry().getOwnUser()->getCID().toBase32(); });
}

void PrivateChat::logMessage(const ChatMessagePtr& message) const {
    ParameterMap params;
    params["message"] = message->format();
    fillLogParams(params);
    LogManager::getInstance()->logPrivateChat(user->getCID(), user->isSet(User::NMDC), params);
}

std::string PrivateChat::getHistoryPath() const {
    ParameterMap params;
    fillLogParams(params);
    return LogManager::getInstance()->getPmLogPath(user->getCID(), user->isSet(User::NMDC), params, true);
}

void PrivateChat::loadHistory() {
    const int lines = settings().getInt(SettingsManager::PMLogLines);
    // Zero or less turns history off; the check must also come before the cast, which would make
    // -1 a huge line count.
    if (lines <= 0)
        return;
    const auto history = LogManager::readLastLines(getHistoryPath(), static_cast<size_t>(lines), historyBytes);
    if (history.empty())
        return;
    // All the lines read become a single cache entry, added directly and without an event.
    cache.addMessage(MessageCache::Message(
        std::make_shared<LogMessage>(history, LogMessage::SEV_INFO, LogMessage::TYPE_HISTORY, "", true)));
}

std::string PrivateChat::ccpmStateToString(uint8_t state) {
    switch (state) {
        case CONNECTING: return text(ResourceManager::Connecting);
        case CONNECTED: return text(ResourceManager::Connected);
        case DISCONNECTED: return text(ResourceManager::Disconnected);
        // The parameter is a plain number, so a value outside the enum is possible and gives an
        // empty text.
        default: return {};
    }
}

} // namespace vesk
