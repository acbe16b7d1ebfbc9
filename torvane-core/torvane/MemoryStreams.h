#ifndef TORVANE_MEMORYSTREAMS_H
#define TORVANE_MEMORYSTREAMS_H

#include "Streams.h"

#include <memory>
#include <string>

namespace vesk {

// Reads from its own copy of the data, taken once at construction.
class MemoryInputStream : public InputStream {
public:
    MemoryInputStream(const void* data, size_t size);
    explicit MemoryInputStream(const std::string& text);

    size_t read(void* buffer, size_t& length) override;
    size_t getSize() const noexcept { return size; }

private:
    size_t position = 0;
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Appends everything written to a caller's text, which must outlive the stream.
class StringOutputStream : public OutputStream {
public:
    explicit StringOutputStream(std::string& target) noexcept : target(target) {}

    size_t write(const void* buffer, size_t length) override;
    size_t flush(bool /*force*/ = false) override { return 0; }

private:
    std::string& target;
};

} // namespace vesk

#endif
