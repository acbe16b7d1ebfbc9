#include "Client.h"

#include "BufferedSocket.h"
#include "ChatMessage.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "DebugManager.h"
#include "FavoriteManager.h"
#include "LogManager.h"
#include "OnlineUser.h"
#include "OutgoingChatMessage.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "SimpleXMLWriter.h"
#include "TimerManager.h"
#include "Utf8.h"
#include "UserCommand.h"
#include "Util.h"

#include <algorithm>
#include <limits>

namespace vesk {

std::array<std::atomic<long>, 8> Client::allCounts{};
std::array<std::atomic<long>, 8> Client::sharingCounts{};
std::atomic<uint32_t> Client::idCounter{0};

namespace {

std::vector<std::string> withHub(std::vector<std::string> hubs, const std::string& hubUrl) {
    hubs.push_back(hubUrl);
    return hubs;
}

// The incoming connection modes that accept no connection.
constexpr int INCOMING_DISABLED = -1;
constexpr int INCOMING_PASSIVE = 2;

bool isIncomingActive(int mode) { return mode != INCOMING_PASSIVE && mode != INCOMING_DISABLED; }

// Longer than any address with its port.
constexpr size_t MAX_FLOOD_KEY = 64;

// Our output that a hub may leave unread: room for the largest filter a hub can ask of a share of
// millions of files, far beyond what a hub that reads ever lets wait.
constexpr size_t MAX_UNREAD_OUTPUT = 16 << 20;

// No hub's name comes near this.
constexpr size_t MAX_HUB_NAME_LENGTH = 1024;

// The flood counters keep the key with every attempt, and a key may be hub text as long as a line
// (a passive searcher's nick, the port of a request): a longer one is counted by its hash.
std::string floodCounterKey(const std::string& key) {
    if (key.size() <= MAX_FLOOD_KEY)
        return key;
    return key.substr(0, MAX_FLOOD_KEY) + '#' + std::to_string(std::hash<std::string>()(key));
}

// The hub's lines for the protocol trace; nothing is built while no one listens.
void reportHubTraffic(const Client& client, const char* data, size_t length,
                      DebugManagerListener::DirectionValue direction) {
    if (DebugManager::isListened())
        DebugManager::announce(std::string(data, length), DebugManagerListener::KIND_HUB, direction,
                               client.getIpPort());
}

} // namespace

// Hub addresses match without letter case, so "KP" must pin too, and spellings equal but for case
// must pin alike: the last "kp" in any letter case wins. Read segment by segment, so that a
// parameter without "=" before it does not swallow the pin.
std::string Client::keyprintOf(const std::string& hubUrl) {
    std::string protocol, host, port, path, query, fragment;
    Util::decodeUrl(hubUrl, protocol, host, port, path, query, fragment);
    std::string keyprint;
    std::string::size_type start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const auto equals = query.find('=', start);
        if (equals < end && Util::compareNoCase(query.substr(start, equals - start), "kp") == 0 && equals + 1 < end)
            keyprint = query.substr(equals + 1, end - equals - 1);
        start = end + 1;
    }
    return keyprint;
}

Client::Client(const std::string& hubUrl, char separator, const ClientPtr& predecessor)
    : myIdentity(ClientManager::getInstance()->getOwnUser(), 0), cache(SettingsManager::HubMessageCache),
      uniqueId(predecessor ? predecessor->uniqueId : ++idCounter),
      redirectedFrom(predecessor ? withHub(predecessor->redirectedFrom, predecessor->hubUrl)
                                 : std::vector<std::string>()),
      hubUrl(hubUrl), separator(separator) {
    std::string protocol, path, query, fragment;
    Util::decodeUrl(hubUrl, protocol, address, port, path, query, fragment);
    keyprint = keyprintOf(hubUrl);
}

void Client::startListening() {
    TimerManager::getInstance()->addListener(this);
    ShareManager::getInstance()->addListener(this);
}

Client::~Client() = default;

