#include "QueueManager.h"

namespace vesk {

void QueueManager::getBloom(TTHBloomFilter& /*filter*/) const {}

size_t QueueManager::getBundleFileCount() const noexcept { return 0; }

} // namespace vesk
