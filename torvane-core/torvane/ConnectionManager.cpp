#include "ConnectionManager.h"

#include "AdcCommand.h"
#include "ClientManager.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "CryptoManager.h"
#include "DownloadManager.h"
#include "LogManager.h"
#include "OnlineUser.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "Socket.h"
#include "Thread.h"
#include "TimerManager.h"
#include "UploadManager.h"
#include "UserConnection.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace vesk {

namespace {

SettingsManager& settings() { return *SettingsManager::getInstance(); }

void logConnectivity(const std::string& message, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(message, severity, text(ResourceManager::Connectivity));
}

// Idle connections are closed (private chats kept alive) after this long.
constexpr uint64_t IDLE_CLOSE_MS = 180 * 1000;
// Tokens of removed download items refuse ADC connections for at least this long.
constexpr uint64_t REMOVED_TOKEN_MS = 90 * 1000;
// A hub request that no connection answered within this long has failed.
constexpr uint64_t ATTEMPT_TIMEOUT_MS = 50 * 1000;
constexpr int FLOOD_LIMIT = 15;
constexpr int FLOOD_LIMIT_MCN = 100;
// While connections past the handshake limit are refused, at most one line in this time says so.
constexpr uint64_t HANDSHAKE_LIMIT_LOG_MS = 60 * 1000;
constexpr uint64_t SHUTDOWN_POLL_MS = 50;

const std::string ADC_FEATURE_PREFIX = "AD";

std::string adcFeature(const std::string& name) { return ADC_FEATURE_PREFIX + name; }

// Feature names and the connection flag each brings.
using FeatureFlags = std::vector<std::pair<const std::string*, Flags::MaskType>>;

Flags::MaskType flagOf(const FeatureFlags& table, const std::string& name) {
    for (const auto& [feature, flag] : table) {
        if (name == *feature)
            return flag;
    }
    return 0;
}

bool compressTransfers() { return SettingsManager::getInstance()->getBool(SettingsManager::CompressTransfers); }

const std::string UNENCRYPTED_PM = "Unencrypted PM connections not allowed";

// A private chat runs only over an encrypted socket, whatever the user announced.
bool canCarryChat(const UserConnection& connection) {
    return connection.getUser()->isSet(User::TLS) && connection.isSecureSocket();
}

// Errors of taking a connection that last until other connections or programs let go.
bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The limits that a peer of several connections is allowed: its SUP alone proves nothing, so only
// a connection past its handshake counts.
bool isHandedOverMcn(const UserConnection& connection) {
    return connection.isSet(UserConnection::FLAG_MCN1) && connection.isSet(UserConnection::FLAG_ASSOCIATED);
}

// An empty address resolves to this host's own loopback: a peer that gave none is not reached.
bool namesEveryAddress(const AddressInfo& address) {
    switch (address.type) {
    case AddressInfo::Ipv4:
        return !address.ip4.empty();
    case AddressInfo::Ipv6:
        return !address.ip6.empty();
    case AddressInfo::HostName:
        return !address.hostName.empty();
    default:
        return !address.ip4.empty() && !address.ip6.empty();
    }
}

} // namespace

// One listening port with its own thread. A socket that fails after it was set up is rebuilt
// every minute until it listens again.
class ConnectionManager::Server : public Thread {
public:
    Server(bool secure, SettingsManager::IntSetting portSetting) : secure(secure) {
        auto* connectivity = ConnectivityManager::getInstance();
        ip4 = connectivity->getStr(SettingsManager::BindAddress);
        ip6 = connectivity->getStr(SettingsManager::BindAddress6);
        port = std::to_string(connectivity->getInt(portSetting));
        bind();
        start();
    }
    ~Server() override {
        die = true;
        join();
    }

    std::string getPort() const {
        Lock l(portCS);
        return port;
    }

private:
    void bind() {
        socket = std::make_unique<Socket>(Socket::TCP);
        socket->setBindAddress4(ip4);
        socket->setBindAddress6(ip6);
        const std::string bound = socket->listen(getPort());
        Lock l(portCS);
        port = bound;
    }

    int run() override {
        while (!die) {
            try {
                if (socket->wait(250, true, false).first && !ConnectionManager::getInstance()->accept(*socket, secure))
                    pauseAccepting();
            } catch (const Exception&) {
                rebuild();
            }
        }
        return 0;
    }

    // The peer that could not be taken keeps the socket readable: trying again at once would only
    // spin until descriptors free up.
    void pauseAccepting() {
        for (int i = 0; i < 10 && !die; ++i)
            Thread::sleep(100);
    }

    void rebuild() {
        bool failed = false;
        while (!die) {
            try {
                socket->close();
                bind();
                if (failed)
                    logConnectivity(text(ResourceManager::ConnectivityRestored), LogMessage::SEV_INFO);
                return;
            } catch (const SocketException& e) {
                if (!failed)
                    logConnectivity(formatText(text(ResourceManager::ConnectivityError), e.getError()),
                                    LogMessage::SEV_ERROR);
                failed = true;
                for (int i = 0; i < 60 && !die; ++i)
                    Thread::sleep(1000);
            }
        }
    }

    const bool secure;
    std::string ip4;
    std::string ip6;
    mutable CriticalSection portCS;
    std::string port;
    std::unique_ptr<Socket> socket;
    std::atomic<bool> die{false};
};

ConnectionManager::ConnectionManager()
    : nmdcFeatures{UserConnection::FEATURE_MINISLOTS, UserConnection::FEATURE_XML_BZLIST, UserConnection::FEATURE_ADCGET,
                   UserConnection::FEATURE_TTHL, UserConnection::FEATURE_TTHF},
      adcFeatures{adcFeature(UserConnection::FEATURE_ADC_BAS0), adcFeature(UserConnection::FEATURE_ADC_BASE),
                  adcFeature(UserConnection::FEATURE_ADC_BZIP), adcFeature(UserConnection::FEATURE_ADC_TIGR),
                  adcFeature(UserConnection::FEATURE_ADC_MCN1), adcFeature(UserConnection::FEATURE_ADC_CPMI)} {
    // Made before the settings in some set-ups; the setting's default then holds.
    auto* configured = SettingsManager::getInstance();
    if (!configured || configured->getBool(SettingsManager::UseUploadBundles))
        adcFeatures.push_back(adcFeature(UserConnection::FEATURE_ADC_UBN1));
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
    if (auto* clients = ClientManager::getInstance())
        clients->addListener(this);
}

std::vector<std::string> ConnectionManager::getNmdcFeatures() const {
    auto features = nmdcFeatures;
    if (compressTransfers())
        features.push_back(UserConnection::FEATURE_ZLIB_GET);
    return features;
}

std::vector<std::string> ConnectionManager::getAdcFeatures() const {
    auto features = adcFeatures;
    if (compressTransfers())
        features.push_back(adcFeature(UserConnection::FEATURE_ZLIB_GET));
    return features;
}

