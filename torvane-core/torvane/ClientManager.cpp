#include "ClientManager.h"

#include "SettingsManager.h"
#include "TigerHash.h"

namespace vesk {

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

const UserPtr& ClientManager::getOwnUser() {
    if (!me) {
        const CID cid = getOwnCid();
        WLock l(cs);
        auto& user = users[cid];
        if (!user)
            user = new User(cid);
        me = user;
    }
    return me;
}

std::vector<std::string> ClientManager::getNicks(const CID& cid, bool allowCidPlaceholder) const {
    if (!allowCidPlaceholder)
        return {};
    return { "{" + cid.toBase32() + "}" };
}

UserPtr ClientManager::loadUser(const std::string& cidText, const std::string& hubUrl, const std::string& nick,
                                uint32_t lastSeen) {
    if (cidText.size() != 39)
        return nullptr;
    const CID cid(cidText);
    WLock l(cs);
    auto& user = users[cid];
    if (!user)
        user = new User(cid);
    if (!nick.empty() && !hubUrl.empty())
        offlineUsers[cid] = OfflineUser{nick, hubUrl, lastSeen};
    return user;
}

std::optional<ClientManager::OfflineUser> ClientManager::findOfflineUser(const CID& cid) const {
    RLock l(cs);
    const auto offline = offlineUsers.find(cid);
    if (offline == offlineUsers.end())
        return std::nullopt;
    return offline->second;
}

} // namespace vesk
