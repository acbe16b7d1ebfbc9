#include "ShareManager.h"

namespace vesk {

void ShareManager::getProfileInfo(int /*profile*/, int64_t& /*size*/, size_t& /*files*/) const {}

void ShareManager::getBloom(TTHBloomFilter& /*filter*/) const {}

void ShareManager::nmdcSearch(SearchResultList& /*results*/, const std::string& /*text*/, int /*sizeMode*/,
                              int64_t /*size*/, int /*fileType*/, size_t /*maxResults*/, bool /*hidden*/) const {}

} // namespace vesk
