#ifndef TORVANE_FILESYSTEMITEM_H
#define TORVANE_FILESYSTEMITEM_H

#include <cstdint>
#include <string>

namespace vesk {

// One directory entry as handed to walk callbacks.
struct FilesystemItem {
    std::string name;
    int64_t size = 0;
    bool isDirectory = false;

    // The entry's path below the directory it was listed from (which ends with "/");
    // directories get their trailing "/".
    std::string getPath(const std::string& directory) const;
};

} // namespace vesk

#endif
