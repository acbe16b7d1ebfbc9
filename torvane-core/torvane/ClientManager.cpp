#include "ClientManager.h"

#include "OnlineUser.h"
#include "SettingsManager.h"
#include "TigerHash.h"
#include "TimerManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <ctime>

namespace vesk {

namespace {

// Users only the registry holds are dropped at most this often.
constexpr uint64_t offlineUserCleanupInterval = 600 * 1000;

} // namespace

size_t NoCaseStringHash::operator()(const std::string& text) const noexcept {
    uint32_t hash = 0;
    const char* position = text.c_str();
    const char* const end = position + text.size();
    while (position < end) {
        wchar_t c;
        const int length = Utf8::decodeChar(position, c);
        hash *= 31;
        if (length < 0) {
            hash += '_';
            position += -length;
        } else {
            hash += static_cast<uint32_t>(Utf8::toLowerChar(c));
            position += length;
        }
    }
    return hash;
}

bool NoCaseStringEq::operator()(const std::string& a, const std::string& b) const noexcept {
    return Util::compareNoCase(a, b) == 0;
}

ClientManager::ClientManager() : lastOfflineUserCleanup(TimerManager::getTick()) {
    clients.max_load_factor(1.0f);
    clientsById.max_load_factor(1.0f);
    users.max_load_factor(1.0f);
    onlineUsers.max_load_factor(1.0f);
    offlineUsers.max_load_factor(1.0f);
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

ClientManager::~ClientManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
}

// ---- Users ----

UserPtr ClientManager::getOrCreateUser(const CID& cid, bool nmdc) {
    if (auto user = findUser(cid)) {
        if (nmdc)
            user->setFlag(User::NMDC);
        return user;
    }
    if (cid == getOwnCid())
        return getOwnUser();

    UserPtr created(new User(cid));
    if (nmdc)
        created->setFlag(User::NMDC);
    WLock l(cs);
    return users.emplace(cid, created).first->second;
}

UserPtr ClientManager::getUser(const CID& cid) { return getOrCreateUser(cid, false); }

UserPtr ClientManager::getUser(const std::string& nick, const std::string& hubUrl) {
    return getOrCreateUser(makeNmdcCid(nick, hubUrl), true);
}

UserPtr ClientManager::findUser(const CID& cid) const {
    RLock l(cs);
    const auto user = users.find(cid);
    return user == users.end() ? nullptr : user->second;
}

UserPtr ClientManager::loadUser(const std::string& cidText, const std::string& hubUrl, const std::string& nick,
                                uint32_t lastSeen) {
    if (cidText.size() != 39)
        return nullptr;
    auto user = getUser(CID(cidText));
    addOfflineUser(user, nick, hubUrl, lastSeen);
    return user;
}

void ClientManager::addOfflineUser(const UserPtr& user, const std::string& nick, const std::string& hubUrl,
                                   int64_t lastSeen) {
    if (!user || nick.empty() || hubUrl.empty())
        return;
    WLock l(cs);
    const auto entered = offlineUsers.emplace(user->getCID(), OfflineUser{nick, hubUrl, lastSeen});
    if (!entered.second && lastSeen != 0)
        entered.first->second.lastSeen = lastSeen;
}

std::optional<ClientManager::OfflineUser> ClientManager::findOfflineUser(const CID& cid) const {
    RLock l(cs);
    const auto offline = offlineUsers.find(cid);
    if (offline == offlineUsers.end())
        return std::nullopt;
    return offline->second;
}

const UserPtr& ClientManager::getOwnUser() {
    if (!me) {
        const CID cid = getOwnCid();
        WLock l(cs);
        me = users.emplace(cid, new User(cid)).first->second;
    }
    return me;
}

CID ClientManager::getOwnPid() const {
    {
        RLock l(cs);
        if (!pid.isZero())
            return pid;
    }
    WLock l(cs);
    if (pid.isZero())
        pid = CID(SettingsManager::getInstance()->getStr(SettingsManager::CID));
    return pid;
}

CID ClientManager::getOwnCid() const {
    const CID privateId = getOwnPid();
    TigerHash tiger;
    tiger.update(privateId.data(), CID::SIZE);
    return CID(tiger.finalize());
}

CID ClientManager::makeNmdcCid(const std::string& nick, const std::string& hubUrl) {
    const auto lowerNick = Utf8::toLower(nick);
    const auto lowerUrl = Utf8::toLower(hubUrl);
    TigerHash tiger;
    tiger.update(lowerNick.data(), lowerNick.size());
    tiger.update(lowerUrl.data(), lowerUrl.size());
    return CID(tiger.finalize());
}

const ClientManager::OnlineList& ClientManager::onlineUsersOf(const CID& cid) const {
    static const OnlineList none;
    const auto entry = onlineUsers.find(cid);
    return entry == onlineUsers.end() ? none : entry->second;
}

void ClientManager::putOnline(const OnlineUserPtr& user) noexcept {
    const auto& cid = user->getUser()->getCID();
    bool wasOffline;
    {
        WLock l(cs);
        auto& list = onlineUsers[cid];
        list.insert(list.begin(), user.get());
        wasOffline = user->getUser()->setFlagOnce(User::ONLINE);
        if (wasOffline)
            offlineUsers.erase(cid);
    }
    fire(ClientManagerListener::UserConnected(), *user, wasOffline);
}

std::vector<std::string> ClientManager::getNicks(const CID& cid, bool allowCidPlaceholder) const {
    std::set<std::string> nicks;
    {
        RLock l(cs);
        for (const OnlineUser* online : onlineUsersOf(cid))
            nicks.insert(online->getIdentity().getNick());
        if (nicks.empty()) {
            const auto offline = offlineUsers.find(cid);
            if (offline != offlineUsers.end())
                nicks.insert(offline->second.nick);
        }
    }
    if (nicks.empty() && allowCidPlaceholder)
        nicks.insert("{" + cid.toBase32() + "}");
    return {nicks.begin(), nicks.end()};
}

void ClientManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    if (tick > lastOfflineUserCleanup + offlineUserCleanupInterval) {
        dropUnreferencedUsers();
        lastOfflineUserCleanup = tick;
    }
}

void ClientManager::dropUnreferencedUsers() {
    std::vector<UserPtr> dropped;
    WLock l(cs);
    for (auto user = users.begin(); user != users.end();) {
        if (user->second->getReferenceCount() <= 1 && user->second != me) {
            offlineUsers.erase(user->first);
            dropped.push_back(std::move(user->second));
            user = users.erase(user);
        } else {
            ++user;
        }
    }
}

} // namespace vesk
