#ifndef TORVANE_SEARCH_H
#define TORVANE_SEARCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// One outgoing search request, as the hubs send it.
struct Search {
    enum SizeModes : uint8_t { SIZE_DONTCARE = 0, SIZE_ATLEAST = 1, SIZE_ATMOST = 2, SIZE_EXACT = 3 };
    enum FileTypes : uint8_t {
        TYPE_ANY = 0,
        TYPE_AUDIO,
        TYPE_COMPRESSED,
        TYPE_DOCUMENT,
        TYPE_EXECUTABLE,
        TYPE_PICTURE,
        TYPE_VIDEO,
        TYPE_DIRECTORY,
        TYPE_TTH,
        TYPE_FILE,
    };

    SizeModes sizeType = SIZE_DONTCARE;
    int64_t size = 0;
    FileTypes fileType = TYPE_ANY;
    // The terms, or the TTH in base32 for a TTH search.
    std::string query;
    std::vector<std::string> exts;
    std::vector<std::string> excluded;
    int64_t minDate = 0;
    bool minDateSet = false;
    int64_t maxDate = 0;
    bool maxDateSet = false;

    // Direct searches only.
    bool requireReply = false;
    bool returnParents = false;
    uint8_t matchType = 0;
    int maxResults = 10;
    std::string path = "/";

    std::string key;
    bool aschOnly = false;
    std::string token;
    // 0-6; higher leaves the hub's queue sooner.
    int priority = 3;
    // Names the searching object; a hub queues one search per owner.
    const void* owner = nullptr;
};

using SearchPtr = std::shared_ptr<Search>;

} // namespace vesk

#endif
