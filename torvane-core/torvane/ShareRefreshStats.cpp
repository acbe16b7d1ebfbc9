/*
 * Adds the counts of one refresh result to another field by field, so a field new to the struct
 * needs its own line in merge.
 */
#include "ShareRefreshStats.h"

namespace vesk {

void ShareRefreshStats::merge(const ShareRefreshStats& other) noexcept {
    hashSize += other.hashSize;
    addedSize += other.addedSize;
    existingDirectoryCount += other.existingDirectoryCount;
    existingFileCount += other.existingFileCount;
    newDirectoryCount += other.newDirectoryCount;
    newFileCount += other.newFileCount;
    skippedDirectoryCount += other.skippedDirectoryCount;
    skippedFileCount += other.skippedFileCount;
}

} // namespace vesk