std::string Client::getHubName() const noexcept {
    auto name = hubIdentity.getNick();
    return name.empty() ? hubUrl : name;
}

bool Client::isOp() const noexcept { return myIdentity.isOp(); }

bool Client::directSearch(const OnlineUserPtr&, const SearchPtr&, std::string&) { return false; }

void Client::connect(bool withKeyprint) {
    Lock connecting(connectCS);
    if (!releaseSocket(nullptr))
        return;

    {
        Lock l(redirectCS);
        redirectUrl.clear();
    }
    autoReconnect = true;
    reconnDelay = 120 + Util::rand() % 60;
    reloadSettings(true);
    myIdentity = Identity(ClientManager::getInstance()->getOwnUser(), 0);
    hubIdentity = Identity();

    setConnectState(STATE_CONNECTING);
    try {
        if (!startSocket(withKeyprint)) {
            setConnectState(STATE_DISCONNECTED);
            return;
        }
    } catch (const Exception& e) {
        setConnectState(STATE_DISCONNECTED);
        fire(ClientListener::Failed(), hubUrl, e.getError());
    }
    lastActivity = TimerManager::getTick();
}

bool Client::startSocket(bool withKeyprint) {
    const bool secure = CoreUtil::isSecureHub(hubUrl);
    const bool allowUntrusted = SettingsManager::getInstance()->getBool(SettingsManager::AllowUntrustedHubs);
    // Held until the socket runs: a shut-down meanwhile would start a second thread on it, and its
    // own could delete it under us. Checked here: a shut-down client has no one left to close it.
    Lock l(socketCS);
    if (shutDown)
        return false;
    sock = new BufferedSocket(separator, isV4Only());
    sock->addListener(this);
    sock->connect(AddressInfo(address, AddressInfo::HostName), port, secure, allowUntrusted, true,
                  withKeyprint ? keyprint : std::string());
    return true;
}

bool Client::connectIfDisconnected(bool withKeyprint) {
    Lock connecting(connectCS);
    if (getConnectState() != STATE_DISCONNECTED)
        return false;
    connect(withKeyprint);
    return true;
}

void Client::disconnect(bool graceless) {
    Lock l(socketCS);
    if (sock)
        sock->disconnect(graceless);
}

void Client::reconnect() {
    disconnect(true);
    autoReconnect = true;
    reconnDelay = 0;
}

bool Client::releaseSocket(std::function<void()> cleanup) {
    connectState.exchange(STATE_DISCONNECTED);
    BufferedSocket* released;
    {
        Lock l(socketCS);
        // After the shut-down the socket is its cleanup's, and no new one may come.
        if (shutDown && !cleanup)
            return false;
        released = sock;
        if (!cleanup)
            sock = nullptr;
    }
    if (released) {
        released->removeListener(this);
        released->shutdown(std::move(cleanup));
    }
    return true;
}

void Client::removeHubUserCommands() {
    if (auto* favorites = FavoriteManager::getInstance())
        favorites->removeHubUserCommands(hubUrl);
}

void Client::shutdown(ClientPtr self, bool redirect) {
    {
        Lock l(socketCS);
        shutDown = true;
    }
    if (isConnected())
        removeHubUserCommands();
    TimerManager::getInstance()->removeListener(this);
    ShareManager::getInstance()->removeListener(this);
    if (!redirect)
        fire(ClientListener::Close(), this);

    releaseSocket([this, self, redirect] {
        {
            Lock l(socketCS);
            sock = nullptr;
        }
        if (!redirect)
            cache.clear();
        clearUsers();
        updateCounts(true);
    });
}

void Client::info() {
    callAsync([this] { infoImpl(); });
}

void Client::callAsync(std::function<void()> function) {
    Lock l(socketCS);
    if (!sock)
        return;
    // A reconnect leaves the old socket its queued calls, which may run after the hub was removed
    // and freed; a running call holds the hub.
    sock->queueCall([alive = weak_from_this(), function = std::move(function)] {
        if (const auto self = alive.lock())
            function();
    });
}

