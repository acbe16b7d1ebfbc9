#ifndef TORVANE_FILEITEMINFOBASE_H
#define TORVANE_FILEITEMINFOBASE_H

#include <cstdint>
#include <optional>

namespace vesk {

// What one file is, whatever path names it.
struct FileId {
    uint64_t device;
    uint64_t inode;
    bool operator==(const FileId& other) const noexcept { return device == other.device && inode == other.inode; }
    bool operator!=(const FileId& other) const noexcept { return !(*this == other); }
};

// What the walkers ask of one directory entry, whether it came from an iterator or a path.
class FileItemInfoBase {
public:
    virtual bool isDirectory() const noexcept = 0;
    virtual bool isHidden() const noexcept = 0;
    virtual bool isLink() const noexcept = 0;
    virtual int64_t getSize() const noexcept = 0;
    virtual int64_t getLastWriteTime() const noexcept = 0;
    // Of the entry (a link's target) and of the directory that holds it, when the entry has them at
    // hand; whoever needs them asks the disk otherwise.
    virtual std::optional<FileId> getFileId() const noexcept { return std::nullopt; }
    virtual std::optional<FileId> getParentId() const noexcept { return std::nullopt; }

protected:
    // Never destroyed through this interface.
    ~FileItemInfoBase() = default;
};

} // namespace vesk

#endif
