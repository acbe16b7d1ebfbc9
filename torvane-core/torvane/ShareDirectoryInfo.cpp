#include "ShareDirectoryInfo.h"

#include "CoreUtil.h"
#include "SettingsManager.h"
#include "Util.h"

namespace vesk {

ShareDirectoryInfo::ShareDirectoryInfo(const std::string& path, const std::string& virtualName, bool incoming,
                                       const std::set<int>& profiles)
    : virtualName(virtualName.empty() ? Util::getLastDir(path) : virtualName), profiles(profiles),
      id(CoreUtil::getPathId(path)), path(path), incoming(incoming) {
    if (this->profiles.empty())
        this->profiles.insert(SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile));
}

} // namespace vesk