void Client::send(const std::string& data) { send(data.data(), data.size()); }

void Client::send(const char* data, size_t length) {
    const uint8_t state = connectState;
    if (state == STATE_CONNECTING || state == STATE_DISCONNECTED)
        return;
    bool unread;
    {
        Lock l(socketCS);
        if (!sock || sock->isDisconnecting())
            return;
        // The socket reads on while it waits to write: a hub that goes on asking while it takes none
        // of the answers would have them all wait in our memory.
        unread = sock->getQueuedBytes() > MAX_UNREAD_OUTPUT;
        if (unread) {
            sock->disconnect(true);
        } else {
            lastActivity = TimerManager::getTick();
            sock->queueWrite(data, length);
        }
    }
    if (unread)
        statusMessage("The hub does not read what we send, disconnecting", LogMessage::SEV_ERROR,
                      LogMessage::TYPE_SERVER);
    else
        reportHubTraffic(*this, data, length, DebugManagerListener::OUTGOING);
}

size_t Client::getQueuedBytes() const {
    Lock l(socketCS);
    return sock ? sock->getQueuedBytes() : 0;
}

void Client::setConnectState(uint8_t state) noexcept {
    if (connectState.exchange(state) != state)
        fire(ClientListener::ConnectStateChanged(), this, state);
}

bool Client::isConnected() const noexcept {
    const uint8_t state = connectState;
    return state != STATE_CONNECTING && state != STATE_DISCONNECTED;
}

bool Client::isSecure() const noexcept {
    Lock l(socketCS);
    return isConnected() && sock && sock->isTls();
}

bool Client::isTrusted() const noexcept {
    Lock l(socketCS);
    return isConnected() && sock && sock->isCertTrusted();
}

std::string Client::getEncryptionInfo() const {
    Lock l(socketCS);
    return isConnected() && sock ? sock->getTlsInfo() : std::string();
}

bool Client::isDisconnecting() const noexcept {
    Lock l(socketCS);
    return sock && sock->isDisconnecting();
}

bool Client::isKeyprintMismatch() const noexcept {
    Lock l(socketCS);
    return sock && !sock->keyprintMatches();
}

bool Client::isActiveV4() const noexcept { return isIncomingActive(getInt(IncomingConnections)); }

bool Client::isActiveV6() const noexcept { return !isV4Only() && isIncomingActive(getInt(IncomingConnections6)); }

bool Client::isSharingHub() const noexcept { return getInt(ShareProfile) != ShareManager::PROFILE_HIDDEN; }

// The detected external address is in force while detection runs: it lives in the overlay only.
std::string Client::getUserIp4() const {
    const auto own = getStr(UserIp);
    return own.empty() ? ConnectivityManager::getInstance()->getStr(SettingsManager::ExternalIp) : own;
}

std::string Client::getUserIp6() const {
    const auto own = getStr(UserIp6);
    return own.empty() ? ConnectivityManager::getInstance()->getStr(SettingsManager::ExternalIp6) : own;
}

int64_t Client::getAvailableBytes() const noexcept {
    Lock l(sharedCS);
    return sharedBytes.get();
}

void Client::replaceShareSize(int64_t before, int64_t after) noexcept {
    Lock l(sharedCS);
    sharedBytes.subtract(before);
    sharedBytes.add(after);
}

void Client::clearShareSizes() noexcept {
    Lock l(sharedCS);
    sharedBytes.clear();
}

std::string Client::getIp() const {
    Lock l(socketCS);
    return ip;
}

std::string Client::getLocalIp() const {
    Lock l(socketCS);
    return localIp;
}

std::string Client::getIpPort() const { return getIp() + ':' + port; }

std::string Client::getRedirectUrl() const {
    Lock l(redirectCS);
    return redirectUrl;
}

std::string Client::getPassword() const {
    Lock l(passwordCS);
    return passwordText;
}

void Client::setPassword(const std::string& value) {
    Lock l(passwordCS);
    passwordText = value;
}

