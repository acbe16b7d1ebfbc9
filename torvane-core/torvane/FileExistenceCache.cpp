/*
 * Answers from a remembered missing directory before touching the disk, and looks at a file's
 * directory only after the file itself was not found.
 */
#include "FileExistenceCache.h"

#include "Util.h"

namespace vesk {

// Comparing the lengths too keeps an ancestor from matching: for /a/b/c the length is 5, so a
// remembered /a/ of length 3 is refused.
bool FileExistenceCache::isDirectoryOf(const std::string& directory, const std::string& path,
                                       size_t directoryLength) const {
    return !directory.empty() && directory.size() == directoryLength && path.compare(0, directoryLength, directory) == 0;
}

bool FileExistenceCache::exists(const std::string& path) {
    // Up to and with the last separator; 0 for a path without one.
    const size_t directoryLength = path.rfind('/') + 1;
    if (isDirectoryOf(missingDirectory, path, directoryLength))
        return false;
    if (Util::fileExists(path))
        return true;
    if (directoryLength > 0 && !isDirectoryOf(presentDirectory, path, directoryLength)) {
        std::string directory = path.substr(0, directoryLength);
        (Util::fileExists(directory) ? presentDirectory : missingDirectory) = std::move(directory);
    }
    return false;
}

} // namespace vesk
