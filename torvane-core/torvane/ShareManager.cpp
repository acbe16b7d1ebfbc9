#include "ShareManager.h"

namespace vesk {

void ShareManager::getProfileInfo(int /*profile*/, int64_t& /*size*/, size_t& /*files*/) const {}

void ShareManager::getBloom(TTHBloomFilter& /*filter*/) const {}

} // namespace vesk
