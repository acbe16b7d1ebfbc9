#ifndef TORVANE_SHARESEARCHSOURCE_H
#define TORVANE_SHARESEARCHSOURCE_H

#include "SearchResult.h"

#include <cstdint>
#include <string>

namespace vesk {

// Where the share finds the hits of a search while it has no share tree of its own: the daemon
// installs none, so its share answers nothing; tests install one so that the answering paths of the
// hubs get results.
class ShareSearchSource {
public:
    virtual ~ShareSearchSource() = default;

    // The default profile's hits for an NMDC search (size mode 0 none, 1 at least, 2 at most; the
    // search's file type), best first. Called on the thread of the hub that relayed the search.
    virtual SearchResultList nmdcMatches(const std::string& text, int sizeMode, int64_t size,
                                         int fileType) const = 0;
};

} // namespace vesk

#endif
