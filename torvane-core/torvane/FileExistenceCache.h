#ifndef TORVANE_FILEEXISTENCECACHE_H
#define TORVANE_FILEEXISTENCECACHE_H

#include <string>

namespace vesk {

// Answers whether files exist, for paths that arrive directory by directory (the files of a bundle
// being added or loaded): a directory found missing is asked of the disk once, not once per file.
// Not thread-safe; one per pass.
class FileExistenceCache {
public:
    bool exists(const std::string& path);

private:
    bool isDirectoryOf(const std::string& directory, const std::string& path, size_t directoryLength) const;

    std::string missingDirectory;
    std::string presentDirectory;
};

} // namespace vesk

#endif