std::string Client::getStr(HubStrSetting setting) const {
    RLock l(settingsCS);
    return HubSettings::getStr(setting);
}

HubSettings::TriState Client::getBool(HubBoolSetting setting) const {
    RLock l(settingsCS);
    return HubSettings::getBool(setting);
}

int32_t Client::getInt(HubIntSetting setting) const {
    RLock l(settingsCS);
    return HubSettings::getInt(setting);
}

void Client::reloadSettings(bool updateNick) {
    auto fresh = SettingsManager::getInstance()->getGlobalHubSettings();
    auto* favorites = FavoriteManager::getInstance();
    const auto favorite = favorites ? favorites->getFavoriteHubEntry(hubUrl) : nullptr;
    const auto favoritePassword = favorite ? favorites->mergeHubSettings(favorite, fresh) : std::string();
    favToken = favorite ? favorite->getToken() : 0;

    auto& nick = fresh.getStr(Nick);
    if (updateNick)
        nick = checkNick(nick);
    bool changed;
    {
        // One write, so that a reload elsewhere cannot bring back the nick this one replaced.
        WLock l(settingsCS);
        // Without a favourite the switches set on the hub live nowhere else.
        if (!favorite)
            fresh.merge(setSwitches);
        if (!updateNick)
            nick = HubSettings::getStr(Nick);
        HubSettings& current = *this;
        changed = current != fresh || current.getStr(Nick) != nick;
        current = fresh;
    }
    // A password corrected in the favourite changes no setting, so it counts on its own. One the hub
    // refused is dropped, and sent again only once the favourite's changes.
    const bool passwordChanged = takeFavoritePassword(favoritePassword);
    if (!changed && !passwordChanged)
        return;

    // A favourite without a password keeps the one typed in; no favourite, no stored password.
    if (!favorite)
        setPassword({});
    else if (!favoritePassword.empty())
        setPassword(favoritePassword);
    // Seconds from a settings file may be any int: the milliseconds are held to what the queue keeps.
    const int64_t minIntervalMs = static_cast<int64_t>(fresh.getInt(MinSearchInterval)) * 1000;
    searchQueue.setMinInterval(static_cast<int32_t>(std::clamp<int64_t>(
        minIntervalMs, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
    fire(ClientListener::SettingsUpdated(), this);
}

bool Client::takeFavoritePassword(const std::string& password) {
    Lock l(passwordCS);
    if (password == lastFavoritePassword)
        return false;
    lastFavoritePassword = password;
    return true;
}

void Client::setHubSetting(HubBoolSetting setting, TriState value) {
    {
        WLock l(settingsCS);
        HubSettings::getBool(setting) = value;
        setSwitches.getBool(setting) = value;
    }
    storeFavoriteSetting(setting, value);
    fire(ClientListener::SettingsUpdated(), this);
}

void Client::storeFavoriteSetting(HubBoolSetting setting, TriState value) {
    auto* favorites = FavoriteManager::getInstance();
    if (favToken > 0 && favorites)
        favorites->setHubSetting(hubUrl, setting, value == TRI_TRUE);
}

FavoriteHubEntryPtr Client::saveFavorite() {
    auto* favorites = FavoriteManager::getInstance();
    // A hub opened under another spelling of a favourite's address runs with that favourite already.
    if (favorites->getFavoriteHubEntry(hubUrl))
        return nullptr;
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer(hubUrl);
    // The hub names itself.
    entry->setName(SimpleXMLWriter::cutToAttribute(getHubName()));
    entry->setDescription(SimpleXMLWriter::cutToAttribute(hubIdentity.getDescription()));
    entry->setAutoConnect(true);
    const auto stored = getPassword();
    if (!stored.empty())
        entry->setPassword(stored);
    return favorites->addFavoriteHub(entry) ? entry : nullptr;
}

HubSettings::TriState Client::toggleHubSetting(HubBoolSetting setting) {
    // An unset flag counts as on, so toggling turns it off.
    TriState toggled;
    {
        WLock l(settingsCS);
        auto& flag = HubSettings::getBool(setting);
        toggled = flag == TRI_FALSE ? TRI_TRUE : TRI_FALSE;
        flag = toggled;
        setSwitches.getBool(setting) = toggled;
    }
    storeFavoriteSetting(setting, toggled);
    fire(ClientListener::SettingsUpdated(), this);
    return toggled;
}

bool Client::updateCounts(bool remove) {
    const uint8_t counted = countType.exchange(COUNT_UNCOUNTED);
    if (counted != COUNT_UNCOUNTED) {
        --allCounts[counted];
        if (countAsSharing)
            --sharingCounts[counted];
    }
    if (remove)
        return true;

    uint8_t type = COUNT_NORMAL;
    if (myIdentity.isOp()) {
        type = COUNT_OP;
    } else if (myIdentity.isRegistered()) {
        type = COUNT_REGISTERED;
    } else if (SettingsManager::getInstance()->getBool(SettingsManager::DisAllowConnectionToPassedHubs)) {
        statusMessage(text(ResourceManager::HubNotProtected), LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
        disconnect(true);
        autoReconnect = false;
        return false;
    }

    countType = type;
    countAsSharing = isSharingHub();
    ++allCounts[type];
    if (countAsSharing)
        ++sharingCounts[type];
    return true;
}

bool Client::checkConnectFlood(const std::string& ip, const OnlineUserPtr& user) {
    const bool multiConnection = user && ConnectionManager::getInstance()->isMCNUser(user->getUser());
    const auto limits = multiConnection ? FloodLimits{100, 150} : FloodLimits{15, 40};
    // Counted per user whatever address he names: one naming a new port in each request would pass
    // the count of each address, and every request he gets through opens a connection.
    const bool loneSender = isLoneFlooder(connectSenderFlood, user, limits);
    return checkFlood(connectFlood, ip, user, limits, ResourceManager::ConnectRequestSpamFrom, loneSender) &&
           !loneSender;
}

bool Client::checkSearchFlood(const std::string& ip, const OnlineUserPtr& user) {
    const FloodLimits limits{20, 60};
    // Any user can send a search to everyone on the hub: one who floods alone only loses his searches.
    const bool loneSender = isLoneFlooder(searchSenderFlood, user, limits);
    return checkFlood(searchFlood, ip, user, limits, ResourceManager::SearchSpamFrom, loneSender) && !loneSender;
}

bool Client::isLoneFlooder(FloodCounter& senderCounter, const OnlineUserPtr& user, const FloodLimits& limits) {
    return user && senderCounter.handleRequestUpToSevere(user->getUser()->getCID().toBase32(), limits).type ==
                       FloodCounter::FLOOD_TYPE_SEVERE;
}

bool Client::checkFlood(FloodCounter& counter, const std::string& ip, const OnlineUserPtr& user,
                        const FloodLimits& limits, ResourceManager::StringId spamText, bool loneSender) {
    const auto result = counter.handleRequestUpToSevere(floodCounterKey(ip), limits);
    if (result.type == FloodCounter::FLOOD_TYPE_OK)
        return true;

    std::string message = formatText(text(spamText), ip);
    if (user)
        message += " (" + user->getIdentity().getNick() + ")";

    if (result.type == FloodCounter::FLOOD_TYPE_MINOR || loneSender) {
        if (result.type == FloodCounter::FLOOD_TYPE_MINOR && result.hitLimit)
            statusMessage(message, LogMessage::SEV_VERBOSE, LogMessage::TYPE_SPAM);
        return false;
    }

    // The lines read with the one that ended it still come: the hub is left once.
    if (isConnected() && !isDisconnecting()) {
        const auto severe = message + " (" + Utf8::toLower(text(ResourceManager::Severe)) + ")";
        statusMessage(formatText(text(ResourceManager::HubDdosDisconnect), severe), LogMessage::SEV_ERROR,
                      LogMessage::TYPE_SERVER);
        reconnDelay = 3600;
        disconnect(true);
    }
    return false;
}

std::optional<uint64_t> Client::queueSearch(const SearchPtr& search) {
    const uint64_t wait = searchQueue.add(search);
    // A search whose turn has come leaves now rather than on the next second tick.
    if (wait == 0)
        sendNextSearch();
    return wait;
}

void Client::sendNextSearch() {
    // The protocols send only once logged in: a search taken out before would be lost.
    if (getConnectState() != STATE_NORMAL)
        return;
    if (auto search = searchQueue.maybePop()) {
        fire(ClientListener::OutgoingSearch(), this, search);
        this->search(search);
    }
}

std::optional<uint64_t> Client::getQueueTime(const void* owner) const noexcept {
    return searchQueue.getQueueTime([owner](const Search& s) { return !owner || s.owner == owner; });
}

bool Client::cancelSearch(const void* owner) noexcept { return searchQueue.cancelSearch(owner); }

void Client::onPassword() {
    setConnectState(STATE_VERIFY);
    const auto stored = getPassword();
    if (stored.empty()) {
        fire(ClientListener::GetPassword(), this);
        return;
    }
    password(stored);
    statusMessage(text(ResourceManager::StoredPasswordSent), LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
}

bool Client::refuseOverlongHubName(const std::string& name) {
    if (name.size() <= MAX_HUB_NAME_LENGTH)
        return false;
    statusMessage("Hub name too long (" + std::to_string(name.size()) + " bytes), ignored", LogMessage::SEV_WARNING,
                  LogMessage::TYPE_SERVER);
    return true;
}

void Client::onRedirect(const std::string& url) {
    if (ClientManager::getInstance()->hasClient(url)) {
        statusMessage(text(ResourceManager::RedirectAlreadyConnected), LogMessage::SEV_INFO,
                      LogMessage::TYPE_SERVER);
        return;
    }
    {
        Lock l(redirectCS);
        redirectUrl = url;
    }
    if (!SettingsManager::getInstance()->getBool(SettingsManager::AutoFollow)) {
        fire(ClientListener::Redirect(), this, url);
    } else if (leadsBack(url)) {
        // Hubs that send the client to each other would have it go round between them for good.
        statusMessage(formatText(text(ResourceManager::EndlessRedirectionLoop), url), LogMessage::SEV_WARNING,
                      LogMessage::TYPE_SERVER);
        fire(ClientListener::Redirect(), this, url);
    } else {
        doRedirect();
    }
}

bool Client::leadsBack(const std::string& url) const {
    return std::any_of(redirectedFrom.begin(), redirectedFrom.end(),
                       [&url](const std::string& from) { return ClientManager::isSameHub(from, url); });
}

void Client::doRedirect() {
    const auto redirectUrl = getRedirectUrl();
    if (redirectUrl.empty())
        return;
    auto* manager = ClientManager::getInstance();
    if (manager->hasClient(redirectUrl)) {
        statusMessage(text(ResourceManager::RedirectAlreadyConnected), LogMessage::SEV_INFO,
                      LogMessage::TYPE_SERVER);
        return;
    }
    const auto oldUrl = hubUrl;
    auto newClient = manager->redirect(oldUrl, redirectUrl);
    // Opened by another redirect or request since the look above.
    if (!newClient && manager->hasClient(redirectUrl)) {
        statusMessage(text(ResourceManager::RedirectAlreadyConnected), LogMessage::SEV_INFO,
                      LogMessage::TYPE_SERVER);
        return;
    }
    fire(ClientListener::Redirected(), oldUrl, newClient);
    // The registry only makes the new client; following the redirect means joining its hub. The
    // listeners have switched to it first, so they see its connection from the start.
    if (newClient)
        newClient->connect();
}

void Client::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    if (connectState == STATE_DISCONNECTED && autoReconnect && tick > lastActivity + uint64_t(reconnDelay) * 1000) {
        connect(true);
    }
    sendNextSearch();
}

void Client::on(BufferedSocketListener::Connecting) noexcept {
    statusMessage(text(ResourceManager::ConnectingTo) + " " + hubUrl + " ...", LogMessage::SEV_INFO,
                  LogMessage::TYPE_SERVER);
    fire(ClientListener::Connecting(), this);
}

void Client::on(BufferedSocketListener::Connected) noexcept {
    statusMessage(text(ResourceManager::Connected), LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
    lastActivity = TimerManager::getTick();
    {
        Lock l(socketCS);
        ip = sock ? sock->getIp() : std::string();
        localIp = sock ? sock->getLocalIp() : std::string();
    }
    fire(ClientListener::Connected(), this);
    setConnectState(STATE_PROTOCOL);
}

void Client::on(BufferedSocketListener::Line, const std::string& line) noexcept {
    lastActivity = TimerManager::getTick();
    reportHubTraffic(*this, line.data(), line.size(), DebugManagerListener::INCOMING);
}

void Client::on(BufferedSocketListener::Failed, const std::string& reason) noexcept {
    updateCounts(true);
    clearUsers();
    if (connectState == STATE_NORMAL)
        removeHubUserCommands();
    setConnectState(STATE_DISCONNECTED);
    statusMessage(reason, LogMessage::SEV_WARNING, LogMessage::TYPE_SERVER);
    if (isKeyprintMismatch())
        fire(ClientListener::KeyprintMismatch(), this);
    fire(ClientListener::Failed(), hubUrl, reason);
}

void Client::on(ShareManagerListener::DefaultProfileChanged, int oldDefault, int) noexcept {
    if (oldDefault == getInt(ShareProfile))
        reloadSettings(false);
}

void Client::on(ShareManagerListener::ProfileRemoved, int profile) noexcept {
    if (profile == getInt(ShareProfile))
        reloadSettings(false);
}

size_t Client::clearCache() noexcept {
    const size_t removed = cache.clear();
    if (removed > 0)
        fire(ClientListener::MessagesCleared(), this);
    return removed;
}

std::pair<int, int> Client::setRead() noexcept {
    const auto unread = cache.setRead();
    if (unread.first > 0 || unread.second > 0)
        fire(ClientListener::MessagesRead(), this);
    return unread;
}

void Client::addHubParams(ParameterMap& params) const {
    hubIdentity.getParams(params, "hub", false);
    params["hubURL"] = hubUrl;
    myIdentity.getParams(params, "my", true);
}

void Client::statusMessage(const std::string& message, LogMessage::Severity severity, LogMessage::Type type,
                           const std::string& label, const std::string& owner) noexcept {
    auto logMessage = std::make_shared<LogMessage>(message, severity, type, label);
    if (owner.empty() && type != LogMessage::TYPE_PRIVATE && type != LogMessage::TYPE_SPAM) {
        cache.addMessage(MessageCache::Message(logMessage));
        if (SettingsManager::getInstance()->getBool(SettingsManager::LogStatusMessages))
            logStatusMessage(message);
    }
    fire(ClientListener::StatusMessage(), this, logMessage, owner);
}

void Client::logStatusMessage(const std::string& message) {
    ParameterMap params;
    addHubParams(params);
    params["message"] = message;
    LogManager::getInstance()->logToArea(LogManager::STATUS, params);
}

void Client::logChatMessage(const ChatMessagePtr& message) {
    ParameterMap params;
    params["message"] = message->format();
    addHubParams(params);
    LogManager::getInstance()->logToArea(LogManager::CHAT, params);
}

void Client::onChatMessage(const ChatMessagePtr& message) noexcept {
    auto* manager = ClientManager::getInstance();
    if (!manager->processChatMessage(message, myIdentity, manager->incomingHubMessageHook))
        return;
    if (getBool(LogMainChat) == TRI_TRUE)
        logChatMessage(message);
    cache.addMessage(MessageCache::Message(message));
    fire(ClientListener::Message(), this, message);
}

void Client::onPrivateMessage(const ChatMessagePtr& message) noexcept {
    auto* manager = ClientManager::getInstance();
    if (!manager->processChatMessage(message, myIdentity, manager->incomingPrivateMessageHook))
        return;
    fire(ClientListener::PrivateMessage(), this, message);
}

bool Client::isJoinShown(const OnlineUserPtr& user) const {
    const bool favorite = user->getUser()->isSet(User::FAVORITE) && getBool(FavShowJoins) == TRI_TRUE;
    if (user->getIdentity().isHidden())
        return favorite;
    return getBool(ShowJoins) == TRI_TRUE || favorite;
}

void Client::announceJoin(const OnlineUserPtr& user, ResourceManager::StringId joinText) {
    if (user->getUser() == ClientManager::getInstance()->getOwnUser() || !isJoinShown(user))
        return;
    statusMessage(text(joinText) + ": " + user->getIdentity().getNick(), LogMessage::SEV_VERBOSE,
                  LogMessage::TYPE_SYSTEM);
}

void Client::onUserConnected(const OnlineUserPtr& user) noexcept {
    if (!user->getIdentity().isHub()) {
        ClientManager::getInstance()->putOnline(user);
        announceJoin(user, ResourceManager::Joins);
    }
    fire(ClientListener::UserConnected(), this, user);
}

void Client::onUserDisconnected(const OnlineUserPtr& user, bool disconnectTransfers) noexcept {
    // Always out of the registry, which holds a plain pointer: the identity may have become a
    // hub's since the user came (a later INF, a hidden NMDC chat author), and the registry then
    // still has it. Taking out a user it never had does nothing.
    ClientManager::getInstance()->putOffline(user, disconnectTransfers);
    if (!user->getIdentity().isHub())
        announceJoin(user, ResourceManager::Parts);
    fire(ClientListener::UserRemoved(), this, user);
}

void Client::fireUserUpdated(const OnlineUserPtr& user) noexcept { fire(ClientListener::UserUpdated(), this, user); }

void Client::fireUsersUpdated(const OnlineUserList& users) noexcept {
    fire(ClientListener::UsersUpdated(), this, users);
}

namespace {

bool isChatCommand(const std::string& message) { return !message.empty() && message.front() == '/'; }

} // namespace

bool Client::sendMessageHooked(const OutgoingChatMessage& message, std::string& error) {
    const bool command = isChatCommand(message.text);
    if (command) {
        fire(ClientListener::ChatCommand(), this, message);
    } else if (connectState != STATE_NORMAL) {
        error = text(ResourceManager::ConnectingInProgress);
        return false;
    }

    auto rejection = ClientManager::getInstance()->outgoingHubMessageHook.runHooksError(message.owner, message, *this);
    if (rejection) {
        error = ActionHookRejection::toText(rejection);
        return false;
    }
    if (command)
        return false;
    // The hooks may have waited for their subscribers, and a hub that dropped meanwhile sends nothing.
    if (connectState != STATE_NORMAL) {
        error = text(ResourceManager::ConnectingInProgress);
        return false;
    }
    return hubMessage(message.text, error, message.thirdPerson);
}

bool Client::sendPrivateMessageHooked(const OnlineUserPtr& user, const OutgoingChatMessage& message,
                                      std::string& error, bool echo) {
    const bool command = isChatCommand(message.text);
    if (!command && connectState != STATE_NORMAL) {
        error = text(ResourceManager::ConnectingInProgress);
        return false;
    }

    auto rejection = ClientManager::getInstance()->outgoingPrivateMessageHook.runHooksError(
        message.owner, message, HintedUser(user->getUser(), hubUrl), echo);
    if (rejection) {
        error = ActionHookRejection::toText(rejection);
        return false;
    }
    if (command)
        return false;
    // The hooks may have waited for their subscribers: a user who left meanwhile may have passed its
    // SID on to someone else.
    if (findUser(user->getIdentity().getSID()) != user) {
        error = text(ResourceManager::UserOffline);
        return false;
    }
    return privateMessage(user, message.text, error, message.thirdPerson, echo);
}

} // namespace vesk