ConnectionManager::PeerFeatures ConnectionManager::readNmdcFeatures(const std::vector<std::string>& names) {
    static const FeatureFlags flagsByName = {
        {&UserConnection::FEATURE_MINISLOTS, UserConnection::FLAG_SUPPORTS_MINISLOTS},
        {&UserConnection::FEATURE_XML_BZLIST, UserConnection::FLAG_SUPPORTS_XML_BZLIST},
        {&UserConnection::FEATURE_ADCGET, UserConnection::FLAG_SUPPORTS_ADCGET},
        {&UserConnection::FEATURE_ZLIB_GET, UserConnection::FLAG_SUPPORTS_ZLIB_GET},
        {&UserConnection::FEATURE_TTHL, UserConnection::FLAG_SUPPORTS_TTHL},
        {&UserConnection::FEATURE_TTHF, UserConnection::FLAG_SUPPORTS_TTHF},
    };
    PeerFeatures features;
    for (const auto& name : names) {
        if (name == UserConnection::PRODUCT_TOKEN)
            features.sameFamily = true;
        features.flags |= flagOf(flagsByName, name);
    }
    return features;
}

ConnectionManager::PeerFeatures ConnectionManager::readAdcFeatures(const AdcCommand& sup) {
    static const FeatureFlags flagsByName = {
        {&UserConnection::FEATURE_ZLIB_GET, UserConnection::FLAG_SUPPORTS_ZLIB_GET},
        {&UserConnection::FEATURE_ADC_BZIP, UserConnection::FLAG_SUPPORTS_XML_BZLIST},
        {&UserConnection::FEATURE_ADC_MCN1, UserConnection::FLAG_MCN1},
        {&UserConnection::FEATURE_ADC_UBN1, UserConnection::FLAG_UBN1},
        {&UserConnection::FEATURE_ADC_CPMI, UserConnection::FLAG_CPMI},
    };
    PeerFeatures features;
    for (const auto& param : sup.getParameters()) {
        if (param.compare(0, ADC_FEATURE_PREFIX.size(), ADC_FEATURE_PREFIX) != 0)
            continue;
        const std::string name = param.substr(ADC_FEATURE_PREFIX.size());
        const bool bas0 = name == UserConnection::FEATURE_ADC_BAS0;
        if (bas0 || name == UserConnection::FEATURE_ADC_BASE) {
            features.base = true;
            features.flags |= UserConnection::FLAGS_ADC_BASE;
        }
        if (bas0 || name == UserConnection::FEATURE_ADC_TIGR)
            features.tiger = true;
        features.flags |= flagOf(flagsByName, name);
    }
    return features;
}
ConnectionManager::~ConnectionManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    if (auto* clients = ClientManager::getInstance())
        clients->removeListener(this);
    stopListening();
}

// ---- Listening ----

std::string ConnectionManager::getPort() const {
    Lock l(serverCS);
    return server ? server->getPort() : std::string();
}

std::string ConnectionManager::getSecurePort() const {
    Lock l(serverCS);
    return secureServer ? secureServer->getPort() : std::string();
}

void ConnectionManager::listen() {
    auto plain = std::make_unique<Server>(false, SettingsManager::InPort);
    {
        Lock l(serverCS);
        std::swap(server, plain);
    }
    plain.reset();

    if (!CryptoManager::getInstance() || !CryptoManager::getInstance()->isTlsAvailable())
        return;
    // The ports the servers take, which detection may have chosen in place of the user's.
    const auto* connectivity = ConnectivityManager::getInstance();
    if (connectivity->getInt(SettingsManager::InPort) == connectivity->getInt(SettingsManager::TLSPort))
        logConnectivity(text(ResourceManager::ErrorTlsPort), LogMessage::SEV_ERROR);
    auto secure = std::make_unique<Server>(true, SettingsManager::TLSPort);
    Lock l(serverCS);
    std::swap(secureServer, secure);
}

void ConnectionManager::stopListening() {
    std::unique_ptr<Server> plain, secure;
    {
        Lock l(serverCS);
        std::swap(plain, server);
        std::swap(secure, secureServer);
    }
}

void ConnectionManager::addExpectedAdcConnection(const std::string& token, const std::string& cid,
                                                 const std::string& hubUrl) {
    expectedAdcConnections.add(token, cid, hubUrl);
}

std::pair<std::string, std::string> ConnectionManager::findExpectedAdcConnection(const std::string& token) const {
    return expectedAdcConnections.find(token);
}

void ConnectionManager::expectNmdcConnection(const std::string& nick, const std::string& ownNick,
                                             const std::string& hubUrl) {
    expectedNmdcConnections.add(nick, ownNick, hubUrl);
}

std::pair<std::string, std::string> ConnectionManager::findExpectedNmdcConnection(const std::string& nick) const {
    return expectedNmdcConnections.find(nick);
}

// ---- Items ----

ConnectionManager::ItemList& ConnectionManager::itemsOf(ConnectionQueueItem::ConnectionType type) {
    switch (type) {
    case ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD:
        return downloads;
    case ConnectionQueueItem::CONNECTION_TYPE_UPLOAD:
        return uploads;
    default:
        return pms;
    }
}

const ConnectionManager::ItemList& ConnectionManager::itemsOf(ConnectionQueueItem::ConnectionType type) const {
    return const_cast<ConnectionManager*>(this)->itemsOf(type);
}

ConnectionQueueItem* ConnectionManager::getConnectionQueueItem(const HintedUser& user,
                                                               ConnectionQueueItem::ConnectionType type,
                                                               const std::string& token,
                                                               ConnectionQueueItem::DownloadType downloadType,
                                                               Flags::MaskType flags) {
    auto item = std::make_unique<ConnectionQueueItem>(user, type, token.empty() ? tokens.createToken(type) : token);
    // Listeners of the addition see what kind of download the item is for.
    item->setDownloadType(downloadType);
    item->setFlag(flags);
    auto* added = item.get();
    itemsOf(type).push_back(std::move(item));
    fire(ConnectionManagerListener::Added(), added);
    return added;
}

void ConnectionManager::putCQI(ConnectionQueueItem* item) {
    fire(ConnectionManagerListener::Removed(), item);
    auto& items = itemsOf(item->getConnType());
    auto i = std::find_if(items.begin(), items.end(), [item](const auto& entry) { return entry.get() == item; });
    if (i == items.end())
        return;
    if (item->getConnType() == ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD)
        removedDownloadTokens[item->getToken()] = TimerManager::getTick();
    tokens.removeToken(item->getToken());
    items.erase(i);
}

ConnectionQueueItem* ConnectionManager::findItem(ConnectionQueueItem::ConnectionType type,
                                                 const std::string& token) const {
    for (const auto& item : itemsOf(type)) {
        if (item->getToken() == token)
            return item.get();
    }
    return nullptr;
}

