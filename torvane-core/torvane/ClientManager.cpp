/*
 * Keeps the registry of open hub connections and of the users seen on them, and turns the events
 * of single hubs into events of the whole program. Connections are held by URL and by id, users by
 * CID, with further tables for who is online on which hubs and what was last known of those who
 * left. The lock cs guards these tables; methods named Unlocked, and onlineUsersOf, expect their
 * caller to hold it. Registrations, removals and users' comings and goings are made under the
 * write lock and announced once it is released. Hubs report users through putOnline and
 * putOffline, and the lookups read what those two leave behind.
 */
#include "ClientManager.h"

#include "AdcHub.h"
#include "ChatMessage.h"
#include "ConnectionManager.h"
#include "UserConnection.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "FavoriteManager.h"
#include "NameRanking.h"
#include "NmdcHub.h"
#include "OnlineUser.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TigerHash.h"
#include "TimerManager.h"
#include "UserCommand.h"
#include "Utf8.h"
#include "Util.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

namespace vesk {

namespace {

// Users only the registry holds are dropped at most this often.
constexpr uint64_t offlineUserCleanupInterval = 600 * 1000;

// Incoming connection modes that take no connections.
constexpr int incomingPassive = 2;
constexpr int incomingDisabled = -1;

// The multiplication copies the byte into all eight places: 0x80 becomes 0x8080808080808080.
constexpr uint64_t everyByte(uint8_t byte) { return 0x0101010101010101ull * byte; }

// Eight ASCII bytes with A-Z lowered.
uint64_t lowerAscii(uint64_t block) {
    // Needs every byte below 0x80, which the caller checks: then no sum carries into the next
    // byte. Adding 0x3F sets the top bit from 'A' on, and adding 0x25 sets it from the character
    // after 'Z' on. For 'M' (0x4D) the sums are 0x8C and 0x72, so just the first has the bit;
    // shifted right by two it is 0x20, and 0x4D becomes 0x6D, 'm'.
    const uint64_t fromA = block + everyByte(0x80 - 'A');
    const uint64_t pastZ = block + everyByte(0x80 - 'Z' - 1);
    return block | ((fromA & ~pastZ & everyByte(0x80)) >> 2);
}

// Wraps modulo 2^32, as the hash itself does: 31^7 no longer fits in 32 bits, but the wrapped
// factor gives the same sum as wrapping at each step.
constexpr uint32_t powerOf31(int exponent) { return exponent == 0 ? 1u : 31u * powerOf31(exponent - 1); }

// What eight steps of hash * 31 + byte add, the first byte weighted 31^7; the products do not
// wait on one another as the steps do.
uint32_t weightedBytes(uint64_t block) {
    uint32_t sum = 0;
    // The first character of the text is the lowest byte of the block on a little-endian machine
    // and the highest on a big-endian one. Choosing the shift by that gives both the same hash.
    constexpr bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    for (int i = 0; i < 8; ++i)
        sum += static_cast<uint32_t>((block >> (8 * (littleEndian ? i : 7 - i))) & 0xFF) * powerOf31(7 - i);
    return sum;
}

} // namespace

// Equal keys must hash alike, so this reads a text as Util::compareNoCase does: up to its first
// zero byte, and a broken sequence as the lowered value that the comparison gives it.
size_t NoCaseStringHash::operator()(const std::string& text) const noexcept {
    // Each character is one step of hash * 31 + value. "ab" gives 97, then 97 * 31 + 98 = 3105,
    // and "AB" gives the same since its letters are lowered first.
    uint32_t hash = 0;
    const char* position = text.c_str();
    const char* const end = position + std::strlen(position);
    while (position < end) {
        if (end - position >= 8) {
            // Copied rather than read through a cast pointer, because the position can be at any
            // alignment once single characters have been stepped over.
            uint64_t block;
            std::memcpy(&block, position, sizeof(block));
            // One byte of 0x80 or more sends the block to the slow path for a single character,
            // after which a block is tried again from the new position. Where the blocks fall does
            // not change the result, as a block equals eight single steps.
            if ((block & everyByte(0x80)) == 0) {
                hash = hash * powerOf31(8) + weightedBytes(lowerAscii(block));
                position += sizeof(block);
                continue;
            }
        }
        // Done once for a whole character, not for each of its bytes, since the value added below
        // is the decoded character. Upper and lower case may differ in their number of bytes, and
        // must still come to the same hash.
        hash *= 31;
        // Paths and nicks are mostly ASCII: lowered here without decoding.
        const auto byte = static_cast<unsigned char>(*position);
        if (byte < 0x80) {
            hash += byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
            ++position;
            continue;
        }
        // A lead byte that starts no sequence leaves the character unset: it reads as 0.
        wchar_t c = 0;
        // A negative length marks a broken sequence; its size is still the number of bytes to step
        // over.
        const int length = Utf8::decodeChar(position, c);
        hash += static_cast<uint32_t>(Utf8::toLowerChar(c));
        position += length < 0 ? -length : length;
    }
    return hash;
}

// Must agree with the hash above: a pair that is equal here but hashes differently would be looked
// for in the wrong bucket and missed.
bool NoCaseStringEq::operator()(const std::string& a, const std::string& b) const noexcept {
    // Most lookups that succeed find the very same bytes.
    return a == b || Util::compareNoCase(a, b) == 0;
}

// Starting from the current tick puts the first cleanup of users a full interval after the start.
ClientManager::ClientManager() : lastOfflineUserCleanup(TimerManager::getTick()) {
    clients.max_load_factor(1.0f);
    clientsById.max_load_factor(1.0f);
    users.max_load_factor(1.0f);
    onlineUsers.max_load_factor(1.0f);
    offlineUsers.max_load_factor(1.0f);
    // The timer and the settings may be absent when the registry is built, so each is asked for
    // first; the destructor does the same before it unsubscribes.
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
    if (auto* settings = SettingsManager::getInstance())
        settings->addListener(this);
}

ClientManager::~ClientManager() {
    if (auto* settings = SettingsManager::getInstance())
        settings->removeListener(this);
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
}

// ---- Hub connections ----

ClientPtr ClientManager::makeClient(const std::string& hubUrl, const ClientPtr& predecessor) {
    // The predecessor is null for a hub opened afresh and the old connection for a redirect.
    // Whatever isAdcHub does not claim is treated as NMDC. The client returned is already
    // listening but not registered, so a caller that cannot register it has to shut it down.
    ClientPtr client;
    if (CoreUtil::isAdcHub(hubUrl))
        client = std::make_shared<AdcHub>(hubUrl, predecessor);
    else
        client = std::make_shared<NmdcHub>(hubUrl, predecessor);
    client->startListening();
    return client;
}

// Returns null when the hub is open already, under this or another spelling of its address; the
// open connection is then told of the attempt.
ClientPtr ClientManager::createClient(const std::string& hubUrl) {
    const auto url = boost::algorithm::trim_copy(hubUrl);
    // Built before the lock is taken, at the price of a client that may have to be thrown away
    // below.
    auto client = makeClient(url, nullptr);

    ClientPtr existing;
    {
        WLock l(cs);
        // The look and the entry share one write lock. With a gap between them, two threads
        // opening the same hub could both find nothing and both register.
        existing = findHubUnlocked(client->getHubUrl());
        if (!existing) {
            clients.emplace(client->getHubUrl(), client);
            clientsById[client->getClientId()] = client;
        }
    }

    // Events are fired after the lock is released, so a listener can call registry methods that
    // take cs themselves. The shared pointer keeps the existing client alive even if another
    // thread removes it in between.
    if (existing) {
        existing->fire(ClientListener::SecondClientAttempted(), existing.get());
        client->shutdown(client, false);
        return nullptr;
    }

    client->addListener(this);
    fire(ClientManagerListener::ClientCreated(), client);
    return client;
}

// Opens the new address as successor of the old connection and swaps the two in the registry. Null
// means that no swap took place: the old URL was not registered, or replace refused.
ClientPtr ClientManager::redirect(const std::string& oldUrl, const std::string& newUrl) {
    const auto oldClient = findClient(oldUrl);
    if (!oldClient)
        return nullptr;

    auto newClient = makeClient(newUrl, oldClient);
    // Listened to before anyone can find it, so a removal that comes first also takes the listener.
    newClient->addListener(this);
    if (!replace(oldClient, newClient)) {
        // Removed meanwhile (its remover has announced that), or the new address opened meanwhile.
        newClient->removeListener(this);
        newClient->shutdown(newClient, false);
        return nullptr;
    }

    // The old connection is closed after the swap, so a refused redirect leaves it running. This
    // object stays subscribed through disconnect and shutdown, and events fired within those calls
    // still arrive. Listeners get ClientRedirected in place of ClientRemoved, so one that keeps
    // data by client must handle both.
    oldClient->disconnect(true);
    oldClient->shutdown(oldClient, true);
    oldClient->removeListener(this);
    oldClient->clearCache();
    fire(ClientManagerListener::ClientRedirected(), oldClient, newClient);
    return newClient;
}

// Returns true if the swap was made and otherwise changes nothing. A new address that is just
// another spelling of the old hub is refused too, because the old client is still registered when
// the look is made.
bool ClientManager::replace(const ClientPtr& oldClient, const ClientPtr& newClient) {
    WLock l(cs);
    // Checked with the change, as createClient does: a caller's own look for the address can meet
    // another redirect or opening of it, and the hub would be joined twice.
    if (!isRegisteredUnlocked(oldClient) || findHubUnlocked(newClient->getHubUrl()))
        return false;
    // The erasure has to come first: a successor can carry the same id, and erasing by id
    // afterwards would take out the new entry.
    eraseUnlocked(oldClient);
    clientsById[newClient->getClientId()] = newClient;
    clients.emplace(newClient->getHubUrl(), newClient);
    return true;
}

// The pointer is compared as well as the id, since after a redirect the id can belong to the
// successor. The old client then counts as not registered.
bool ClientManager::isRegisteredUnlocked(const ClientPtr& client) const {
    const auto byId = clientsById.find(client->getClientId());
    return byId != clientsById.end() && byId->second == client;
}

// Erases by id without a further check, so callers pass a client they have just found registered
// under the same write lock. The URL entry goes only if it holds this very client.
void ClientManager::eraseUnlocked(const ClientPtr& client) {
    clientsById.erase(client->getClientId());
    const auto byUrl = clients.find(client->getHubUrl());
    if (byUrl != clients.end() && byUrl->second == client)
        clients.erase(byUrl);
}

// The common path of the removals. The lookup passed in runs under the write lock, so it must not
// lock cs itself. Finding and erasing are one step: of two threads removing the same hub, the
// second finds nothing and gets false, and the hub is announced and closed once.
bool ClientManager::removeFound(const std::function<ClientPtr()>& findUnlocked) {
    ClientPtr client;
    {
        WLock l(cs);
        client = findUnlocked();
        if (!client)
            return false;
        eraseUnlocked(client);
    }

    // Only the caller that took the client out announces it and shuts it down.
    fire(ClientManagerListener::ClientDisconnected(), client->getHubUrl());
    // Listeners hear first of the lost connection by URL, then of the removal with the client
    // itself. At that point it can no longer be found in the registry but has not been shut down
    // from here yet.
    fire(ClientManagerListener::ClientRemoved(), client);

    // The local pointer keeps the client alive through these calls, although the registry has let
    // go of it.
    client->disconnect(true);
    client->shutdown(client, false);
    client->removeListener(this);
    return true;
}

// False for a client that a redirect has replaced, even while its successor is registered under
// the same id.
bool ClientManager::removeClient(const ClientPtr& client) {
    return removeFound([this, &client] { return isRegisteredUnlocked(client) ? client : nullptr; });
}

bool ClientManager::removeClient(uint32_t clientId) {
    // Whatever is registered under the id now: a redirect's successor keeps it.
    return removeFound([this, clientId] {
        const auto byId = clientsById.find(clientId);
        return byId == clientsById.end() ? nullptr : byId->second;
    });
}

// Looks for the address as a key of the table; it does not try other spellings as hasClient does.
bool ClientManager::removeClient(const std::string& hubUrl) {
    return removeFound([this, &hubUrl] {
        const auto byUrl = clients.find(hubUrl);
        return byUrl == clients.end() ? nullptr : byUrl->second;
    });
}

// The ids are copied first because removeClient takes the write lock and erases from the table
// being walked. A hub removed by another thread meanwhile is passed over, and one opened meanwhile
// stays.
void ClientManager::removeAllClients() {
    std::vector<uint32_t> ids;
    {
        RLock l(cs);
        for (const auto& entry : clientsById)
            ids.push_back(entry.first);
    }
    for (const auto id : ids)
        removeClient(id);
}

ClientPtr ClientManager::findClient(const std::string& hubUrl) const {
    RLock l(cs);
    const auto client = clients.find(hubUrl);
    return client == clients.end() ? nullptr : client->second;
}

ClientPtr ClientManager::findClient(uint32_t clientId) const {
    RLock l(cs);
    const auto client = clientsById.find(clientId);
    return client == clientsById.end() ? nullptr : client->second;
}

// The list is a snapshot with shared ownership: the caller can walk it without the lock, but may
// meet clients removed since.
std::vector<ClientPtr> ClientManager::getClients() const {
    RLock l(cs);
    std::vector<ClientPtr> list;
    list.reserve(clientsById.size());
    for (const auto& entry : clientsById)
        list.push_back(entry.second);
    return list;
}

namespace {

std::string withoutClosingSlashes(const std::string& url) {
    const auto end = url.find_last_not_of('/');
    return url.substr(0, end == std::string::npos ? 0 : end + 1);
}

// The connection an address opens, written one way: a plain NMDC hub with or without its scheme,
// the host and the port the socket is given, and what follows them. None without a host.
std::optional<std::string> connectionOf(const std::string& url) {
    std::string protocol, host, port, path, query, fragment;
    Util::decodeUrl(url, protocol, host, port, path, query, fragment);
    // No value rather than an empty text, so that two addresses without a host do not count as
    // equal.
    if (host.empty())
        return std::nullopt;
    protocol = Utf8::toLower(protocol);
    // Other schemes stay as they are, so adc and adcs on the same host and port are two different
    // connections.
    if (protocol.empty() || protocol == "nmdc")
        protocol = "dchub";
    auto rest = path;
    if (!query.empty())
        rest += '?' + query;
    if (!fragment.empty())
        rest += '#' + fragment;
    return protocol + "://[" + host + "]:" + port + withoutClosingSlashes(rest);
}

} // namespace

// The caller holds cs. Tries the address as written, then compares it with each registered one by
// isSameHub.
ClientPtr ClientManager::findHubUnlocked(const std::string& hubUrl) const {
    const auto exact = clients.find(hubUrl);
    if (exact != clients.end())
        return exact->second;
    // A walk, as there are few hubs and this is asked only when one is opened or followed.
    for (const auto& [url, client] : clients) {
        if (isSameHub(url, hubUrl))
            return client;
    }
    return nullptr;
}

// The address names one hub however many closing slashes either spelling has, and NMDC hubs name
// the hub they move us to without its scheme.
bool ClientManager::isSameHub(const std::string& a, const std::string& b) {
    // Spellings that pin different keyprints, or one none, are not one hub: the one would take the
    // other's favourite, and with it its password, to whatever certificate answers.
    if (Util::compareNoCase(Client::keyprintOf(a), Client::keyprintOf(b)) != 0)
        return false;
    const NoCaseStringEq equal;
    // Settles the common case without taking the addresses apart, and also covers texts in which
    // no host is found.
    if (equal(withoutClosingSlashes(a), withoutClosingSlashes(b)))
        return true;
    const auto connectionA = connectionOf(a);
    const auto connectionB = connectionOf(b);
    return connectionA && connectionB && equal(*connectionA, *connectionB);
}

// Recognises other spellings of an open hub, so it can be true for an address that findClient does
// not find.
bool ClientManager::hasClient(const std::string& hubUrl) const {
    RLock l(cs);
    return findHubUnlocked(hubUrl) != nullptr;
}

// Adds to what the caller's list already holds. Hubs that are registered but not connected are
// left out.
void ClientManager::getOnlineHubUrls(std::vector<std::string>& urls) const {
    RLock l(cs);
    for (const auto& entry : clients) {
        if (entry.second->isConnected())
            urls.push_back(entry.second->getHubUrl());
    }
}

namespace {

// "[tag]name" is matched by its name; a tag alone stays the whole nick.
std::string nickWithoutPrefix(const std::string& nick) {
    // Takes off one leading tag: "[a][b]x" becomes "[b]x". A bracket that is never closed leaves
    // the nick whole.
    if (nick.empty() || nick.front() != '[')
        return nick;
    const auto end = nick.find(']');
    return end == std::string::npos || end + 1 >= nick.size() ? nick : nick.substr(end + 1);
}

} // namespace

// Searches just the hubs listed, compared letter by letter, so an empty list finds nobody. The tag
// is left out of the ranking alone: the result is the user, whose nick still has it.
OnlineUserList ClientManager::searchNicks(const std::string& pattern, size_t maxResults, bool ignorePrefixes,
                                          const std::vector<std::string>& hubUrls) const {
    NameRanking<OnlineUserPtr> ranking(pattern);
    {
        // Held while the hubs give their lists; the ranking then holds counted references, so the
        // best can be picked after the lock is gone.
        RLock l(cs);
        for (const auto& entry : clients) {
            const auto& client = entry.second;
            if (std::find(hubUrls.begin(), hubUrls.end(), client->getHubUrl()) == hubUrls.end())
                continue;
            OnlineUserList users;
            client->getUserList(users, false);
            for (const auto& user : users) {
                if (user->getUser() == me)
                    continue;
                const auto& nick = user->getIdentity().getNick();
                const auto name = ignorePrefixes ? nickWithoutPrefix(nick) : nick;
                ranking.add(name, user);
            }
        }
    }
    return ranking.best(maxResults);
}

std::string ClientManager::getHubName(const std::string& hubUrl) const {
    const auto client = findClient(hubUrl);
    return client ? client->getHubName() : std::string();
}

std::string ClientManager::getOwnNick(const std::string& hubUrl) const {
    const auto client = findClient(hubUrl);
    return client ? client->getMyIdentity().getNick() : std::string();
}

// The hub's own setting if it is open, else the general one for NMDC hubs.
std::string ClientManager::getHubEncoding(const std::string& hubUrl) const {
    const auto client = findClient(hubUrl);
    if (client)
        return client->getStr(HubSettings::Encoding);
    return SettingsManager::getInstance()->getStr(SettingsManager::NmdcEncoding);
}

void ClientManager::resendOwnInfo() {
    // info() runs under the read lock, so nothing it reaches on this thread may take the write
    // lock: that would wait for the very lock held here. The same holds for the minute timer
    // below.
    RLock l(cs);
    for (const auto& entry : clients) {
        if (entry.second->isConnected())
            entry.second->info();
    }
}

// ---- Users ----

UserPtr ClientManager::getOrCreateUser(const CID& cid, bool nmdc) {
    // A known user gains the NMDC flag if asked for, and a call without it does not take the flag
    // away.
    if (auto user = findUser(cid)) {
        if (nmdc)
            user->setFlag(User::NMDC);
        return user;
    }
    // Our own CID goes through getOwnUser, so that me and the entry in the table are one object.
    if (cid == getOwnCid())
        return getOwnUser();

    UserPtr created(new User(cid));
    if (nmdc)
        created->setFlag(User::NMDC);
    WLock l(cs);
    // Another thread may have entered the same CID since findUser looked. emplace then keeps the
    // first entry, both callers get that object, and the one made here is dropped.
    return users.emplace(cid, created).first->second;
}

UserPtr ClientManager::getUser(const CID& cid) { return getOrCreateUser(cid, false); }

// An NMDC user has no CID of his own, so one is derived from the nick and the hub: the same nick
// on two hubs is two users.
UserPtr ClientManager::getUser(const std::string& nick, const std::string& hubUrl) {
    return getOrCreateUser(makeNmdcCid(nick, hubUrl), true);
}

UserPtr ClientManager::findUser(const CID& cid) const {
    RLock l(cs);
    const auto user = users.find(cid);
    return user == users.end() ? nullptr : user->second;
}

UserPtr ClientManager::loadUser(const std::string& cidText, const std::string& hubUrl, const std::string& nick,
                                int64_t lastSeen) {
    // A 192-bit hash takes 39 characters in Base32, as 192 / 5 is 38.4. Text of another length is
    // no CID and gives null.
    if (cidText.size() != 39)
        return nullptr;
    auto user = getUser(CID(cidText));
    addOfflineUser(user, nick, hubUrl, lastSeen);
    return user;
}

void ClientManager::addOfflineUser(const UserPtr& user, const std::string& nick, const std::string& hubUrl,
                                   int64_t lastSeen) {
    // Without a nick or a hub there is nothing to record; loadUser still returns the user in that
    // case.
    if (!user || nick.empty() || hubUrl.empty())
        return;
    WLock l(cs);
    // Its leaving will tell what it was last: a record now would stay and hide that.
    if (onlineUsers.count(user->getCID()) != 0)
        return;
    // The first nick and hub stay, and a later call can change just the time, with 0 meaning
    // unknown. After ("x", "hub1", 0) and ("y", "hub2", 500) the record is "x", "hub1", 500.
    const auto entered = offlineUsers.emplace(user->getCID(), OfflineUser{nick, hubUrl, lastSeen});
    if (!entered.second && lastSeen != 0)
        entered.first->second.lastSeen = lastSeen;
}

// Returned as a copy, since the entry can be erased as soon as the lock is released.
std::optional<ClientManager::OfflineUser> ClientManager::findOfflineUser(const CID& cid) const {
    RLock l(cs);
    const auto offline = offlineUsers.find(cid);
    if (offline == offlineUsers.end())
        return std::nullopt;
    return offline->second;
}

const UserPtr& ClientManager::getOwnUser() {
    // Hub threads ask at once; me never changes once it is set, and lookups that hold cs ask too.
    if (!meSet.load(std::memory_order_acquire)) {
        // Asked for before cs is taken, so the lock of the own ids is not taken inside it here.
        const CID cid = getOwnCid();
        WLock l(cs);
        // Checked again because another thread may have set it while this one waited for the lock.
        if (!me) {
            // If the table already has a user under our CID, that one becomes me.
            me = users.emplace(cid, new User(cid)).first->second;
            // Set last and with release, matched by the acquire above: a thread that sees true
            // also sees me completely written and can read it without the lock.
            meSet.store(true, std::memory_order_release);
        }
    }
    return me;
}

// The CID is the Tiger hash of the PID's raw bytes, not of its text. The pair is returned by
// value, copied under the lock, so PID and CID belong together even if the settings are loaded
// again meanwhile.
ClientManager::OwnIds ClientManager::getOwnIds() const {
    std::lock_guard<std::mutex> l(ownIdsCS);
    if (!ownIds.pid.isZero())
        return ownIds;
    OwnIds read;
    read.pid = CID(SettingsManager::getInstance()->getStr(SettingsManager::CID));
    TigerHash tiger;
    tiger.update(read.pid.data(), CID::SIZE);
    read.cid = CID(tiger.finalize());
    // A zero PID is not kept, so the settings are read again at the next call until they hold one.
    if (!read.pid.isZero())
        ownIds = read;
    return read;
}

CID ClientManager::getOwnPid() const { return getOwnIds().pid; }

CID ClientManager::getOwnCid() const { return getOwnIds().cid; }

void ClientManager::on(SettingsManagerListener::Loaded, bool) noexcept {
    // Empties the cache, so the next call takes the PID from the newly loaded settings.
    std::lock_guard<std::mutex> l(ownIdsCS);
    ownIds = OwnIds();
}

// Both parts are lowered first, so a different case in the nick or the address leads to the same
// user. The result depends on nothing else and comes out the same on every run.
CID ClientManager::makeNmdcCid(const std::string& nick, const std::string& hubUrl) {
    const auto lowerNick = Utf8::toLower(nick);
    const auto lowerUrl = Utf8::toLower(hubUrl);
    TigerHash tiger;
    tiger.update(lowerNick.data(), lowerNick.size());
    tiger.update(lowerUrl.data(), lowerUrl.size());
    return CID(tiger.finalize());
}

// The reference points into the table and is good just as long as the caller holds cs. A user who
// is not online gives a shared empty list, so callers can loop without a test.
const ClientManager::OnlineList& ClientManager::onlineUsersOf(const CID& cid) const {
    static const OnlineList none;
    const auto entry = onlineUsers.find(cid);
    return entry == onlineUsers.end() ? none : entry->second;
}

// Called for each hub a user appears on. On the first the event says he was offline before, on a
// second it says he was not.
void ClientManager::putOnline(const OnlineUserPtr& user) noexcept {
    const auto& cid = user->getUser()->getCID();
    bool wasOffline;
    {
        WLock l(cs);
        auto& list = onlineUsers[cid];
        // The newest hub goes to the front, which makes it the one that lookups fall back to. The
        // list holds plain pointers and keeps nobody alive, so putOffline has to come before the
        // object is destroyed.
        list.insert(list.begin(), user.get());
        // True if the flag was not set before. It changes under the same lock as the list, and the
        // offline record goes with it, so a user is not in both tables.
        wasOffline = user->getUser()->setFlagOnce(User::ONLINE);
        if (wasOffline)
            offlineUsers.erase(cid);
    }
    fire(ClientManagerListener::UserConnected(), *user, wasOffline);
}

// The reverse of putOnline. For a user who is not in the list it does nothing and fires no event.
void ClientManager::putOffline(const OnlineUserPtr& user, bool disconnectTransfers) noexcept {
    const UserPtr& owner = user->getUser();
    bool wentOffline;
    {
        WLock l(cs);
        const auto entry = onlineUsers.find(owner->getCID());
        if (entry == onlineUsers.end())
            return;
        auto& list = entry->second;
        const auto position = std::find(list.begin(), list.end(), user.get());
        if (position == list.end())
            return;
        list.erase(position);
        wentOffline = list.empty();
        if (wentOffline) {
            // An empty list must not stay: addOfflineUser takes the mere presence of an entry as
            // being online.
            onlineUsers.erase(entry);
            // What was last known is taken from the hub left last. putOnline erased any earlier
            // record, so this one finds its place free.
            offlineUsers.emplace(owner->getCID(), OfflineUser{user->getIdentity().getNick(), user->getHubUrl(),
                                                              static_cast<int64_t>(std::time(nullptr))});
            owner->unsetFlag(User::ONLINE);
        }
    }
    // Transfers end once the user is on no hub at all; leaving one of several does not touch them.
    if (wentOffline && disconnectTransfers) {
        if (auto* connections = ConnectionManager::getInstance())
            connections->disconnectUser(owner);
    }
    fire(ClientManagerListener::UserDisconnected(), owner, wentOffline);
}

// Queues one task for each hub the user is on, so that each hub's listeners are called through
// that hub's own queue.
void ClientManager::userUpdated(const UserPtr& user) {
    RLock l(cs);
    for (OnlineUser* entry : onlineUsersOf(user->getCID())) {
        // A counted reference, taken while the read lock keeps putOffline from removing the entry.
        // Together with the client it is captured by the task, which keeps both alive until it has
        // run.
        const OnlineUserPtr online(entry);
        const auto client = online->getClient();
        client->callAsync([client, online] {
            // Gone from the hub before its thread got here: his removal was announced already.
            if (client->findUser(online->getIdentity().getSID()) == online)
                client->fire(ClientListener::UserUpdated(), client.get(), online);
        });
    }
}

// ---- Lookups ----

namespace {

// The primary's text, then the others: in parentheses after a primary, else one alone or several
// in square brackets.
std::string joinTexts(const OnlineUserPtr& primary, const std::string& primaryText,
                      const std::vector<std::string>& others) {
    // With the primary "a" and the others "b" and "c" the result is "a (b, c)". Without a primary,
    // "b" alone stays "b", and two become "[b, c]".
    std::string text = primary ? primaryText : std::string();
    if (others.empty())
        return text;
    if (!text.empty())
        text += ' ';
    const auto list = Util::joinStrings(", ", others);
    if (primary)
        return text + "(" + list + ")";
    if (others.size() == 1)
        return text + others.front();
    return text + "[" + list + "]";
}

} // namespace

// The pointer returned is good while the caller holds cs. The hint has to match the hub's URL
// exactly.
OnlineUser* ClientManager::findOnlineUserUnlocked(const CID& cid, const std::string& hintUrl,
                                                  bool allowFallback) const {
    const auto& list = onlineUsersOf(cid);
    const auto onHint = std::find_if(list.begin(), list.end(),
                                     [&hintUrl](const OnlineUser* user) { return user->getHubUrl() == hintUrl; });
    if (onHint != list.end())
        return *onHint;
    // The front is the hub joined last. Without the fallback a user who is online elsewhere counts
    // as not found.
    return allowFallback && !list.empty() ? list.front() : nullptr;
}

OnlineUserPtr ClientManager::findOnlineUser(const CID& cid, const std::string& hintUrl, bool allowFallback) const {
    RLock l(cs);
    // The plain pointer becomes a counted one before the lock is released, so the caller can keep
    // it.
    return findOnlineUserUnlocked(cid, hintUrl, allowFallback);
}

OnlineUserPtr ClientManager::findOnlineUser(const HintedUser& user, bool allowFallback) const {
    return findOnlineUser(user.user->getCID(), user.hint, allowFallback);
}

std::string ClientManager::findOnlineUserField(const CID& cid, const std::string& hintUrl, const char* field) const {
    RLock l(cs);
    // The hub of the hint has the first say, and an empty value there counts as none. The loop
    // below then takes the first value any hub has, from the newest on.
    if (const auto* onHint = findOnlineUserUnlocked(cid, hintUrl, false)) {
        auto value = onHint->getIdentity().getField(field);
        if (!value.empty())
            return value;
    }
    for (const auto* online : onlineUsersOf(cid)) {
        auto value = online->getIdentity().getField(field);
        if (!value.empty())
            return value;
    }
    return {};
}

std::optional<std::pair<int64_t, int>> ClientManager::getShareInfo(const HintedUser& user) const {
    // Both numbers come from the same hub, the one of the hint or else the one joined last, so
    // they fit together.
    const auto online = findOnlineUser(user, true);
    if (!online)
        return std::nullopt;
    const auto& identity = online->getIdentity();
    return std::make_pair(identity.getShareSize(), Util::toInt(identity.getField("SF")));
}

bool ClientManager::isOp(const UserPtr& user, const std::string& hubUrl) const {
    // No fallback: being an operator on another hub says nothing about this one.
    const auto online = findOnlineUser(user->getCID(), hubUrl, false);
    return online && online->getIdentity().isOp();
}

// Returns the user as seen on the hub of the hint, null if he is not there, and leaves the other
// hubs in the list, sorted. The list is expected to be empty, as entries are added to it.
OnlineUserPtr ClientManager::getSortedOnlineUsers(const HintedUser& user, OnlineUserList& list) const {
    {
        RLock l(cs);
        for (auto* online : onlineUsersOf(user.user->getCID()))
            list.emplace_back(online);
    }
    std::stable_sort(list.begin(), list.end(), OnlineUser::NickSort());
    const auto onHint = std::find_if(list.begin(), list.end(),
                                     [&user](const OnlineUserPtr& online) { return online->getHubUrl() == user.hint; });
    if (onHint == list.end())
        return nullptr;
    // Taken before the erasure, which moves the following entries into its place.
    auto primary = *onHint;
    list.erase(onHint);
    return primary;
}

// Without the fallback just the hub of the hint is asked, and a user not found there is named by
// his CID. With it, any hub and then the last known nick come before the CID.
std::string ClientManager::getNick(const UserPtr& user, const std::string& hintUrl, bool allowFallback) const {
    {
        RLock l(cs);
        if (const auto* online = findOnlineUserUnlocked(user->getCID(), hintUrl, allowFallback))
            return online->getIdentity().getNick();
    }
    if (allowFallback) {
        if (const auto offline = findOfflineUser(user->getCID()))
            return offline->nick;
    }
    return user->getCID().toBase32();
}

std::vector<std::string> ClientManager::getNicks(const HintedUser& user) const {
    return getNicks(user.user->getCID(), true);
}

std::vector<std::string> ClientManager::getHubUrls(const CID& cid) const {
    std::vector<std::string> urls;
    RLock l(cs);
    for (const auto* online : onlineUsersOf(cid))
        urls.push_back(online->getHubUrl());
    return urls;
}

std::set<std::string> ClientManager::getHubSet(const CID& cid) const {
    const auto urls = getHubUrls(cid);
    return {urls.begin(), urls.end()};
}

// Sorted for display. Two hubs of the same name stay two entries.
std::vector<std::string> ClientManager::getHubNames(const CID& cid) const {
    std::vector<std::string> names;
    for (const auto& hub : getHubs(cid))
        names.push_back(hub.second);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ClientManager::getHubNames(const HintedUser& user) const {
    return getHubNames(user.user->getCID());
}

std::vector<std::pair<std::string, std::string>> ClientManager::getHubs(const CID& cid) const {
    std::vector<std::pair<std::string, std::string>> hubs;
    RLock l(cs);
    for (const auto* online : onlineUsersOf(cid))
        hubs.emplace_back(online->getHubUrl(), online->getHubName());
    return hubs;
}

std::string ClientManager::getNicksText(const HintedUser& user) const {
    OnlineUserList others;
    const auto primary = getSortedOnlineUsers(user, others);
    const auto primaryNick = primary ? primary->getIdentity().getNick() : std::string();

    std::vector<std::string> nicks;
    for (const auto& online : others) {
        auto nick = online->getIdentity().getNick();
        // Comparing with the last nick taken is enough because the sort puts equal ones side by
        // side. With "a" on the hub of the hint and "a", "b", "b" elsewhere, the text is "a (b)".
        const bool repeated = !nicks.empty() && nicks.back() == nick;
        if (!repeated && !(primary && nick == primaryNick))
            nicks.push_back(std::move(nick));
    }

    auto text = joinTexts(primary, primaryNick, nicks);
    // Empty when the user is on no hub: then the last known nick serves. One never recorded gives
    // an empty text, not his CID.
    if (text.empty()) {
        if (const auto offline = findOfflineUser(user.user->getCID()))
            return offline->nick;
    }
    return text;
}

// Unlike nicks, equal hub names are not merged, so the text shows how many hubs there are.
std::string ClientManager::getHubNamesText(const HintedUser& user) const {
    OnlineUserList others;
    const auto primary = getSortedOnlineUsers(user, others);
    std::vector<std::string> names;
    for (const auto& online : others)
        names.push_back(online->getHubName());

    auto text = joinTexts(primary, primary ? primary->getHubName() : std::string(), names);
    return text.empty() ? ResourceManager::getString(ResourceManager::Offline) : text;
}

// Changes the hint when the user is online but not there, to the hub joined last. For an offline
// user the old hint stays.
HintedUser ClientManager::checkOnlineUrl(const HintedUser& user) const {
    const auto online = findOnlineUser(user, true);
    if (online && online->getHubUrl() != user.hint)
        return HintedUser(user.user, online->getHubUrl());
    return user;
}

// Keeps the hint if the user is there, else takes the hub on which he shows the largest share.
HintedUser ClientManager::getBestHubHint(const HintedUser& user) const {
    std::vector<std::pair<int64_t, std::string>> hubs;
    {
        RLock l(cs);
        for (const auto* online : onlineUsersOf(user.user->getCID())) {
            if (online->getHubUrl() == user.hint)
                return user;
            hubs.emplace_back(online->getIdentity().getShareSize(), online->getHubUrl());
        }
    }
    if (hubs.empty())
        return user;
    // The stable sort decides ties. With shares 5, 9 and 9, newest hub first, the order stays and
    // the last entry is taken: of the two with 9, the hub joined earlier.
    std::stable_sort(hubs.begin(), hubs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return HintedUser(user.user, hubs.back().second);
}

// The SID is our own on a hub shared with the user. It means something on that hub alone, so
// hubUrl is changed to the hub it came from when the fallback chose another; with an empty result
// hubUrl stays as it was.
std::string ClientManager::findMySID(const UserPtr& user, std::string& hubUrl, bool allowFallback) const {
    if (hubUrl.empty())
        return {};
    RLock l(cs);
    const auto* online = findOnlineUserUnlocked(user->getCID(), hubUrl, allowFallback);
    if (!online)
        return {};
    hubUrl = online->getHubUrl();
    return online->getClient()->getMyIdentity().getSIDString();
}

void ClientManager::collectShareProfiles(const UserPtr& user, std::set<int>& profiles) const {
    RLock l(cs);
    for (const auto* online : onlineUsersOf(user->getCID()))
        profiles.insert(online->getClient()->getInt(HubSettings::ShareProfile));
}

std::optional<int> ClientManager::findShareProfile(UserConnection& connection, const std::string& sid) const {
    RLock l(cs);
    const auto& online = onlineUsersOf(connection.getUser()->getCID());
    // Without a SID the connection's own hub decides, or any other the user is on.
    if (sid.empty()) {
        const auto* user = findOnlineUserUnlocked(connection.getUser()->getCID(), connection.getHubUrl(), true);
        if (!user)
            return std::nullopt;
        return user->getClient()->getInt(HubSettings::ShareProfile);
    }
    for (const auto* user : online) {
        // Just this user's entries are compared, so the same SID given to someone else on another
        // hub cannot match. The connection is moved to the hub found; a SID that matches none
        // gives no profile and no fallback.
        if (user->getIdentity().getSIDString() == sid) {
            connection.setHubUrl(user->getHubUrl());
            return user->getClient()->getInt(HubSettings::ShareProfile);
        }
    }
    return std::nullopt;
}

// One of the two modes taking connections is enough.
bool ClientManager::hasIncomingConnectivity() const {
    const auto* connectivity = ConnectivityManager::getInstance();
    const auto takesConnections = [connectivity](SettingsManager::IntSetting mode) {
        const int value = connectivity->getInt(mode);
        return value != incomingPassive && value != incomingDisabled;
    };
    if (takesConnections(SettingsManager::IncomingConnections) || takesConnections(SettingsManager::IncomingConnections6))
        return true;
    // A favourite hub may take connections in its own mode.
    const auto* favorites = FavoriteManager::getInstance();
    return favorites && favorites->hasHubWithIncomingMode0();
}

std::vector<std::string> ClientManager::getNicks(const CID& cid, bool allowCidPlaceholder) const {
    std::set<std::string> nicks;
    {
        // Both tables are read under one lock. With two, a user going offline in between could be
        // missed in both.
        RLock l(cs);
        for (const OnlineUser* online : onlineUsersOf(cid))
            nicks.insert(online->getIdentity().getNick());
        if (nicks.empty()) {
            const auto offline = offlineUsers.find(cid);
            if (offline != offlineUsers.end())
                nicks.insert(offline->second.nick);
        }
    }
    // Nicks come back sorted and without repeats; the braces mark the placeholder as a CID and not
    // a nick.
    if (nicks.empty() && allowCidPlaceholder)
        nicks.insert("{" + cid.toBase32() + "}");
    return {nicks.begin(), nicks.end()};
}

bool ClientManager::processChatMessage(const ChatMessagePtr& message, const Identity& ownIdentity,
                                       const MessageHook& hook) {
    // The order matters: the mentions are checked before the hooks get the message, and the
    // highlights wait for what the hooks return.
    message->checkMentions(ownIdentity);
    MessageHighlightList hookHighlights;
    try {
        for (const auto& answer : hook.runHooksDataThrow(this, message))
            hookHighlights.insert(hookHighlights.end(), answer->data.begin(), answer->data.end());
    } catch (const HookRejectException&) {
        // One hook's rejection discards the message, and highlights gathered from others go
        // unused.
        return false;
    }
    message->parseHighlights(ownIdentity, hookHighlights);
    return true;
}

// ---- Hub events ----

void ClientManager::on(ClientListener::Connected, const Client* client) noexcept {
    // The event brings a plain pointer, while listeners get the registry's shared one. If the
    // address is not registered any more, nothing is announced.
    if (const auto registered = findClient(client->getHubUrl()))
        fire(ClientManagerListener::ClientConnected(), registered);
}

void ClientManager::on(ClientListener::UserUpdated, const Client*, const OnlineUserPtr& user) noexcept {
    fire(ClientManagerListener::UserUpdated(), *user);
}

void ClientManager::on(ClientListener::UsersUpdated, const Client*, const OnlineUserList& list) noexcept {
    for (const auto& user : list)
        fire(ClientManagerListener::UserUpdated(), *user);
}

// This is the same event that a removal fires, so a hub that failed and is then removed is
// announced as disconnected twice.
void ClientManager::on(ClientListener::Failed, const std::string& hubUrl, const std::string&) noexcept {
    fire(ClientManagerListener::ClientDisconnected(), hubUrl);
}

void ClientManager::on(ClientListener::HubUpdated, const Client* client) noexcept {
    if (const auto registered = findClient(client->getHubUrl()))
        fire(ClientManagerListener::ClientUpdated(), registered);
}

void ClientManager::on(ClientListener::HubUserCommand, const Client* client, int type, int context,
                       const std::string& name, const std::string& command) noexcept {
    auto* favorites = FavoriteManager::getInstance();
    if (!favorites || !SettingsManager::getInstance()->getBool(SettingsManager::HubUserCommands))
        return;

    // The hub's address goes with each change below, so one hub's commands do not touch another's.
    const auto& hubUrl = client->getHubUrl();
    if (type == UserCommand::TYPE_REMOVE) {
        // A hub takes away only the commands it gave: one the user saved for that hub stays.
        const int id = favorites->findHubUserCommand(name, hubUrl);
        if (id != -1)
            favorites->removeUserCommand(id);
    } else if (type == UserCommand::TYPE_CLEAR) {
        // Clears by menu and hub; the name plays no part.
        favorites->removeUserCommands(context, hubUrl);
    } else {
        // Every other type is added as it comes, marked as not to be saved.
        favorites->addUserCommand(type, context, UserCommand::FLAG_NOSAVE, name, command, "", hubUrl);
    }
}

void ClientManager::on(ClientListener::OutgoingSearch, const Client* client, const SearchPtr& search) noexcept {
    fire(ClientManagerListener::OutgoingSearch(), client->getHubUrl(), search);
}

void ClientManager::on(ClientListener::PrivateMessage, const Client*, const ChatMessagePtr& message) noexcept {
    fire(ClientManagerListener::PrivateMessage(), message);
}

void ClientManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    // Ticks are in milliseconds: after a cleanup at 1000000 the next runs at the first minute tick
    // past 1600000. It has to be done before the read lock below is taken, because it needs the
    // write lock.
    if (tick > lastOfflineUserCleanup + offlineUserCleanupInterval) {
        dropUnreferencedUsers();
        lastOfflineUserCleanup = tick;
    }

    RLock l(cs);
    for (const auto& entry : clients)
        entry.second->info();
}

void ClientManager::dropUnreferencedUsers() {
    // Declared before the lock and so destroyed after it: the users are freed once cs is released,
    // and whatever their destruction does cannot hold up or block on the registry.
    std::vector<UserPtr> dropped;
    WLock l(cs);
    for (auto user = users.begin(); user != users.end();) {
        // A count of one is the table's own reference. As lookups in this table need the lock,
        // nobody can gain a new reference through them between this test and the erasure.
        if (user->second->getReferenceCount() <= 1 && user->second != me) {
            // The last known nick and hub go with the user, and while the key can still be read
            // from the entry.
            offlineUsers.erase(user->first);
            dropped.push_back(std::move(user->second));
            user = users.erase(user);
        } else {
            ++user;
        }
    }
}

} // namespace vesk
