/*
 * Walks one directory by holding a DIR handle and the entry readdir last returned. Construction
 * and each increment go through readEntry, which steps past refused names and closes the handle
 * when none is left. A null handle is therefore the end state, and equality compares handles
 * alone. Questions about an entry's size, time or kind build its path and ask the disk afresh.
 */
#include "FileFindIter.h"

#include "Exception.h"
#include "Utf8.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>

namespace vesk {

std::string FileFindIter::DirData::getFullPath() const {
    return base + "/" + entry->d_name;
}

bool FileFindIter::DirData::isDirectory() const noexcept {
    struct stat info;
    return entry && ::stat(getFullPath().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileFindIter::DirData::isHidden() const noexcept {
    if (!entry)
        return false;
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0)
        return !base.empty() && base[0] == '.';
    return name[0] == '.' && name[1] != '\0';
}

bool FileFindIter::DirData::isLink() const noexcept {
    struct stat info;
    return entry && ::lstat(getFullPath().c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int64_t FileFindIter::DirData::getSize() const noexcept {
    if (!entry)
        return 0;
    struct stat info;
    // Follows links, so a link whose target is gone gives -1, while having no entry at all gives
    // 0.
    return ::stat(getFullPath().c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

int64_t FileFindIter::DirData::getLastWriteTime() const noexcept {
    struct stat info;
    if (!entry || ::stat(getFullPath().c_str(), &info) != 0)
        return 0;
    return static_cast<int64_t>(info.st_mtime);
}

std::string FileFindIter::DirData::getFileName() const {
    return entry ? std::string(entry->d_name) : std::string();
}

FileFindIter::FileFindIter(const std::string& path, const std::string& pattern)
    : directory(::opendir(path.c_str())) {
    if (!directory)
        return;
    if (pattern.empty()) {
        // The destructor does not run when a constructor throws, so the handle has to be closed
        // here.
        close();
        throw FileException("Invalid use of FileFindIter (pattern missing)");
    }
    data.base = path;
    // A lone star is kept as the empty pattern, which lets accepts skip fnmatch.
    if (pattern != "*")
        this->pattern = pattern;
    readEntry();
}

FileFindIter::~FileFindIter() {
    close();
}

FileFindIter& FileFindIter::operator++() {
    if (directory)
        readEntry();
    return *this;
}

int FileFindIter::getDirectoryFd() const noexcept {
    return directory ? ::dirfd(directory) : -1;
}

void FileFindIter::readEntry() {
    while ((data.entry = ::readdir(directory)) != nullptr) {
        if (accepts(*data.entry))
            return;
    }
    // A readdir error ends the walk in the same way as running out of entries.
    close();
}

bool FileFindIter::accepts(const dirent& entry) const {
    const char* name = entry.d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    // Without FNM_PERIOD a wildcard matches a leading dot, so *.txt accepts .a.txt too.
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), name, 0) != 0)
        return false;
    return Utf8::isValid(name);
}

void FileFindIter::close() noexcept {
    if (directory) {
        ::closedir(directory);
        directory = nullptr;
    }
    data.entry = nullptr;
}

} // namespace vesk