ConnectionQueueItem* ConnectionManager::findItem(ConnectionQueueItem::ConnectionType type, const UserPtr& user) const {
    for (const auto& item : itemsOf(type)) {
        if (item->getUser() == user)
            return item.get();
    }
    return nullptr;
}

bool ConnectionManager::allowNewConnections(const ConnectionQueueItem& item, int running) const {
    const int limit =
        CoreUtil::getAutoConnectionLimit(true, 0, 0, settings().getInt(SettingsManager::SettingsProfile));
    if (limit != 0 && running >= limit)
        return false;
    return item.getMaxRemoteConns() == 0 || item.getMaxRemoteConns() > running;
}

void ConnectionManager::getDownloadConnection(const HintedUser& user, bool smallSlot) {
    if (DownloadManager::getInstance()->checkIdle(user.user, smallSlot, false))
        return;

    WLock l(cs);
    bool sawMcn = false;
    int running = 0;
    const ConnectionQueueItem* last = nullptr;
    for (const auto& item : downloads) {
        if (item->getUser() != user.user || item->isSet(ConnectionQueueItem::FLAG_REMOVE))
            continue;
        last = item.get();
        if (!item->isSet(ConnectionQueueItem::FLAG_MCN)) {
            if (item->getDownloadType() != ConnectionQueueItem::TYPE_MCN_SMALL || smallSlot)
                return;
        } else if (item->getState() == ConnectionQueueItem::STATE_RUNNING) {
            ++running;
        } else if (!smallSlot) {
            return;
        }
        sawMcn = true;
    }

    ConnectionQueueItem::DownloadType type = ConnectionQueueItem::TYPE_ANY;
    if (smallSlot) {
        type = sawMcn ? ConnectionQueueItem::TYPE_MCN_SMALL : ConnectionQueueItem::TYPE_SMALL;
    } else if (sawMcn && !(last && allowNewConnections(*last, running))) {
        return;
    }
    getConnectionQueueItem(user, ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, {}, type);
}

void ConnectionManager::failDownload(const std::string& token, const std::string& reason, bool fatal) {
    std::optional<HintedUser> mcnUser;
    {
        WLock l(cs);
        if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, token))
            mcnUser = failItem(*item, reason, fatal);
    }
    if (mcnUser)
        createNewMCN(*mcnUser);
}

std::optional<HintedUser> ConnectionManager::failItem(ConnectionQueueItem& item, const std::string& reason,
                                                      bool fatal) {
    if (item.getState() == ConnectionQueueItem::STATE_WAITING)
        return std::nullopt;
    if (item.isSet(ConnectionQueueItem::FLAG_MCN) && !item.isSet(ConnectionQueueItem::FLAG_REMOVE)) {
        // One idle connection of the user's parallel ones goes away.
        for (const auto& other : downloads) {
            if (other.get() == &item || other->getUser() != item.getUser() ||
                other->isSet(ConnectionQueueItem::FLAG_REMOVE))
                continue;
            const auto type = other->getDownloadType();
            const auto state = other->getState();
            if ((type == ConnectionQueueItem::TYPE_ANY || type == ConnectionQueueItem::TYPE_MCN_NORMAL) &&
                state != ConnectionQueueItem::STATE_ACTIVE && state != ConnectionQueueItem::STATE_RUNNING) {
                other->setFlag(ConnectionQueueItem::FLAG_REMOVE);
                break;
            }
        }
    }
    // A lost small-file connection to an MCN peer is replaced by a parallel one while the limits allow.
    std::optional<HintedUser> mcnUser;
    if (item.getDownloadType() == ConnectionQueueItem::TYPE_MCN_SMALL &&
        item.getState() == ConnectionQueueItem::STATE_ACTIVE && allowNewMCN(item))
        mcnUser = item.getHintedUser();
    item.setState(ConnectionQueueItem::STATE_WAITING);
    item.setErrors(fatal ? -1 : item.getErrors() + 1);
    item.setLastAttempt(TimerManager::getTick());
    fire(ConnectionManagerListener::Failed(), &item, reason);
    return mcnUser;
}

// A user's normal or parallel download connection that is not being removed: small-file ones are
// counted apart.
bool ConnectionManager::isCountedDownloadOf(const ConnectionQueueItem& item, const UserPtr& user) {
    return item.getUser() == user && item.getDownloadType() != ConnectionQueueItem::TYPE_MCN_SMALL &&
           !item.isSet(ConnectionQueueItem::FLAG_REMOVE);
}

bool ConnectionManager::isPending(const ConnectionQueueItem& item) {
    return item.getState() != ConnectionQueueItem::STATE_ACTIVE && item.getState() != ConnectionQueueItem::STATE_RUNNING;
}

bool ConnectionManager::allowNewMCN(const ConnectionQueueItem& item) const {
    const bool smallItem = item.getDownloadType() == ConnectionQueueItem::TYPE_MCN_SMALL;
    if (!item.isSet(ConnectionQueueItem::FLAG_MCN) && !smallItem)
        return false;
    int count = 0;
    for (const auto& other : downloads) {
        if (!isCountedDownloadOf(*other, item.getUser()))
            continue;
        // One still pending is enough.
        if (isPending(*other))
            return false;
        ++count;
    }
    if (count > 0 && smallItem)
        return false;
    return allowNewConnections(item, count) || item.isSet(ConnectionQueueItem::FLAG_REMOVE);
}

void ConnectionManager::createNewMCN(const HintedUser& user) {
    auto* queue = QueueManager::getInstance();
    if (!queue)
        return;
    QueueManager::BundleTokens runningBundles;
    DownloadManager::getInstance()->getRunningBundles(runningBundles);
    const auto hubs = ClientManager::getInstance()->getHubSet(user.user->getCID());
    std::string error;
    if (!queue->hasDownload(user.user, runningBundles, hubs, SLOT_MCN_NORMAL, 0, error))
        return;
    WLock l(cs);
    // Another start may have asked for one since its own check: one waiting is enough.
    if (std::any_of(downloads.begin(), downloads.end(), [&user](const auto& item) {
            return isCountedDownloadOf(*item, user.user) && item->isSet(ConnectionQueueItem::FLAG_MCN) &&
                   isPending(*item);
        }))
        return;
    getConnectionQueueItem(user, ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, {}, ConnectionQueueItem::TYPE_MCN_NORMAL,
                           ConnectionQueueItem::FLAG_MCN);
}

void ConnectionManager::addRunningMCN(const UserConnection* connection) {
    {
        WLock l(cs);
        if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, connection->getToken())) {
            item->setState(ConnectionQueueItem::STATE_RUNNING);
            if (!allowNewMCN(*item))
                return;
        }
    }
    createNewMCN(connection->getHintedUser());
}

