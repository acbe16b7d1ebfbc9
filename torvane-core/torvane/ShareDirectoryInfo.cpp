/*
 * Fills in the defaults of a share root record and copies the state of one record into another
 * under the lock of the receiver.
 */
#include "ShareDirectoryInfo.h"

#include "CoreUtil.h"
#include "SettingsManager.h"
#include "Util.h"

namespace vesk {

ShareDirectoryInfo::ShareDirectoryInfo(const std::string& path, const std::string& virtualName, bool incoming,
                                       const std::set<int>& profiles)
    : virtualName(virtualName.empty() ? Util::getLastDir(path) : virtualName), profiles(profiles),
      id(CoreUtil::getPathId(path)), path(path), incoming(incoming) {
    // The parameter hides the member, so this-> is needed to reach the changeable copy.
    if (this->profiles.empty())
        this->profiles.insert(SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile));
}

void ShareDirectoryInfo::copyStateFrom(const ShareDirectoryInfo& other) {
    // Only this record is locked; locking both could deadlock two records copying from each other.
    change([&other](ShareDirectoryInfo& self) {
        self.virtualName = other.virtualName;
        self.profiles = other.profiles;
        self.incoming = other.incoming;
        self.size = other.size;
        self.folderCount = other.folderCount;
        self.fileCount = other.fileCount;
        self.refreshState = other.refreshState;
        self.lastRefreshTime = other.lastRefreshTime;
        self.refreshTaskToken = other.refreshTaskToken;
    });
}

} // namespace vesk
