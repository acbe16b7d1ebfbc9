/*
 * Keeps just the path and asks the disk again for each answer, so answers can change after
 * construction.
 */
#include "FileItem.h"

#include "Exception.h"
#include "File.h"
#include "Util.h"

#include <sys/stat.h>

namespace vesk {

FileItem::FileItem(const std::string& path) : path(path) {
    struct stat info;
    // stat follows links, so a link whose target is missing throws as well.
    if (::stat(path.c_str(), &info) != 0)
        throw FileException(Util::translateLastError());
}

bool FileItem::isDirectory() const noexcept {
    return File::isDirectory(path);
}

bool FileItem::isHidden() const noexcept {
    return File::isHiddenPath(path);
}

bool FileItem::isLink() const noexcept {
    // A trailing separator makes the system follow a link to a directory.
    auto unfollowed = path;
    // Turns /a/link/ into /a/link; the size check keeps the root / from becoming an empty path.
    while (unfollowed.size() > 1 && unfollowed.back() == '/')
        unfollowed.pop_back();
    struct stat info;
    return ::lstat(unfollowed.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int64_t FileItem::getSize() const noexcept {
    return File::getSize(path);
}

int64_t FileItem::getLastWriteTime() const noexcept {
    return static_cast<int64_t>(File::getLastModified(path));
}

} // namespace vesk