void ConnectionManager::force(const std::string& token) {
    WLock l(cs);
    if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, token)) {
        fire(ConnectionManagerListener::Forced(), item);
        item->setLastAttempt(0);
    }
}

// ---- Connections ----

UserConnection* ConnectionManager::createConnection(bool nmdc, bool secure) {
    auto* connection = new UserConnection(secure);
    // The idle check counts from here: a connection still connecting or in its handshake is not idle.
    connection->setLastActivity(TimerManager::getTick());
    connection->addListener(this);
    if (nmdc)
        connection->setFlag(UserConnection::FLAG_NMDC);
    WLock l(cs);
    userConnections.push_back(connection);
    return connection;
}

void ConnectionManager::putConnection(UserConnection* connection) {
    connection->removeListener(this);
    connection->disconnect(true);
    forgetConnection(connection);
}

void ConnectionManager::forgetConnection(UserConnection* connection) {
    WLock l(cs);
    userConnections.erase(std::remove(userConnections.begin(), userConnections.end(), connection),
                          userConnections.end());
}

bool ConnectionManager::hasRoomForHandshake(const UserConnection* newConnection, bool incoming) {
    size_t waiting = 0;
    {
        RLock l(cs);
        for (const auto* connection : userConnections) {
            if (connection != newConnection && !connection->isSet(UserConnection::FLAG_ASSOCIATED) &&
                connection->isSet(UserConnection::FLAG_INCOMING) == incoming)
                ++waiting;
        }
    }
    if (waiting < MAX_HANDSHAKES)
        return true;
    const uint64_t now = TimerManager::getTick();
    uint64_t logged = lastHandshakeLimitLog;
    if ((logged == 0 || now - logged >= HANDSHAKE_LIMIT_LOG_MS) &&
        lastHandshakeLimitLog.compare_exchange_strong(logged, std::max<uint64_t>(now, 1)))
        logConnectivity("Too many connections are in their handshakes; new ones are refused for now",
                        LogMessage::SEV_WARNING);
    return false;
}

bool ConnectionManager::accept(const Socket& listeningSocket, bool secure) {
    auto* connection = createConnection(false, secure);
    connection->setFlag(UserConnection::FLAG_INCOMING);
    connection->setState(UserConnection::STATE_SUPNICK);
    try {
        connection->accept(listeningSocket, [this, connection](const std::string& ip) {
            return hasRoomForHandshake(connection, true) && checkIpFlood(ip);
        });
    } catch (const Exception& e) {
        putConnection(connection);
        delete connection;
        return !isResourceShortage(e.getErrorCode());
    }
    return true;
}

bool ConnectionManager::checkIpFlood(const std::string& ip) {
    int limit = FLOOD_LIMIT;
    {
        RLock l(cs);
        for (const auto* connection : userConnections) {
            if (isHandedOverMcn(*connection) && connection->getRemoteIp() == ip) {
                limit = FLOOD_LIMIT_MCN;
                break;
            }
        }
    }
    const auto result = floodCounter.handleRequest(ip, {limit, limit});
    if (result.type == FloodCounter::FLOOD_TYPE_OK)
        return true;
    if (result.hitLimit)
        logConnectivity(formatText(text(ResourceManager::IncomingConnectFloodFrom), ip), LogMessage::SEV_WARNING);
    return false;
}

void ConnectionManager::nmdcConnect(const std::string& address, const std::string& port, const std::string& ownNick,
                                    const std::string& hubUrl, const std::string& encoding, bool secure) {
    nmdcConnectWithNat(address, port, {}, BufferedSocket::NatNone, ownNick, hubUrl, encoding, secure);
}

void ConnectionManager::nmdcConnectWithNat(const std::string& address, const std::string& port,
                                           const std::string& localPort, int natRole, const std::string& ownNick,
                                           const std::string& hubUrl, const std::string& encoding, bool secure) {
    const AddressInfo peer(address, AddressInfo::Ipv4);
    if (shuttingDown || !namesEveryAddress(peer) || !hasRoomForHandshake(nullptr, false))
        return;
    auto* connection = createConnection(true, secure);
    connection->setToken(ownNick);
    connection->setHubUrl(hubUrl);
    connection->setEncoding(encoding);
    connection->setState(UserConnection::STATE_CONNECT);
    try {
        connection->connect(peer, port, localPort, static_cast<BufferedSocket::NatRoles>(natRole), nullptr);
    } catch (const Exception&) {
        putConnection(connection);
        delete connection;
    }
}

void ConnectionManager::adcConnect(const OnlineUser& user, const std::string& port, const std::string& token,
                                   bool secure) {
    adcConnectWithNat(user, port, {}, BufferedSocket::NatNone, token, secure);
}

void ConnectionManager::adcConnectWithNat(const OnlineUser& user, const std::string& port,
                                          const std::string& localPort, int natRole, const std::string& token,
                                          bool secure) {
    const Identity& identity = user.getIdentity();
    const auto mode = identity.getTcpConnectMode();
    const bool v6 = mode == Identity::MODE_ACTIVE_V6 || mode == Identity::MODE_PASSIVE_V6 ||
                    mode == Identity::MODE_PASSIVE_V6_UNCERTAIN;
    const AddressInfo address = mode == Identity::MODE_ACTIVE_DUAL
                                    ? AddressInfo(identity.getField("I4"), identity.getField("I6"))
                                    : AddressInfo(identity.getIp(), v6 ? AddressInfo::Ipv6 : AddressInfo::Ipv4);
    if (shuttingDown || !namesEveryAddress(address) || !hasRoomForHandshake(nullptr, false))
        return;
    auto* connection = createConnection(false, secure);
    connection->setEncoding("utf-8");
    connection->setState(UserConnection::STATE_CONNECT);
    connection->setHubUrl(user.getHubUrl());
    connection->setToken(token);
    if (identity.isOp())
        connection->setFlag(UserConnection::FLAG_OP);
    if (tokens.hasToken(token, ConnectionQueueItem::CONNECTION_TYPE_PM))
        connection->setFlag(UserConnection::FLAG_PM);
    try {
        connection->connect(address, port, localPort, static_cast<BufferedSocket::NatRoles>(natRole), user.getUser());
    } catch (const Exception&) {
        putConnection(connection);
        delete connection;
    }
}

void ConnectionManager::closeConnections(const std::function<bool(const UserConnection&)>& matches) const {
    RLock l(cs);
    for (auto* connection : userConnections) {
        if (matches(*connection))
            connection->disconnect(true);
    }
}

void ConnectionManager::disconnect(const std::string& token) {
    closeConnections([&token](const UserConnection& connection) { return connection.getToken() == token; });
}

void ConnectionManager::disconnectUser(const UserPtr& user) {
    closeConnections([&user](const UserConnection& connection) { return connection.getUser() == user; });
}

