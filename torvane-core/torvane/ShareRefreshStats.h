#ifndef TORVANE_SHAREREFRESHSTATS_H
#define TORVANE_SHAREREFRESHSTATS_H

#include <cstdint>

namespace vesk {

// What building one refreshed path found.
struct ShareRefreshStats {
    // Bytes of files left to the hasher, and of files that entered with a current hash.
    int64_t hashSize = 0;
    int64_t addedSize = 0;

    int32_t existingDirectoryCount = 0;
    int32_t existingFileCount = 0;
    int32_t newDirectoryCount = 0;
    int32_t newFileCount = 0;
    int32_t skippedDirectoryCount = 0;
    int32_t skippedFileCount = 0;

    void merge(const ShareRefreshStats& other) noexcept;
};

} // namespace vesk

#endif
