#ifndef TORVANE_SHAREDFILESTREAM_H
#define TORVANE_SHAREDFILESTREAM_H

#include "CriticalSection.h"
#include "File.h"
#include "Streams.h"

#include <cstdint>
#include <string>

namespace vesk {

// One open file shared by every stream on its path; the pool owns it.
class SharedFileHandle : public File {
public:
    SharedFileHandle(const std::string& path, int access, int mode)
        : File(path, access, mode, BUFFER_NORMAL), path(path), access(access) {}

    // Held across each seek and transfer, so the pair is atomic for the streams of this file.
    CriticalSection cs;
    // Guarded by the pool lock.
    int users = 1;
    const std::string path;
    const int access;
};

// A stream with its own position over a file that several threads write at once, as segmented
// downloads do: all streams on one path share one descriptor. Paths are compared byte for byte,
// as the file system does. Readers and writers of one path use separate descriptors.
class SharedFileStream : public IOStream {
public:
    SharedFileStream(const std::string& path, int access, int mode);
    ~SharedFileStream() override;

    size_t read(void* buffer, size_t& length) override;
    size_t write(const void* buffer, size_t length) override;
    size_t flush(bool force = false) override;
    // Moves only this stream's own position.
    void setPos(int64_t position) noexcept override { pos = position; }
    SharedFileStream* detachRootStream() override { return this; }

    int64_t getSize() const noexcept;
    void setSize(int64_t size);

private:
    SharedFileHandle* handle;
    int64_t pos = 0;
};

} // namespace vesk

#endif