void ConnectionManager::disconnectUser(const UserPtr& user, int connectionType) {
    const auto flag = connectionType == ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD ? UserConnection::FLAG_DOWNLOAD
                      : connectionType == ConnectionQueueItem::CONNECTION_TYPE_UPLOAD ? UserConnection::FLAG_UPLOAD
                                                                                       : UserConnection::FLAG_PM;
    closeConnections([&user, flag](const UserConnection& connection) {
        return connection.getUser() == user && connection.isSet(flag);
    });
}

bool ConnectionManager::setConnectionBundle(const std::string& connectionToken, const std::string& bundleToken) {
    RLock l(cs);
    for (auto* connection : userConnections) {
        // A download connection's last bundle is the download manager's: it takes its bundle out
        // of the running ones by it, so an announcement of the peer must not replace it.
        if (connection->getToken() == connectionToken && !connection->isSet(UserConnection::FLAG_DOWNLOAD)) {
            connection->setLastBundle(bundleToken);
            return true;
        }
    }
    return false;
}

bool ConnectionManager::isMCNUser(const UserPtr& user) const {
    RLock l(cs);
    return std::any_of(userConnections.begin(), userConnections.end(), [&user](const UserConnection* connection) {
        return connection->getUser() == user && isHandedOverMcn(*connection);
    });
}

void ConnectionManager::shutdown(const std::function<void(float)>& progress) {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    if (auto* clients = ClientManager::getInstance())
        clients->removeListener(this);
    shuttingDown = true;
    stopListening();

    size_t initial;
    {
        RLock l(cs);
        initial = userConnections.size();
        for (auto* connection : userConnections)
            connection->disconnect(true);
    }
    for (;;) {
        {
            RLock l(cs);
            if (userConnections.empty())
                return;
            if (progress)
                progress(static_cast<float>(userConnections.size()) / static_cast<float>(initial));
        }
        Thread::sleep(SHUTDOWN_POLL_MS);
    }
}

// ---- Events of the hubs and the timer ----

void ConnectionManager::on(ClientManagerListener::UserConnected, const OnlineUser& user, bool) noexcept {
    RLock l(cs);
    for (const auto* items : {&downloads, &uploads}) {
        for (const auto& item : *items) {
            if (item->getUser() == user.getUser())
                fire(ConnectionManagerListener::UserUpdated(), item.get());
        }
    }
}

void ConnectionManager::on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool) noexcept {
    RLock l(cs);
    for (const auto* items : {&downloads, &uploads}) {
        for (const auto& item : *items) {
            if (item->getUser() == user)
                fire(ConnectionManagerListener::UserUpdated(), item.get());
        }
    }
}

bool ConnectionManager::isDue(const ConnectionQueueItem& item, uint64_t tick, int limit, int attempts) const {
    // New and forced items go first, up to twice the limit; no limit lifts it for them too.
    if (item.getLastAttempt() == 0 && (limit == 0 || attempts < 2 * limit))
        return true;
    const uint64_t backOff = static_cast<uint64_t>(std::max(item.getErrors(), 1)) * 60 * 1000;
    return (limit == 0 || attempts < limit) && item.getLastAttempt() + backOff < tick;
}

bool ConnectionManager::hasConnection(const std::string& token) const {
    return std::any_of(userConnections.begin(), userConnections.end(),
                       [&token](const UserConnection* connection) { return connection->getToken() == token; });
}

bool ConnectionManager::attemptConnect(ConnectionQueueItem& item, int& attempts) {
    auto* queue = QueueManager::getInstance();
    const auto slotKind = [](ConnectionQueueItem::DownloadType type) {
        switch (type) {
        case ConnectionQueueItem::TYPE_SMALL:
        case ConnectionQueueItem::TYPE_MCN_SMALL:
            return SLOT_SMALL;
        case ConnectionQueueItem::TYPE_MCN_NORMAL:
            return SLOT_MCN_NORMAL;
        default:
            return SLOT_ANY;
        }
    };
    std::string hubHint = item.getHubHint();
    std::string queueError;
    uint32_t bundleToken = 0;
    bool allowHubChange = false;
    bool hasDownload = false;
    auto result = queue->startDownload(item.getUser(), hubHint, slotKind(item.getDownloadType()), bundleToken,
                                       allowHubChange, hasDownload, queueError);
    if (result.downloadType == 0) {
        if (item.getDownloadType() != ConnectionQueueItem::TYPE_SMALL)
            return false;
        // A small-file item falls back to any file when it is the user's only one.
        const bool others = std::any_of(downloads.begin(), downloads.end(), [&item](const auto& other) {
            return other.get() != &item && other->getUser() == item.getUser();
        });
        if (others)
            return false;
        item.setDownloadType(ConnectionQueueItem::TYPE_ANY);
        result = queue->startDownload(item.getUser(), hubHint, SLOT_ANY, bundleToken, allowHubChange, hasDownload,
                                      queueError);
        if (result.downloadType == 0)
            return false;
    }

    if (item.getDownloadType() == ConnectionQueueItem::TYPE_ANY && result.downloadType == SLOT_SMALL)
        item.setDownloadType(ConnectionQueueItem::TYPE_SMALL);
    item.setLastBundle(bundleToken == 0 ? std::string() : std::to_string(bundleToken));
    item.setHubHint(hubHint);

    const bool waiting = item.getState() == ConnectionQueueItem::STATE_WAITING;
    const bool retried = item.getState() == ConnectionQueueItem::STATE_CONNECTING && item.getLastAttempt() == 0 &&
                         !hasConnection(item.getToken());
    if (!waiting && !retried)
        return true;
    if (!result.startDownload) {
        fire(ConnectionManagerListener::Failed(), &item, queueError);
        return true;
    }

    item.setState(ConnectionQueueItem::STATE_CONNECTING);
    std::string hubError;
    bool protocolError = false;
    if (ClientManager::getInstance()->connect(item.getHintedUser(), item.getToken(), allowHubChange, hubError, hubHint,
                                              protocolError, ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD)) {
        item.setHubHint(hubHint);
        fire(ConnectionManagerListener::Updated(), &item);
        ++attempts;
    } else {
        item.setState(ConnectionQueueItem::STATE_WAITING);
        item.setErrors(protocolError ? -1 : item.getErrors() + 1);
        fire(ConnectionManagerListener::Failed(), &item, hubError);
    }
    return true;
}

void ConnectionManager::checkAttemptTimeout(ConnectionQueueItem& item, uint64_t tick) {
    if (item.getState() != ConnectionQueueItem::STATE_CONNECTING || item.getLastAttempt() + ATTEMPT_TIMEOUT_MS >= tick)
        return;
    // A forced retry of a fatal failure times out too, but stays fatal: only the next force retries it.
    if (item.getErrors() != -1)
        item.setErrors(item.getErrors() + 1);
    fire(ConnectionManagerListener::Failed(), &item, text(ResourceManager::ConnectionTimeout));
    item.setState(ConnectionQueueItem::STATE_WAITING);
}

