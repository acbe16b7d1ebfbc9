#include "QueueManager.h"

#include "CoreUtil.h"

namespace vesk {

void QueueManager::getBloom(TTHBloomFilter& /*filter*/) const {}

size_t QueueManager::getBundleFileCount() const noexcept { return 0; }

bool QueueManager::handlePartialSearch(const UserPtr& /*user*/, const TTHValue& /*tth*/, PartsInfo& /*parts*/,
                                       std::string& /*bundleToken*/, bool& /*reply*/, bool& /*add*/) const {
    return false;
}

BundlePtr QueueManager::getBundleForPath(const std::string& path) const {
    std::lock_guard<std::mutex> l(cs);
    for (const auto& bundle : testBundles) {
        if (CoreUtil::isParentOrExactPath(bundle->getTarget(), path))
            return bundle;
    }
    return nullptr;
}

void QueueManager::addBundleForTest(const BundlePtr& bundle) {
    std::lock_guard<std::mutex> l(cs);
    testBundles.push_back(bundle);
}

} // namespace vesk
