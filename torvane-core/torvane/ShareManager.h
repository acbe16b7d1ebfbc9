#ifndef TORVANE_SHAREMANAGER_H
#define TORVANE_SHAREMANAGER_H

#include "ShareManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"

#include <cstddef>
#include <cstdint>

namespace vesk {

class TTHBloomFilter;

// The share as far as the hubs need it until the share tree is built: its totals and its bloom
// filter, both of an empty share.
class ShareManager : public Singleton<ShareManager>, public Speaker<ShareManagerListener> {
public:
    // The profile where nothing is offered.
    static constexpr int PROFILE_HIDDEN = 1;

    // Adds the profile's total size and file count to the given values.
    void getProfileInfo(int profile, int64_t& size, size_t& files) const;
    // Adds every shared TTH to the filter.
    void getBloom(TTHBloomFilter& filter) const;
};

} // namespace vesk

#endif
