#ifndef TORVANE_FILEITEMINFOBASE_H
#define TORVANE_FILEITEMINFOBASE_H

#include <cstdint>

namespace vesk {

// What the walkers ask of one directory entry, whether it came from an iterator or a path.
class FileItemInfoBase {
public:
    virtual bool isDirectory() const noexcept = 0;
    virtual bool isHidden() const noexcept = 0;
    virtual bool isLink() const noexcept = 0;
    virtual int64_t getSize() const noexcept = 0;
    virtual int64_t getLastWriteTime() const noexcept = 0;

protected:
    // Never destroyed through this interface.
    ~FileItemInfoBase() = default;
};

} // namespace vesk

#endif
