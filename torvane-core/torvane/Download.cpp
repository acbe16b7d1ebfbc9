#include "Download.h"

#include "ClientManager.h"
#include "ResourceManager.h"
#include "TimerManager.h"

namespace vesk {

void Download::getParams(ParameterMap& params) const {
    params["target"] = type == TYPE_PARTIAL_LIST
                           ? ResourceManager::getString(ResourceManager::PartialFilelist) + " (" + listDirectory + ")"
                           : path;
    params["userCID"] = user.user->getCID().toBase32();
    params["userNI"] = ClientManager::getInstance()->getNicksText(user);
    params["hubURL"] = user.hint;
    params["fileSI"] = Util::formatBytes(tree.getFileSize());
    params["fileSIchunk"] = Util::formatBytes(pos);
    params["speed"] = Util::formatBytes(averageSpeed) + "/s";
    params["time"] = Util::formatSeconds(start > 0 ? static_cast<int64_t>(TimerManager::getTick() - start) / 1000 : 0);
}

} // namespace vesk
