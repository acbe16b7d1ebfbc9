// The registry's routing of searches, messages and connection requests to the hubs, and what it
// reads back from search results and the users of all hubs.
#include "ClientManager.h"

#include "TimerManager.h"

#include "AdcCommand.h"
#include "Base32.h"
#include "Client.h"
#include "CoreUtil.h"
#include "DebugManager.h"
#include "NmdcHub.h"
#include "SaturatingTotal.h"
#include "OnlineUser.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "Search.h"
#include "SearchManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "TextFormatter.h"
#include "TimerManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <limits>
#include <locale>
#include <map>
#include <sstream>

#include <sys/socket.h>

namespace vesk {

namespace {

// The most results an NMDC search gets through the hub, and by UDP.
constexpr size_t MAX_PASSIVE_ANSWERS = 5;
constexpr size_t MAX_ACTIVE_ANSWERS = 10;
// Where an active NMDC searcher that names no port listens.
const char* const DEFAULT_NMDC_SEARCH_PORT = "412";

void announceDatagram(const std::string& datagram, const std::string& ip, const std::string& port) {
    if (DebugManager::isListened())
        DebugManager::announce(datagram, DebugManagerListener::KIND_CLIENT_UDP, DebugManagerListener::OUTGOING,
                               ip + ":" + port);
}

// The application's name: its text up to the first blank.
std::string clientName(const Identity& identity) {
    const std::string application = identity.getApplication();
    const auto blank = application.find(' ');
    return blank == std::string::npos ? text(ResourceManager::Unknown) : application.substr(0, blank);
}

// NMDC connection texts: the last "." or "," separates the decimals; anything else reads as 0.
double readDecimal(std::string number) {
    const auto separator = number.find_last_of(".,");
    if (separator != std::string::npos)
        number[separator] = '.';
    std::istringstream in(number);
    in.imbue(std::locale::classic());
    double value = 0;
    return in >> value ? value : 0;
}

// What users announce may be anything: the sums saturate.
struct PeerTotals {
    SaturatingTotal share, uploadSpeed, downloadSpeed, nmdcSpeed;
};

// Bytes a second of an NMDC connection text in megabits, at most the largest 64-bit number.
int64_t nmdcBytesPerSecond(double megabits) {
    const double bytes = megabits * 1000 * 1000 * 0.125;
    return bytes < 9.2e18 ? static_cast<int64_t>(bytes) : std::numeric_limits<int64_t>::max();
}

void countUser(const OnlineUser& online, ClientManager::HubStats& stats, PeerTotals& totals) {
    const Identity& identity = online.getIdentity();
    totals.share.add(Util::toInt64(identity.getField("SS")));
    if (identity.hasClientTypeFlags(Identity::CT_HIDDEN) || identity.hasClientTypeFlags(Identity::CT_HUB) ||
        identity.hasField("HI")) {
        ++stats.hiddenUsers;
        return;
    }
    const bool nmdc = online.getUser()->isSet(User::NMDC);
    if (identity.isBot()) {
        ++stats.bots;
        if (!nmdc)
            return;
    }
    if (identity.isOp())
        ++stats.operators;
    if (identity.isActive())
        ++stats.activeUsers;
    if (nmdc) {
        const double megabits = readDecimal(identity.getField("CO"));
        if (megabits > 0)
            totals.nmdcSpeed.add(nmdcBytesPerSecond(megabits));
        ++stats.nmdcUsers;
        return;
    }
    totals.uploadSpeed.add(std::max<int64_t>(Util::toInt64(identity.getField("US")), 0));
    totals.downloadSpeed.add(std::max<int64_t>(Util::toInt64(identity.getField("DS")), 0));
    ++stats.adcUsers;
}

} // namespace

std::optional<uint64_t> ClientManager::queueHubSearch(const std::string& hubUrl, const SearchPtr& search,
                                                      std::string& error) {
    const ClientPtr client = findClient(hubUrl);
    if (!client) {
        error = "Hub was not found";
        return std::nullopt;
    }
    // A hub that is still logging in takes no searches: they would pile up while it waits, for
    // example for a password nobody types.
    if (client->getConnectState() != Client::STATE_NORMAL) {
        error = "Hub is not connected";
        return std::nullopt;
    }
    return client->queueSearch(search);
}

bool ClientManager::cancelSearch(const void* owner) {
    bool removed = false;
    RLock l(cs);
    for (const auto& entry : clients)
        removed = entry.second->cancelSearch(owner) || removed;
    return removed;
}

std::optional<uint64_t> ClientManager::getMaxSearchQueueTime(const void* owner) const {
    std::optional<uint64_t> longest;
    RLock l(cs);
    for (const auto& entry : clients) {
        const auto time = entry.second->getQueueTime(owner);
        if (time && (!longest || *time > *longest))
            longest = time;
    }
    return longest;
}

bool ClientManager::hasSearchQueueOverflow() const {
    RLock l(cs);
    // Only a logged-in hub sends from its queue: one that dropped would hold up every other hub
    // for as long as it stays away.
    return std::any_of(clients.begin(), clients.end(), [](const auto& entry) {
        return entry.second->getConnectState() == Client::STATE_NORMAL && entry.second->hasSearchQueueOverflow();
    });
}

bool ClientManager::directSearch(const HintedUser& user, const SearchPtr& search, std::string& error) {
    if (user.user->isSet(User::NMDC)) {
        error = "Direct search is not supported with NMDC users";
        return false;
    }
    const OnlineUserPtr online = findOnlineUser(user, true);
    if (!online) {
        error = text(ResourceManager::UserOffline);
        return false;
    }
    return online->getClient()->directSearch(online, search, error);
}

bool ClientManager::sendPrivateMessage(const HintedUser& user, const OutgoingChatMessage& message,
                                       std::string& error, bool echo) {
    const OnlineUserPtr online = findOnlineUser(user, true);
    if (!online) {
        error = text(ResourceManager::UserOffline);
        return false;
    }
    return online->getClient()->sendPrivateMessageHooked(online, message, error, echo);
}

bool ClientManager::sendAdcCommand(AdcCommand& command, const CID& cid, bool withoutCid, bool noPassive,
                                   const std::string& key, const std::string& hubHint) {
    ClientPtr throughHub;
    std::string ip;
    std::string port;
    {
        RLock l(cs);
        const OnlineUser* online = findOnlineUserUnlocked(cid, hubHint, true);
        if (!online)
            return false;
        const Identity& identity = online->getIdentity();
        if (command.getType() == 'U' && !identity.isUdpActive()) {
            if (online->getUser()->isSet(User::NMDC) || noPassive)
                return false;
            command.setType('D');
            command.setTo(identity.getSID());
            throughHub = online->getClient();
        } else {
            ip = identity.getUdpIp();
            port = identity.getUdpPort();
        }
    }
    if (throughHub) {
        throughHub->sendAdcCommand(command);
        return true;
    }
    announceDatagram(command.toString(), ip, port);
    sendDatagram(ip, port, withoutCid ? command.toString() : command.toString(getOwnCid()), key);
    return true;
}

void ClientManager::sendDatagram(const std::string& ip, const std::string& port, std::string datagram,
                                 const std::string& key) {
    if (!key.empty() && Base32::isValid(key)) {
        uint8_t keyBytes[16];
        Base32::decode(key.c_str(), keyBytes, sizeof(keyBytes));
        datagram = SearchManager::encryptSUDP(keyBytes, datagram);
    }
    // Datagrams may be lost anyway; the sender does not wait for an answer.
    sendUdp(ip, port, datagram);
}

bool ClientManager::sendUdp(const std::string& ip, const std::string& port, const std::string& datagram) {
    // Under the lock a looked-up name would also hold every other datagram.
    const auto address = Socket::oneHostAddress(ip);
    if (address.empty())
        return false;
    try {
        std::lock_guard<std::mutex> l(udpCS);
        udp.sendTo(address, port, datagram.data(), datagram.size());
        return true;
    } catch (const SocketException&) {
        return false;
    }
}

// ---- Answers to NMDC searches ----

void ClientManager::on(ClientListener::NmdcSearch, const Client* source, const std::string& seeker, int sizeMode,
                       int64_t size, int fileType, const std::string& query, bool passive) noexcept {
    fire(ClientManagerListener::IncomingSearch(), query);
    const auto hub = findClient(source->getHubUrl());
    if (!hub)
        return;

    SearchResultList results;
    // The hub's own profile, as its users' downloads get: another profile's files are not its to see.
    const int profile = hub->getInt(HubSettings::ShareProfile);
    ShareManager::getInstance()->nmdcSearch(results, query, sizeMode, size, fileType,
                                            passive ? MAX_PASSIVE_ANSWERS : MAX_ACTIVE_ANSWERS, profile);
    if (passive) {
        answerThroughHub(*hub, seeker, results);
    } else if (!results.empty()) {
        answerByUdp(*hub, seeker, results);
    } else if (SearchManager::mayAnswerFromQueue(profile) && fileType == Search::TYPE_TTH &&
               query.compare(0, 4, "TTH:") == 0 &&
               SettingsManager::getInstance()->getInt(SettingsManager::ExtraPartialSlots) != 0) {
        answerWithPartialFile(*hub, seeker, query.substr(4));
    }
}

void ClientManager::answerThroughHub(Client& hub, const std::string& nick, const SearchResultList& results) {
    // The hub routes each reply by the nick that follows a 0x05 in place of its closing "|".
    const auto target = '\x05' + NmdcHub::nickInEncoding(nick, hub.getStr(HubSettings::Encoding)) + '|';
    std::string answers;
    for (const auto& result : results) {
        auto reply = result->toSR(hub);
        reply.pop_back();
        answers += reply + target;
    }
    if (!answers.empty())
        hub.send(answers);
}

void ClientManager::answerByUdp(const Client& hub, const std::string& seeker, const SearchResultList& results) {
    std::string ip, port;
    Util::parseIpPort(seeker, ip, port);
    ip = Socket::oneHostAddress(ip);
    if (ip.empty() || !nmdcUdpAnswers.allow(ip, TimerManager::getTick()))
        return;
    if (port.empty())
        port = DEFAULT_NMDC_SEARCH_PORT;
    for (const auto& result : results) {
        const auto reply = result->toSR(hub);
        announceDatagram(reply, ip, port);
        if (!sendUdp(ip, port, reply))
            return;
    }
}

void ClientManager::answerWithPartialFile(const Client& hub, const std::string& seeker, const std::string& tth) {
    if (!Base32::isIdentifier(tth))
        return;
    PartsInfo parts;
    std::string bundleToken;
    bool reply = false, add = false;
    if (!QueueManager::getInstance()->handlePartialSearch(UserPtr(), TTHValue(tth), parts, bundleToken, reply, add))
        return;

    std::string ip, port;
    Util::parseIpPort(seeker, ip, port);
    if (port.empty())
        return;
    const auto resolved = Socket::oneHostAddress(ip);
    if (resolved.empty() || !nmdcUdpAnswers.allow(resolved, TimerManager::getTick()))
        return;
    const auto command = SearchManager::getInstance()->toPSR(true, hub.getMyIdentity().getNick(), hub.getIpPort(),
                                                             tth, parts);
    announceDatagram(command.toString(), ip, port);
    sendUdp(resolved, port, command.toString(getOwnCid()));
}

bool ClientManager::connect(const HintedUser& user, const std::string& token, bool allowHubChange,
                            std::string& lastError, std::string& hubHint, bool& isProtocolError,
                            int connectionType) {
    if (connectionType == CONNECTION_TYPE_PM) {
        if (!user.user->isSet(User::TLS) || !user.user->isSet(User::CCPM)) {
            isProtocolError = true;
            lastError = text(user.user->isSet(User::TLS) ? ResourceManager::CcpmNotSupported
                                                         : ResourceManager::SourceNoEncryption);
            return false;
        }
    }
    RLock l(cs);
    const OnlineList& online = onlineUsersOf(user.user->getCID());
    const auto hinted = std::find_if(online.begin(), online.end(),
                                     [&](const OnlineUser* candidate) { return candidate->getHubUrl() == hubHint; });
    if (hinted != online.end() && tryConnectOnHub(*hinted, token, lastError, isProtocolError))
        return true;
    if (!allowHubChange)
        return false;
    for (OnlineUser* candidate : online) {
        if (tryConnectOnHub(candidate, token, lastError, isProtocolError)) {
            hubHint = candidate->getHubUrl();
            return true;
        }
    }
    return false;
}

bool ClientManager::tryConnectOnHub(OnlineUser* user, const std::string& token, std::string& lastError,
                                    bool& isProtocolError) {
    isProtocolError = false;
    const int code = user->getClient()->connect(OnlineUserPtr(user), token, lastError);
    switch (code) {
    case ClientBase::CONNECT_OK:
        return true;
    case ClientBase::CONNECT_NO_COMMON_ADDRESS:
        isProtocolError = true;
        lastError = text(ResourceManager::UnableConnectUser);
        break;
    case ClientBase::CONNECT_PROTOCOL_UNSUPPORTED: {
        isProtocolError = true;
        const std::string protocol = lastError;
        lastError = TextFormatter::format(text(ResourceManager::RemoteProtocolUnsupported),
                                          {[protocol](const std::string&) { return protocol; }});
        break;
    }
    case ClientBase::CONNECT_NOT_LOGGED_IN:
        lastError = text(ResourceManager::ConnectingInProgress);
        break;
    case ClientBase::CONNECT_NOT_LISTENING:
        lastError = text(ResourceManager::NotListening);
        break;
    case ClientBase::CONNECT_REFUSED_BY_HUB:
        lastError = text(ResourceManager::PermissionDeniedHub);
        break;
    case ClientBase::CONNECT_BOTH_PASSIVE:
        isProtocolError = true;
        lastError = text(ResourceManager::NoNattSupport);
        break;
    case ClientBase::CONNECT_TLS_REQUIRED:
        isProtocolError = true;
        lastError = text(ResourceManager::SourceNoEncryption);
        break;
    default:
        break;
    }
    return false;
}

std::string ClientManager::findHubUrlByAddress(const std::string& ipPort, bool nmdc) const {
    std::string ip;
    std::string port = "411";
    Util::parseIpPort(ipPort, ip, port);
    // A hub that has not connected yet has no address either: no address names no hub.
    if (ip.empty())
        return {};
    std::string candidate;
    RLock l(cs);
    for (const auto& [url, client] : clients) {
        if (client->getIp() != ip || CoreUtil::isAdcHub(url) == nmdc)
            continue;
        if (client->getPort() == port)
            return url;
        candidate = url;
    }
    return candidate;
}

std::string ClientManager::findHubUrlForResult(const CID& cid, const std::string& hubIpPort) const {
    std::string url = findHubUrlByAddress(hubIpPort, false);
    if (url.empty()) {
        const auto urls = getHubUrls(cid);
        if (!urls.empty())
            url = urls.front();
    }
    return url;
}

bool ClientManager::findAdcResultHub(const CID& cid, std::string& token, std::string& hubUrl,
                                     std::string& connection, uint8_t& slots) const {
    const auto slash = token.find('/');
    if (slash == std::string::npos)
        return false;
    // A number that does not fit a client id would wrap around to another hub's.
    const int64_t id = Util::toInt64(token.substr(0, slash));
    if (id < 0 || id > std::numeric_limits<uint32_t>::max())
        return false;
    RLock l(cs);
    const auto client = clientsById.find(static_cast<uint32_t>(id));
    if (client == clientsById.end())
        return false;
    hubUrl = client->second->getHubUrl();
    token = token.substr(slash + 1);

    if (const OnlineUser* onHub = findOnlineUserUnlocked(cid, hubUrl, false)) {
        slots = onHub->getIdentity().getSlots();
        connection = onHub->getIdentity().getConnection();
        return true;
    }
    for (const OnlineUser* online : onlineUsersOf(cid)) {
        if (slots == 0)
            slots = online->getIdentity().getSlots();
        if (connection.empty())
            connection = online->getIdentity().getConnection();
        if (slots != 0 && !connection.empty())
            break;
    }
    return true;
}

HintedUser ClientManager::findNmdcUserOnAnyHub(const std::string& nick, bool converted) const {
    std::vector<ClientPtr> nmdcHubs;
    UserPtr own;
    {
        RLock l(cs);
        own = me;
        for (const auto& [url, client] : clients) {
            if (!CoreUtil::isAdcHub(url))
                nmdcHubs.push_back(client);
        }
    }
    // The hubs take their own locks: asked outside ours.
    for (const auto& hub : nmdcHubs) {
        const auto encoding = hub->getStr(HubSettings::Encoding);
        const auto online = hub->findUser(converted ? Utf8::fromCharsetUnlessUtf8(nick, encoding) : nick);
        // We hear no results of our own: one in our nick is someone else's.
        if (online && online->getUser() != own)
            return HintedUser(online->getUser(), hub->getHubUrl());
    }
    return HintedUser();
}

HintedUser ClientManager::findNmdcResultUser(const std::string& nick, const std::string& hubIpPort,
                                             const std::string& senderIp, std::string& encoding) {
    HintedUser found;
    found.hint = findHubUrlByAddress(hubIpPort, true);
    if (found.hint.empty()) {
        found = findNmdcUserOnAnyHub(nick, true);
        if (!found.user)
            return HintedUser();
    }
    encoding = getHubEncoding(found.hint);
    if (!found.user) {
        found.user = findUser(makeNmdcCid(Utf8::fromCharsetUnlessUtf8(nick, encoding), found.hint));
        if (!found.user)
            return found;
    }
    setIPUser(found.user, senderIp);
    return found;
}

bool ClientManager::resolveNmdcResult(const std::string& senderIp, const std::string& hubIpPort,
                                      const std::string& nick, HintedUser& user, std::string& connection,
                                      std::string& encoding) {
    const auto found = findNmdcResultUser(nick, hubIpPort, senderIp, encoding);
    if (!found.user)
        return false;
    user = found;
    RLock l(cs);
    if (const auto* online = findOnlineUserUnlocked(found.user->getCID(), found.hint, true))
        connection = online->getIdentity().getConnection();
    return true;
}

HintedUser ClientManager::findNmdcPartialSource(const std::string& nick, const std::string& hubIpPort,
                                                const std::string& senderIp) {
    // The sender writes its nick in the hub's encoding, as in its search results.
    HintedUser found;
    found.hint = findHubUrlByAddress(hubIpPort, true);
    if (!found.hint.empty())
        found.user = findUser(makeNmdcCid(Utf8::fromCharsetUnlessUtf8(nick, getHubEncoding(found.hint)), found.hint));
    if (!found.user)
        found = findNmdcUserOnAnyHub(nick, true);
    if (found.user)
        setIPUser(found.user, senderIp);
    return found.user ? found : HintedUser();
}

void ClientManager::setIPUser(const UserPtr& user, const std::string& ip, const std::string& udpPort) {
    if (ip.empty())
        return;
    RLock l(cs);
    for (OnlineUser* online : onlineUsersOf(user->getCID())) {
        online->getIdentity().setField("I4", ip);
        if (!udpPort.empty())
            online->getIdentity().setField("U4", udpPort);
    }
}

std::optional<ClientManager::HubStats> ClientManager::getHubStatistics() const {
    RLock l(cs);
    // The first online user of each CID stands for it, in the order of the CIDs' bytes.
    std::map<CID, const OnlineUser*> representatives;
    int totalUsers = 0;
    for (const auto& [cid, online] : onlineUsers) {
        totalUsers += static_cast<int>(online.size());
        if (!online.empty())
            representatives.emplace(cid, online.front());
    }
    if (representatives.empty())
        return std::nullopt;

    HubStats stats;
    stats.totalUsers = totalUsers;
    stats.uniqueUsers = static_cast<int>(representatives.size());
    std::map<std::string, int> clientCounts;
    PeerTotals totals;
    for (const auto& entry : representatives) {
        const OnlineUser& online = *entry.second;
        ++clientCounts[clientName(online.getIdentity())];
        countUser(online, stats, totals);
    }
    stats.totalShare = totals.share.get();
    stats.uploadSpeed = totals.uploadSpeed.get();
    stats.downloadSpeed = totals.downloadSpeed.get();
    stats.nmdcSpeed = totals.nmdcSpeed.get();
    for (const auto& [name, count] : clientCounts)
        stats.clients.emplace_back(name, count);
    std::stable_sort(stats.clients.begin(), stats.clients.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    stats.nmdcSpeedPerUser = stats.nmdcUsers > 0 ? stats.nmdcSpeed / stats.nmdcUsers : 0;
    stats.downPerUser = stats.adcUsers > 0 ? stats.downloadSpeed / stats.adcUsers : 0;
    stats.upPerUser = stats.adcUsers > 0 ? stats.uploadSpeed / stats.adcUsers : 0;
    return stats;
}

} // namespace vesk
