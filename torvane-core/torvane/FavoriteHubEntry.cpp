#include "FavoriteHubEntry.h"

#include "CoreUtil.h"
#include "Util.h"

#include <limits>

namespace vesk {

FavoriteHubEntry::FavoriteHubEntry() : token(drawToken()) {}

bool FavoriteHubEntry::isAdcHub() const noexcept { return CoreUtil::isAdcHub(server); }

void FavoriteHubEntry::setConnectState(ConnectState state, uint32_t hubToken) noexcept {
    connectState = state;
    currentHubToken = state == DISCONNECTED ? 0 : hubToken;
}

int FavoriteHubEntry::drawToken() { return Util::randInt(1, std::numeric_limits<int32_t>::max()); }

} // namespace vesk
