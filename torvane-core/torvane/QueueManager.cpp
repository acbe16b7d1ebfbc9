#include "QueueManager.h"

namespace vesk {

void QueueManager::getBloom(TTHBloomFilter& /*filter*/) const {}

size_t QueueManager::getBundleFileCount() const noexcept { return 0; }

bool QueueManager::handlePartialSearch(const UserPtr& /*user*/, const TTHValue& /*tth*/, PartsInfo& /*parts*/,
                                       std::string& /*bundleToken*/, bool& /*reply*/, bool& /*add*/) const {
    return false;
}

} // namespace vesk