void ConnectionManager::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    {
        RLock l(cs);
        if (downloads.empty())
            return;
    }
    const int limit = settings().getInt(SettingsManager::DownConnPerSec);
    int attempts = 0;
    std::vector<std::string> remove;
    {
        // Exclusive: the pass writes the items' fields.
        WLock l(cs);
        for (const auto& item : downloads) {
            const auto state = item->getState();
            if (state == ConnectionQueueItem::STATE_ACTIVE || state == ConnectionQueueItem::STATE_RUNNING) {
                item->unsetFlag(ConnectionQueueItem::FLAG_REMOVE);
                continue;
            }
            if (!item->getUser()->isSet(User::ONLINE) || item->isSet(ConnectionQueueItem::FLAG_REMOVE)) {
                remove.push_back(item->getToken());
                continue;
            }
            const bool waitsForForce = item->getErrors() == -1 && item->getLastAttempt() != 0;
            if (waitsForForce || !isDue(*item, tick, limit, attempts)) {
                checkAttemptTimeout(*item, tick);
                continue;
            }
            if (!attemptConnect(*item, attempts))
                remove.push_back(item->getToken());
            item->setLastAttempt(tick);
        }
    }
    if (remove.empty())
        return;
    WLock l(cs);
    for (const auto& token : remove) {
        if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, token))
            putCQI(item);
    }
}

void ConnectionManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    WLock l(cs);
    for (auto i = removedDownloadTokens.begin(); i != removedDownloadTokens.end();) {
        i = i->second + REMOVED_TOKEN_MS < tick ? removedDownloadTokens.erase(i) : std::next(i);
    }
    for (auto* connection : userConnections) {
        if (connection->getLastActivity() + IDLE_CLOSE_MS >= tick)
            continue;
        // Only a chat's own connection is kept alive: one still in its handshake has no chat yet, and
        // a keep-alive would hold it open for good. So would one queued behind the output of a chat
        // that is closing, whose peer may never read it.
        if (connection->isSet(UserConnection::FLAG_PM) && connection->isSet(UserConnection::FLAG_ASSOCIATED) &&
            !connection->isClosing()) {
            AdcCommand keepAlive(AdcCommand::CMD_PMI, AdcCommand::TYPE_CLIENT);
            keepAlive.addParam("\n");
            connection->send(keepAlive);
        } else {
            connection->disconnect(true);
        }
    }
}

// ---- A connection's end ----

void ConnectionManager::on(UserConnectionListener::Failed, UserConnection* connection,
                           const std::string& reason) noexcept {
    connectionFailed(connection, reason, false);
}

void ConnectionManager::on(UserConnectionListener::ProtocolError, UserConnection* connection,
                           const std::string& reason) noexcept {
    connectionFailed(connection, reason, true);
}

void ConnectionManager::connectionFailed(UserConnection* connection, const std::string& reason, bool fatal) {
    if (connection->isSet(UserConnection::FLAG_ASSOCIATED)) {
        if (connection->isSet(UserConnection::FLAG_DOWNLOAD)) {
            if (connection->getState() == UserConnection::STATE_IDLE) {
                idleDownloadFailed(*connection, fatal);
            } else {
                failDownload(connection->getToken(), reason, fatal);
            }
        } else if (connection->isSet(UserConnection::FLAG_UPLOAD)) {
            WLock l(cs);
            if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, connection->getToken()))
                putCQI(item);
        } else if (connection->isSet(UserConnection::FLAG_PM)) {
            WLock l(cs);
            if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_PM, connection->getUser()))
                putCQI(item);
        }
    }
    putConnection(connection);
}

void ConnectionManager::idleDownloadFailed(const UserConnection& connection, bool fatal) {
    // Asked before cs is taken: the queue calls back into the managers.
    bool hasDownload = false;
    std::string queueError;
    if (auto* queue = QueueManager::getInstance()) {
        std::string hubHint = connection.getHubUrl();
        uint32_t bundleToken = 0;
        bool allowHubChange = false;
        queue->startDownload(connection.getUser(),
                             hubHint, connection.isSet(UserConnection::FLAG_SMALL_SLOT) ? SLOT_SMALL : SLOT_ANY,
                             bundleToken, allowHubChange, hasDownload, queueError);
    }
    if (hasDownload) {
        // The queue still holds something for the user: the item waits for another attempt.
        failDownload(connection.getToken(), queueError, fatal);
        return;
    }
    WLock l(cs);
    if (auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, connection.getToken()))
        putCQI(item);
}

// ---- The handshake ----

void ConnectionManager::on(UserConnectionListener::Connected, UserConnection* connection) noexcept {
    const bool nmdc = connection->isSet(UserConnection::FLAG_NMDC);
    if (!nmdc && settings().getInt(SettingsManager::TLSMode) == 2 && !connection->isSecureSocket()) {
        putConnection(connection);
        return;
    }
    auto* crypto = CryptoManager::getInstance();
    if (nmdc) {
        connection->myNick(connection->getToken());
        connection->lock(crypto->getLockText(), crypto->getPkText() + "Ref=" + connection->getHubUrl());
    } else {
        connection->sup(getAdcFeatures());
        AdcCommand status(AdcCommand::SEV_SUCCESS, AdcCommand::ERROR_GENERIC, {}, AdcCommand::TYPE_CLIENT);
        status.addParam("RF", connection->getHubUrl());
        connection->send(status);
    }
    connection->setState(UserConnection::STATE_SUPNICK);
}

