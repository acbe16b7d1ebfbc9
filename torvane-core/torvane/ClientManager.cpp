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

std::vector<std::string> ClientManager::getNicks(const CID& cid, bool allowCidPlaceholder) const {
    if (!allowCidPlaceholder)
        return {};
    return { "{" + cid.toBase32() + "}" };
}

} // namespace vesk
