#ifndef TORVANE_FILEFINDITER_H
#define TORVANE_FILEFINDITER_H

#include "FileItemInfoBase.h"

#include <dirent.h>

#include <string>

namespace vesk {

// Walks the entries of one directory whose names match a shell wildcard pattern, in the order
// the directory yields them. "." and "..", and names that are not valid UTF-8, are skipped.
// A directory that cannot be opened gives an empty walk.
class FileFindIter {
public:
    // The current entry; valid while the iterator stays on it.
    class DirData : public FileItemInfoBase {
    public:
        bool isDirectory() const noexcept override;
        bool isHidden() const noexcept override;
        bool isLink() const noexcept override;
        int64_t getSize() const noexcept override;
        int64_t getLastWriteTime() const noexcept override;

        std::string getFileName() const;

    private:
        friend class FileFindIter;
        std::string getFullPath() const;

        dirent* entry = nullptr;
        std::string base;
    };

    // The end iterator.
    FileFindIter() = default;
    FileFindIter(const std::string& path, const std::string& pattern);
    ~FileFindIter();
    FileFindIter(const FileFindIter&) = delete;
    FileFindIter& operator=(const FileFindIter&) = delete;

    FileFindIter& operator++();
    bool operator!=(const FileFindIter& other) const noexcept { return directory != other.directory; }
    bool operator==(const FileFindIter& other) const noexcept { return directory == other.directory; }

    const DirData& operator*() const noexcept { return data; }
    const DirData* operator->() const noexcept { return &data; }
    // The open directory's descriptor, for asking about entries by name alone; -1 at the end.
    int getDirectoryFd() const noexcept;

private:
    void readEntry();
    bool accepts(const dirent& entry) const;
    void close() noexcept;

    DIR* directory = nullptr;
    std::string pattern;
    DirData data;
};

} // namespace vesk

#endif
