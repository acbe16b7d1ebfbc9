#include "ShareManager.h"

#include "SettingsManager.h"
#include "ShareSearchSource.h"

namespace vesk {

bool ShareManager::hasProfile(int profile) const {
    return profile == PROFILE_HIDDEN || profile == SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile);
}

void ShareManager::getProfileInfo(int /*profile*/, int64_t& /*size*/, size_t& /*files*/) const {}

void ShareManager::getBloom(TTHBloomFilter& /*filter*/) const {}

void ShareManager::nmdcSearch(SearchResultList& results, const std::string& text, int sizeMode, int64_t size,
                              int fileType, size_t maxResults, bool hidden) const {
    // The hidden profile offers nothing.
    if (hidden)
        return;
    std::lock_guard<std::mutex> l(sourceCS);
    if (!searchSource)
        return;
    auto hits = searchSource->nmdcMatches(text, sizeMode, size, fileType);
    if (hits.size() > maxResults)
        hits.resize(maxResults);
    results.insert(results.end(), hits.begin(), hits.end());
}

void ShareManager::setSearchSource(const ShareSearchSource* source) {
    std::lock_guard<std::mutex> l(sourceCS);
    searchSource = source;
}

} // namespace vesk