void ConnectionManager::on(UserConnectionListener::MyNick, UserConnection* connection,
                           const std::string& nick) noexcept {
    if (connection->getState() != UserConnection::STATE_SUPNICK)
        return;
    auto* clients = ClientManager::getInstance();
    const bool incoming = connection->isSet(UserConnection::FLAG_INCOMING);
    // Only an ADC connection we opened knows its user before the handshake: answered in the NMDC
    // form, it would skip the ADC checks of who the peer is and of its keyprint.
    if (!incoming && connection->getUser()) {
        putConnection(connection);
        return;
    }
    if (incoming) {
        const auto expected = expectedNmdcConnections.remove(nick);
        if (expected.second.empty()) {
            putConnection(connection);
            return;
        }
        connection->setToken(expected.first);
        connection->setHubUrl(expected.second);
        connection->setEncoding(clients->getHubEncoding(expected.second));
    }

    const CID cid = ClientManager::makeNmdcCid(Utf8::fromCharsetUnlessUtf8(nick, connection->getEncoding()),
                                               connection->getHubUrl());
    {
        WLock l(cs);
        for (const auto& item : downloads) {
            const auto state = item->getState();
            if ((state == ConnectionQueueItem::STATE_CONNECTING || state == ConnectionQueueItem::STATE_WAITING) &&
                item->getUser()->getCID() == cid) {
                // Only this peer answered: other users' items keep their back-off.
                item->setErrors(0);
                connection->setUser(item->getUser());
                connection->setFlag(UserConnection::FLAG_DOWNLOAD);
                break;
            }
        }
    }
    if (!connection->getUser()) {
        const UserPtr user = clients->findUser(cid);
        if (!user || !user->isSet(User::ONLINE)) {
            putConnection(connection);
            return;
        }
        connection->setUser(user);
        connection->setFlag(UserConnection::FLAG_UPLOAD);
    }

    clients->setIPUser(connection->getUser(), connection->getRemoteIp());
    if (clients->isOp(connection->getUser(), connection->getHubUrl()))
        connection->setFlag(UserConnection::FLAG_OP);
    if (incoming) {
        auto* crypto = CryptoManager::getInstance();
        connection->myNick(connection->getToken());
        connection->lock(crypto->getLockText(), crypto->getPkText());
    }
    connection->setState(UserConnection::STATE_LOCK);
}

void ConnectionManager::on(UserConnectionListener::PeerLock, UserConnection* connection,
                           const std::string& lock) noexcept {
    if (connection->getState() != UserConnection::STATE_LOCK)
        return;
    if (lock.compare(0, 16, "EXTENDEDPROTOCOL") == 0)
        connection->supports(getNmdcFeatures());
    connection->setState(UserConnection::STATE_DIRECTION);
    const auto& direction =
        connection->isSet(UserConnection::FLAG_UPLOAD) ? UserConnection::UPLOAD : UserConnection::DOWNLOAD;
    connection->send("$Direction " + direction + " " + std::to_string(connection->getNumber()) + "|");
    connection->send("$Key " + CryptoManager::lockToKey(lock) + "|");
}

void ConnectionManager::on(UserConnectionListener::Supports, UserConnection* connection,
                           const std::vector<std::string>& features) noexcept {
    const auto peer = readNmdcFeatures(features);
    connection->setFlag(peer.flags);
    if (peer.sameFamily && connection->getUser())
        connection->getUser()->setFlag(User::SAME_CLIENT);
}

void ConnectionManager::on(UserConnectionListener::Direction, UserConnection* connection, const std::string& direction,
                           const std::string& number) noexcept {
    if (connection->getState() != UserConnection::STATE_DIRECTION)
        return;
    if (direction == UserConnection::UPLOAD) {
        if (connection->isSet(UserConnection::FLAG_UPLOAD)) {
            putConnection(connection);
            return;
        }
    } else if (connection->isSet(UserConnection::FLAG_DOWNLOAD)) {
        const int theirs = Util::toInt(number);
        if (theirs > connection->getNumber()) {
            connection->unsetFlag(UserConnection::FLAG_DOWNLOAD);
            connection->setFlag(UserConnection::FLAG_UPLOAD);
        } else if (theirs == connection->getNumber()) {
            putConnection(connection);
            return;
        }
    }
    connection->setState(UserConnection::STATE_KEY);
}

void ConnectionManager::on(UserConnectionListener::Key, UserConnection* connection, const std::string&) noexcept {
    if (connection->getState() != UserConnection::STATE_KEY)
        return;
    if (connection->isSet(UserConnection::FLAG_DOWNLOAD)) {
        addDownloadConnection(connection);
    } else {
        connection->setToken(std::to_string(Util::randSecure()));
        addUploadConnection(connection);
    }
}

void ConnectionManager::on(UserConnectionListener::AdcSup, UserConnection* connection,
                           const AdcCommand& command) noexcept {
    if (connection->getState() != UserConnection::STATE_SUPNICK)
        return;
    const bool incoming = connection->isSet(UserConnection::FLAG_INCOMING);
    if (incoming && settings().getInt(SettingsManager::TLSMode) == 2 && !connection->isSecureSocket()) {
        // Encryption is required both ways.
        putConnection(connection);
        return;
    }
    const auto peer = readAdcFeatures(command);
    connection->setFlag(peer.flags);
    if (!peer.base || !peer.tiger) {
        sendFatalStatus(connection, AdcCommand::ERROR_PROTOCOL_GENERIC, "Invalid SUP");
        return;
    }
    if (incoming) {
        connection->sup(getAdcFeatures());
    } else {
        sendInf(connection, true);
    }
    connection->setState(UserConnection::STATE_INF);
}

void ConnectionManager::sendInf(UserConnection* connection, bool withToken) {
    const int limit = connection->isSet(UserConnection::FLAG_MCN1)
                          ? CoreUtil::getAutoConnectionLimit(false, 0, 0, settings().getInt(SettingsManager::SettingsProfile))
                          : 0;
    connection->inf(withToken, limit);
}

ConnectionQueueItem* ConnectionManager::findDownloadItemOf(const UserConnection& connection) const {
    auto* item = findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, connection.getToken());
    const UserPtr user = connection.getUser();
    return item && (!user || item->getUser() == user) ? item : nullptr;
}

void ConnectionManager::reject(UserConnection* connection, const std::string& reason) {
    {
        WLock l(cs);
        // Only a download that waits for this connection fails with it; one that runs on another
        // connection with the same token keeps going.
        auto* item = findDownloadItemOf(*connection);
        if (item && item->getState() == ConnectionQueueItem::STATE_CONNECTING)
            failItem(*item, reason, true);
    }
    sendFatalStatus(connection, AdcCommand::ERROR_GENERIC, reason);
}

void ConnectionManager::sendFatalStatus(UserConnection* connection, AdcCommand::Error code, const std::string& reason) {
    connection->send(AdcCommand(AdcCommand::SEV_FATAL, code, reason, AdcCommand::TYPE_CLIENT));
    // Gracefully, or the socket would drop the status before the peer reads why.
    connection->disconnect(false);
}

bool ConnectionManager::acceptIncomingInf(UserConnection* connection, const AdcCommand& command) {
    std::string token;
    if (!command.getParam("TO", 0, token)) {
        connection->removeListener(this);
        sendFatalStatus(connection, AdcCommand::ERROR_GENERIC, "TO missing");
        forgetConnection(connection);
        return false;
    }
    connection->setToken(token);
    const auto expected = expectedAdcConnections.remove(token);
    std::string cid;
    // The peer must be the user the hub asked to connect, not one who learnt the token.
    if (expected.second.empty() || !command.getParam("ID", 0, cid) || cid != expected.first) {
        reject(connection, "Connection not expected");
        return false;
    }
    connection->setHubUrl(expected.second);
    const UserPtr user = ClientManager::getInstance()->findUser(CID(expected.first));
    if (!user) {
        reject(connection, "User not found");
        return false;
    }
    connection->setUser(user);
    if (tokens.hasToken(token, ConnectionQueueItem::CONNECTION_TYPE_PM) || command.hasFlag("PM", 0)) {
        connection->setFlag(UserConnection::FLAG_PM);
        if (!canCarryChat(*connection)) {
            reject(connection, UNENCRYPTED_PM);
            return false;
        }
    }
    sendInf(connection, false);
    return true;
}

