#ifndef TORVANE_FILEITEM_H
#define TORVANE_FILEITEM_H

#include "FileItemInfoBase.h"

#include <string>

namespace vesk {

// A file-system entry named by its path; constructing one for a missing path throws.
class FileItem : public FileItemInfoBase {
public:
    explicit FileItem(const std::string& path);
    virtual ~FileItem() = default;

    bool isDirectory() const noexcept override;
    bool isHidden() const noexcept override;
    bool isLink() const noexcept override;
    int64_t getSize() const noexcept override;
    int64_t getLastWriteTime() const noexcept override;

private:
    std::string path;
};

} // namespace vesk

#endif
