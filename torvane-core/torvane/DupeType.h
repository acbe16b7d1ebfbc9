#ifndef TORVANE_DUPETYPE_H
#define TORVANE_DUPETYPE_H

#include <cstdint>

namespace vesk {

// How a file or directory is held already; the numbers are the web API's.
enum DupeType : uint8_t {
    DUPE_NONE = 0,
    DUPE_SHARE_PARTIAL = 1,
    DUPE_SHARE_FULL = 2,
    DUPE_QUEUE_PARTIAL = 3,
    DUPE_QUEUE_FULL = 4,
    DUPE_FINISHED_PARTIAL = 5,
    DUPE_FINISHED_FULL = 6,
    DUPE_SHARE_QUEUE = 7,
};

} // namespace vesk

#endif
