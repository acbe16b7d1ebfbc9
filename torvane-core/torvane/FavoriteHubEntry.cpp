/*
 * Gives a favourite hub entry its random token, its connection state and the name of its share
 * profile. The constructor draws a token without knowing the other entries, so uniqueness is left
 * to FavoriteManager, which draws again on a clash.
 */
#include "FavoriteHubEntry.h"

#include "CoreUtil.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "ShareProfile.h"
#include "Util.h"

#include <limits>

namespace vesk {

FavoriteHubEntry::FavoriteHubEntry() : token(drawToken()) {}

bool FavoriteHubEntry::isAdcHub() const noexcept { return CoreUtil::isAdcHub(server); }

void FavoriteHubEntry::setConnectState(ConnectState state, uint32_t hubToken) noexcept {
    connectState = state;
    currentHubToken = state == DISCONNECTED ? 0 : hubToken;
}

int FavoriteHubEntry::drawToken() {
    // From the shared generator: seeding one per entry would dominate loading a large file.
    int token;
    do {
        // The mask clears the sign bit, leaving 0 to 2147483647; a draw of 0x80000000 thus becomes
        // 0 and is repeated.
        token = static_cast<int>(Util::rand() & static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
    } while (token == 0);
    return token;
}

std::string FavoriteHubEntry::getShareProfileText() const {
    return getShareProfileText(getInt(ShareProfile));
}

std::string FavoriteHubEntry::getShareProfileText(int profileToken) {
    const auto* share = ShareManager::getInstance();
    auto profile = share->getShareProfile(profileToken, false);
    if (!profile)
        profile = share->getShareProfile(SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile), false);
    return profile ? profile->getDisplayName() : std::string();
}

} // namespace vesk
