#ifndef TORVANE_SHAREMANAGER_H
#define TORVANE_SHAREMANAGER_H

#include "SearchResult.h"
#include "ShareManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk {

class ShareSearchSource;
class TTHBloomFilter;

// The share as far as the hubs need it until the share tree is built: its totals and its bloom
// filter, both of an empty share, and its answers to NMDC searches, which are the hits of the
// installed search source (none in the daemon, so nothing is found).
class ShareManager : public Singleton<ShareManager>, public Speaker<ShareManagerListener> {
public:
    // The profile where nothing is offered.
    static constexpr int PROFILE_HIDDEN = 1;

    // Whether a profile of that token exists: so far the hidden one and the default.
    bool hasProfile(int profile) const;
    // Adds the profile's total size and file count to the given values.
    void getProfileInfo(int profile, int64_t& size, size_t& files) const;
    // Adds every shared TTH to the filter.
    void getBloom(TTHBloomFilter& filter) const;
    // Adds at most maxResults hits of an NMDC search (size mode 0 none, 1 at least, 2 at most; the
    // search's file type) to results; nothing of the share when hidden.
    void nmdcSearch(SearchResultList& results, const std::string& text, int sizeMode, int64_t size, int fileType,
                    size_t maxResults, bool hidden) const;

    // Installs where the searches find their hits; null removes it. The source must outlive its
    // installation; installing another waits for a search that is asking the previous one.
    void setSearchSource(const ShareSearchSource* source);

private:
    // Guards searchSource, and is held while the source is asked.
    mutable std::mutex sourceCS;
    const ShareSearchSource* searchSource = nullptr;
};

} // namespace vesk

#endif