bool ConnectionManager::checkKeyprint(UserConnection* connection) const {
    auto* socket = connection->getSocket();
    if (!socket || !socket->isTls())
        return true;
    const auto keyprint = ClientManager::getInstance()->findOnlineUserField(connection->getUser()->getCID(),
                                                                            connection->getHubUrl(), "KP");
    // The store vouches for certificates, not for users: one it trusts (an authority's, or one
    // pinned for a hub) must still be the one whose keyprint the hub announced for this user.
    if (socket->isCertTrusted())
        return !CryptoManager::isKeyprintText(keyprint) ||
               CryptoManager::isKeyprintOf(keyprint, socket->getPeerKeyprint());
    return socket->checkPeerKeyprint(keyprint, settings().getBool(SettingsManager::AllowUntrustedClients));
}

void ConnectionManager::on(UserConnectionListener::AdcInf, UserConnection* connection,
                           const AdcCommand& command) noexcept {
    // A connection already handed over may still be in that state: a second hand-over would leave
    // its item behind.
    if (connection->getState() != UserConnection::STATE_INF || connection->isSet(UserConnection::FLAG_ASSOCIATED)) {
        sendFatalStatus(connection, AdcCommand::ERROR_PROTOCOL_GENERIC, "Expecting INF");
        return;
    }
    if (connection->isSet(UserConnection::FLAG_INCOMING)) {
        if (!acceptIncomingInf(connection, command))
            return;
    } else {
        std::string cid;
        if (!connection->getUser() || !command.getParam("ID", 0, cid) ||
            cid != connection->getUser()->getCID().toBase32()) {
            reject(connection, "Connection not expected");
            return;
        }
    }

    if (!checkKeyprint(connection)) {
        reject(connection, "Keyprint validation failed");
        return;
    }
    if (connection->getSocket() && connection->getSocket()->isCertTrusted())
        connection->setFlag(UserConnection::FLAG_TRUSTED);

    bool recentlyRemoved = false;
    {
        WLock l(cs);
        if (auto* item = findDownloadItemOf(*connection)) {
            std::string connections;
            if (connection->isSet(UserConnection::FLAG_MCN1) && command.getParam("CO", 0, connections))
                item->setMaxRemoteConns(static_cast<uint8_t>(Util::toInt(connections)));
            item->setErrors(0);
            connection->setFlag(UserConnection::FLAG_DOWNLOAD);
        } else {
            recentlyRemoved = removedDownloadTokens.count(connection->getToken()) > 0;
        }
    }

    if (connection->isSet(UserConnection::FLAG_DOWNLOAD)) {
        addDownloadConnection(connection);
    } else if (connection->isSet(UserConnection::FLAG_PM) || command.hasFlag("PM", 0)) {
        // Checked here too for the connections we opened.
        if (!canCarryChat(*connection)) {
            reject(connection, UNENCRYPTED_PM);
            return;
        }
        connection->setFlag(UserConnection::FLAG_PM);
        addPMConnection(connection);
    } else if (recentlyRemoved) {
        connection->disconnect(true);
    } else {
        connection->setFlag(UserConnection::FLAG_UPLOAD);
        addUploadConnection(connection);
    }
}

void ConnectionManager::addDownloadConnection(UserConnection* connection) {
    bool attached = false;
    {
        WLock l(cs);
        auto* item = connection->isSet(UserConnection::FLAG_MCN1)
                         ? findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, connection->getToken())
                         : findItem(ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD, connection->getUser());
        if (item && (item->getState() == ConnectionQueueItem::STATE_CONNECTING ||
                     item->getState() == ConnectionQueueItem::STATE_WAITING)) {
            item->setState(ConnectionQueueItem::STATE_ACTIVE);
            if (connection->isSet(UserConnection::FLAG_MCN1)) {
                const auto type = item->getDownloadType();
                if (type == ConnectionQueueItem::TYPE_SMALL || type == ConnectionQueueItem::TYPE_MCN_SMALL) {
                    connection->setFlag(UserConnection::FLAG_SMALL_SLOT);
                    item->setDownloadType(ConnectionQueueItem::TYPE_MCN_SMALL);
                } else {
                    item->setFlag(ConnectionQueueItem::FLAG_MCN);
                    item->setDownloadType(ConnectionQueueItem::TYPE_MCN_NORMAL);
                }
            }
            connection->setToken(item->getToken());
            connection->setHubUrl(item->getHubHint());
            connection->setFlag(UserConnection::FLAG_ASSOCIATED);
            fire(ConnectionManagerListener::Connected(), item, connection);
            attached = true;
        }
    }
    if (attached) {
        DownloadManager::getInstance()->addConnection(connection);
    } else {
        putConnection(connection);
    }
}

void ConnectionManager::addUploadConnection(UserConnection* connection) {
    {
        WLock l(cs);
        // An empty token is not registered: the item draws one of its own, which the connection takes.
        const std::string token = connection->getToken();
        if ((!connection->isSet(UserConnection::FLAG_MCN1) &&
             findItem(ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, connection->getUser())) ||
            (!token.empty() && !tokens.addToken(token, ConnectionQueueItem::CONNECTION_TYPE_UPLOAD))) {
            l.unlock();
            putConnection(connection);
            return;
        }
        connection->setFlag(UserConnection::FLAG_ASSOCIATED);
        auto* item =
            getConnectionQueueItem(connection->getHintedUser(), ConnectionQueueItem::CONNECTION_TYPE_UPLOAD, token);
        connection->setToken(item->getToken());
        item->setState(ConnectionQueueItem::STATE_ACTIVE);
        fire(ConnectionManagerListener::Connected(), item, connection);
    }
    UserConnection::setThreadPriority(Thread::LOW);
    UploadManager::getInstance()->addConnection(connection);
}

void ConnectionManager::addPMConnection(UserConnection* connection) {
    WLock l(cs);
    if (findItem(ConnectionQueueItem::CONNECTION_TYPE_PM, connection->getUser())) {
        l.unlock();
        putConnection(connection);
        return;
    }
    connection->setFlag(UserConnection::FLAG_ASSOCIATED);
    auto* item = getConnectionQueueItem(connection->getHintedUser(), ConnectionQueueItem::CONNECTION_TYPE_PM,
                                        connection->getToken());
    item->setState(ConnectionQueueItem::STATE_ACTIVE);
    fire(ConnectionManagerListener::Connected(), item, connection);
}

} // namespace vesk
