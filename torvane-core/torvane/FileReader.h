#ifndef TORVANE_FILEREADER_H
#define TORVANE_FILEREADER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

class File;

// Reads whole files front to back in large blocks for hashing and checking, telling the kernel
// after each block that its pages are no longer needed, so hashing a share does not push
// everything else out of the page cache.
class FileReader {
public:
    // Answers false to stop reading.
    using DataCallback = std::function<bool(const void* data, size_t size)>;

    static constexpr size_t DefaultBlockSize = 1024 * 1024;

    // A block size below the default (0 included) means the default.
    explicit FileReader(size_t blockSize = 0) noexcept : blockSize(blockSize) {}

    void read(const std::string& path, const DataCallback& callback);
    // A file its caller has just opened (and may have asked about), read from its start.
    void read(File& file, const DataCallback& callback);

    size_t getBufferSize() const noexcept { return buffer.size(); }

private:
    size_t blockSize;
    // Reused across files, and only resized, never filled.
    std::vector<char> buffer;
};

} // namespace vesk

#endif
